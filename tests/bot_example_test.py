"""Runs examples/python/bot.py against the real server, directly and through the shipped
nginx with TLS: its player is listed, a refused password or an absent server gives a clear
line and retries, it keeps one connection for its reports (with requests and with
http.client), sends again once after the server or nginx closed an idle kept connection,
recovers from a failed connection, and sends and receives messages on the event stream.
Argument: the quorvane binary."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BOT = os.path.join(HERE, "..", "examples", "python", "bot.py")
STAGE = os.path.join(HERE, "..", "deploy", "nginx", "stage")
HAS_NGINX = all(shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin") for tool in ("nginx", "openssl"))
BINARY = None
LIBRARIES = ["http.client"]
try:
    import requests  # noqa: F401

    LIBRARIES.append("requests")
except ImportError:
    pass


class Server:
    def __init__(self, directory, keep_alive=False):
        config = os.path.join(directory, "world.json")
        with open(config, "w") as out:
            json.dump({"Port": 0, "Password": "secret", "KeepAlive": keep_alive}, out)
        self.process = subprocess.Popen([BINARY, "--config", config, "--no-pause"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.port = 0
        for line in self.process.stdout:
            if line.startswith("Navigation running on port: "):
                self.port = int(line.split(": ")[1])
                break

    def stop(self):
        self.process.terminate()
        self.process.communicate(timeout=15)


class Nginx:
    """deploy/nginx/quorvane.conf in Debian's nginx with a throwaway certificate, in front of
    one world of its own (the checks' staging, deploy/nginx/stage), until stop(). nginx
    closes a bot's idle kept connection after bot_keepalive instead of 30 s."""

    SCRIPT = """set -euo pipefail
source "$1"
stage_begin
stage_certificate
stage_world alpha "$2"
stage_nginx "127.0.0.1:$WORLD_PORT" "127.0.0.1:$WORLD_PORT" nginx "$3"
echo "$NGINX_PORT $STAGE_CERT $WORLD_PASSWORD"
read -r _ || true
"""

    def __init__(self, bot_keepalive="30s"):
        self.process = subprocess.Popen(["bash", "-c", self.SCRIPT, "stage", STAGE, BINARY, bot_keepalive],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 3:
            self.stop()
            raise RuntimeError("nginx or the world did not start")
        self.port, self.cafile, self.password = int(line[0]), line[1], line[2]
        self.url = "https://127.0.0.1:%d/alpha" % self.port

    def stop(self):
        # The staging takes everything down when its script ends.
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class CountingRelay:
    """Passes bytes between the bots and the server, counting the connections the bots
    open, whatever their library; a close on either side is passed on. The first `refuse`
    connections are closed at once, before a byte passes; cut() closes those open now."""

    def __init__(self, port, refuse=0):
        self.target = port
        self.opened = 0
        self.refuse = refuse
        self.open = set()
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.opened += 1
            if self.opened <= self.refuse:
                client.close()
                continue
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client):
        with client, socket.create_connection(("127.0.0.1", self.target)) as server:
            with self.lock:
                self.open.add(client)
            back = threading.Thread(target=self.pump, args=(server, client), daemon=True)
            back.start()
            self.pump(client, server)
            back.join()
            with self.lock:
                self.open.discard(client)

    def cut(self):
        with self.lock:
            for client in self.open:
                client.shutdown(socket.SHUT_RDWR)

    @staticmethod
    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()


def bot_command(port, password, *options):
    url = port if isinstance(port, str) else "http://127.0.0.1:%d" % port
    return [sys.executable, BOT, "--url", url] + list(options)


def bot(port, password, seconds, *options):
    env = dict(os.environ, QUORVANE_PASSWORD=password)
    return subprocess.run(bot_command(port, password, "--name", "ExampleBot", "--rate", "5", "--seconds",
                                      str(seconds), *options),
                          env=env, capture_output=True, text=True, timeout=90)


def start_bot(port, *options, password="secret"):
    env = dict(os.environ, QUORVANE_PASSWORD=password)
    return subprocess.Popen(bot_command(port, password, *options), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def send(port, password, sender, text, to=None, *options):
    """Has a bot of its own report once and send one message; gives its run."""
    said = ("--say", text) + (("--to", to) if to else ())
    return subprocess.run(bot_command(port, password, "--name", sender, "--reports", "1", *said, *options),
                          env=dict(os.environ, QUORVANE_PASSWORD=password), capture_output=True, text=True,
                          timeout=60)


class Output:
    """A running bot's output lines, read as they come."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def count(self, text):
        with self.changed:
            return sum(text in line for line in self.lines)

    def wait_for(self, text, seconds=30):
        """Whether a line holding text came within the time."""
        with self.changed:
            return self.changed.wait_for(lambda: self.count(text) or self.ended, seconds) and self.count(text) > 0

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=15)
        with self.changed:
            self.changed.wait_for(lambda: self.ended, 15)
        self.process.stdout.close()
        return "\n".join(self.lines)


class BotExample(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.server = Server(self.directory.name)
        self.assertNotEqual(self.server.port, 0)

    def tearDown(self):
        self.server.stop()
        self.directory.cleanup()

    def test_its_player_is_listed(self):
        run = bot(self.server.port, "secret", 3)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("ExampleBot at ", run.stdout)
        request = urllib.request.Request(
            "http://127.0.0.1:%d/updatePosition" % self.server.port, method="POST", headers={"Password": "secret"},
            data=json.dumps({"PlayerName": "Checker", "X": 1, "Y": 2, "Z": 3}).encode())
        with urllib.request.urlopen(request, timeout=10) as answer:
            names = [player["PlayerName"] for player in json.loads(answer.read())]
        self.assertIn("ExampleBot", names)

    def test_failures_give_a_clear_line_and_a_retry(self):
        free = subprocess.run([sys.executable, "-c", "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0));"
                               "print(s.getsockname()[1])"], capture_output=True, text=True).stdout.strip()
        cases = [
            (self.server.port, "wrong", "501 Not Implemented: the server refused the password; retrying in"),
            (int(free), "secret", "cannot reach the server: [Errno 111] Connection refused; retrying in"),
        ]
        for library in LIBRARIES:
            for port, password, line in cases:
                with self.subTest(line=line, library=library):
                    run = bot(port, password, 2, "--library", library)
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    lines = run.stdout.splitlines()
                    self.assertGreaterEqual(len(lines), 3, run.stdout)
                    for printed in lines[:-1]:
                        self.assertIn(line, printed)
                    self.assertRegex(lines[-1], r"^ExampleBot: 0 reports answered( over \d+ connection\(s\))?$")

    def test_the_last_report_ends_the_run_without_waiting_for_another(self):
        # One report a minute: a run of one report that waited for the next would outlive the timeout.
        run = subprocess.run(bot_command(self.server.port, "secret", "--name", "ExampleBot", "--rate", str(1 / 60),
                                         "--reports", "1"),
                             env=dict(os.environ, QUORVANE_PASSWORD="secret"), capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("ExampleBot: 1 reports answered", run.stdout)

    def test_a_connection_per_report_when_the_server_closes(self):
        for library in LIBRARIES:
            with self.subTest(library=library):
                relay = CountingRelay(self.server.port)
                run = bot(relay.port, "secret", 0, "--library", library, "--rate", "20", "--reports", "10")
                relay.close()
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("ExampleBot: 10 reports answered", run.stdout)
                self.assertEqual(relay.opened, 10)


class KeptConnections(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.server = Server(self.directory.name, keep_alive=True)
        self.assertNotEqual(self.server.port, 0)

    def tearDown(self):
        self.server.stop()
        self.directory.cleanup()

    def test_one_connection_serves_every_report(self):
        for library in LIBRARIES:
            with self.subTest(library=library):
                relay = CountingRelay(self.server.port)
                run = bot(relay.port, "secret", 0, "--library", library, "--rate", "20", "--reports", "40")
                relay.close()
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("ExampleBot: 40 reports answered", run.stdout)
                self.assertEqual(relay.opened, 1)

    def test_sent_again_after_the_server_closed_an_idle_connection(self):
        # The server closes a kept connection after 15 s idle; the second report comes
        # after 16.7 s, on the connection the server has closed.
        relays = {library: CountingRelay(self.server.port) for library in LIBRARIES}
        bots = {library: start_bot(relays[library].port, "--name", "Idle-" + library, "--library", library,
                                   "--rate", "0.06", "--reports", "2")
                for library in LIBRARIES}
        for library, process in bots.items():
            with self.subTest(library=library):
                output, _ = process.communicate(timeout=90)
                relays[library].close()
                self.assertEqual(process.returncode, 0, output)
                self.assertNotIn("retrying", output)
                self.assertIn("Idle-%s: 2 reports answered" % library, output)
                self.assertEqual(relays[library].opened, 2)
                if library == "http.client":
                    # requests' pool usually sees the close before it reuses the connection.
                    self.assertIn("the kept connection had been closed while idle; sent again on a new one", output)

    def test_messages_are_sent_and_received(self):
        # The listener's own message to everyone comes back on its stream; it does not print it.
        listener = start_bot(self.server.port, "--name", "Listener", "--rate", "4", "--seconds", "6", "--listen",
                             "--say", "from the listener itself")
        talkers = []
        for library in LIBRARIES:
            talkers.append(send(self.server.port, "secret", "Talker-" + library, "come to 1520, 884 (%s)" % library,
                                "Listener", "--library", library))
        talkers.append(send(self.server.port, "secret", "Herald", "everyone"))
        for run in talkers:
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn(" said to ", run.stdout)
        output, _ = listener.communicate(timeout=60)
        self.assertEqual(listener.returncode, 0, output)
        for library in LIBRARIES:
            self.assertRegex(output, r"Listener got message \d+ from Talker-%s to Listener: come to 1520, 884 \(%s\)"
                             % (library.replace(".", r"\."), library.replace(".", r"\.")))
        self.assertRegex(output, r"Listener got message \d+ from Herald to everyone: everyone")
        self.assertIn("Listener said to everyone: from the listener itself", output)
        self.assertNotIn("from Listener", output)
        self.assertNotIn("retrying", output)

    def test_the_stream_goes_on_after_a_cut(self):
        # A stream cut between two messages is opened again with the last Id seen: the
        # second message comes, and the first does not come twice.
        relay = CountingRelay(self.server.port)
        listener = Output(start_bot(relay.port, "--name", "Listener", "--rate", "2", "--listen"))
        try:
            self.assertEqual(send(self.server.port, "secret", "Scout", "first", "Listener").returncode, 0)
            self.assertTrue(listener.wait_for("from Scout to Listener: first"), listener.lines)
            opened = relay.opened
            relay.cut()
            self.assertEqual(send(self.server.port, "secret", "Scout", "second", "Listener").returncode, 0)
            self.assertTrue(listener.wait_for("from Scout to Listener: second"), listener.lines)
        finally:
            output = listener.stop()
            relay.close()
        self.assertGreater(relay.opened, opened)
        self.assertEqual(output.count("from Scout to Listener: first"), 1, output)
        self.assertEqual(output.count("from Scout to Listener: second"), 1, output)


class ScriptedWorld(http.server.ThreadingHTTPServer):
    """A stand-in world whose event streams say what a real one says only under load or
    after a long absence: each GET /events gets the next of `streams` (the last one is held
    open), and the Last-Event-ID each asked with is kept in `asked`. Reports are answered []."""

    daemon_threads = True

    def __init__(self, streams):
        super().__init__(("127.0.0.1", 0), ScriptedHandler)
        self.streams = streams
        self.asked = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.done.set()
        self.shutdown()
        self.server_close()

    def handle_error(self, request, client_address):
        pass  # a bot stopped with its connection open


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"[]")

    def do_GET(self):
        if not self.path.startswith("/events?for=Listener"):
            self.send_error(404)
            return
        with self.server.lock:
            index = len(self.server.asked)
            self.server.asked.append(self.headers.get("Last-Event-ID"))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        streams = self.server.streams
        self.wfile.write(streams[min(index, len(streams) - 1)].encode())
        self.wfile.flush()
        if index >= len(streams) - 1:
            self.server.done.wait(30)
        self.close_connection = True

    def log_message(self, *args):
        pass


class StreamEvents(unittest.TestCase):
    def test_lost_and_reset(self):
        world = ScriptedWorld([
            'event: lost\ndata: {"First": 5}\n\n: ping\n\n'
            'id: 5\nevent: message\ndata: {"Id": 5, "From": "Scout", "To": "Listener", "Text": "five", "Age": 2}\n\n'
            'id: 6\nevent: message\ndata: {"Id": 6, "From": "Listener", "Text": "its own", "Age": 1}\n\n'
            'event: reset\ndata: {}\n\n',
            'id: 7\nevent: message\ndata: {"Id": 7, "From": "Herald", "Text": "seven", "Age": 0}\n\n',
        ])
        listener = Output(start_bot(world.port, "--name", "Listener", "--rate", "2", "--listen"))
        try:
            self.assertTrue(listener.wait_for("got message 7"), listener.lines)
        finally:
            output = listener.stop()
            world.stop()
        self.assertEqual(world.asked[:2], [None, "6"])
        for line in ("Listener: messages were dropped before this bot read them; the server keeps them from 5 on",
                     "Listener got message 5 from Scout to Listener: five",
                     "Listener: the server ended the stream, which was read too slowly; resuming",
                     "Listener got message 7 from Herald to everyone: seven"):
            self.assertEqual(output.count(line), 1, output)
        self.assertNotIn("its own", output)
        self.assertNotIn("retrying", output)


@unittest.skipUnless(HAS_NGINX, "needs nginx and openssl")
class ThroughNginx(unittest.TestCase):
    """Through the shipped nginx with TLS, which closes a bot's idle connection after 2 s."""

    @classmethod
    def setUpClass(cls):
        cls.nginx = Nginx(bot_keepalive="2s")
        cls.directory = tempfile.TemporaryDirectory()
        cls.server = Server(cls.directory.name, keep_alive=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.directory.cleanup()
        cls.nginx.stop()

    def bot(self, url, *options, password=None):
        password = password or self.nginx.password
        return subprocess.run(bot_command(url, password, "--cafile", self.nginx.cafile, *options),
                              env=dict(os.environ, QUORVANE_PASSWORD=password), capture_output=True, text=True,
                              timeout=90)

    def test_sent_again_after_nginx_closed_an_idle_connection(self):
        for library in LIBRARIES:
            with self.subTest(library=library):
                run = self.bot(self.nginx.url, "--name", "Idle-" + library, "--library", library, "--rate", "0.35",
                               "--reports", "3")
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertNotIn("retrying", run.stdout)
                self.assertIn("Idle-%s: 3 reports answered" % library, run.stdout)
                if library == "http.client":
                    self.assertEqual(run.stdout.count("the kept connection had been closed while idle"), 2, run.stdout)

    def test_a_failed_connection_is_replaced(self):
        # The first connection is closed before its TLS handshake (or request) is through:
        # one failure, then the bot goes on with a new connection.
        targets = [("https", self.nginx.port, "/alpha", self.nginx.password),
                   ("http", self.server.port, "", "secret")]
        for library in LIBRARIES:
            for scheme, port, prefix, password in targets:
                with self.subTest(library=library, scheme=scheme):
                    relay = CountingRelay(port, refuse=1)
                    run = self.bot("%s://127.0.0.1:%d%s" % (scheme, relay.port, prefix), "--name", "Phoenix",
                                   "--library", library, "--rate", "5", "--reports", "5", password=password)
                    relay.close()
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertIn("Phoenix: 5 reports answered", run.stdout)
                    self.assertEqual(run.stdout.count("retrying"), 1, run.stdout)
                    self.assertEqual(relay.opened, 2, run.stdout)

    def test_messages_through_nginx(self):
        listener = Output(start_bot(self.nginx.url, "--cafile", self.nginx.cafile, "--name", "Listener",
                                    "--rate", "2", "--listen", password=self.nginx.password))
        try:
            run = send(self.nginx.url, self.nginx.password, "Scout", "come to 1520, 884", "Listener",
                       "--cafile", self.nginx.cafile)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertTrue(listener.wait_for("from Scout to Listener: come to 1520, 884"), listener.lines)
        finally:
            output = listener.stop()
        self.assertNotIn("retrying", output)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
