"""Runs examples/python/bot.py against the real server: its player is listed, a refused
password or an absent server gives a clear line and retries, it keeps one connection for
its reports (with requests and with http.client), sends again once after the server closed
an idle kept connection, and sends and receives messages. Argument: the quorvane binary."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BOT = os.path.join(HERE, "..", "examples", "python", "bot.py")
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


class CountingRelay:
    """Passes bytes between the bots and the server, counting the connections the bots
    open, whatever their library; a close on either side is passed on."""

    def __init__(self, port):
        self.target = port
        self.opened = 0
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
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client):
        with client, socket.create_connection(("127.0.0.1", self.target)) as server:
            back = threading.Thread(target=self.pump, args=(server, client), daemon=True)
            back.start()
            self.pump(client, server)
            back.join()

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
    return [sys.executable, BOT, "--url", "http://127.0.0.1:%d" % port] + list(options)


def bot(port, password, seconds, *options):
    env = dict(os.environ, QUORVANE_PASSWORD=password)
    return subprocess.run(bot_command(port, password, "--name", "ExampleBot", "--rate", "5", "--seconds",
                                      str(seconds), *options),
                          env=env, capture_output=True, text=True, timeout=90)


def start_bot(port, *options):
    env = dict(os.environ, QUORVANE_PASSWORD="secret")
    return subprocess.Popen(bot_command(port, "secret", *options), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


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
        listener = start_bot(self.server.port, "--name", "Listener", "--rate", "4", "--seconds", "6", "--listen")
        talkers = []
        for library in LIBRARIES:
            talkers.append(subprocess.run(
                bot_command(self.server.port, "secret", "--name", "Talker-" + library, "--library", library,
                            "--reports", "1", "--say", "come to 1520, 884 (%s)" % library, "--to", "Listener"),
                env=dict(os.environ, QUORVANE_PASSWORD="secret"), capture_output=True, text=True, timeout=60))
        talkers.append(subprocess.run(
            bot_command(self.server.port, "secret", "--name", "Herald", "--reports", "1", "--say", "everyone"),
            env=dict(os.environ, QUORVANE_PASSWORD="secret"), capture_output=True, text=True, timeout=60))
        for run in talkers:
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn(" said to ", run.stdout)
        output, _ = listener.communicate(timeout=60)
        self.assertEqual(listener.returncode, 0, output)
        for library in LIBRARIES:
            self.assertRegex(output, r"Listener got message \d+ from Talker-%s to Listener: come to 1520, 884 \(%s\)"
                             % (library.replace(".", r"\."), library.replace(".", r"\.")))
        self.assertRegex(output, r"Listener got message \d+ from Herald to everyone: everyone")
        self.assertNotIn("retrying", output)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
