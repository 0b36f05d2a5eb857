"""The real binary from outside, as an operator and bots meet it: start-up messages and exit statuses,
the routes over loopback, idle connections beside bots, and a clean stop.

QUORVANE_BINARY names the binary and QUORVANE_RUN what runs it ("wine" for quorvane.exe), so that the
same checks hold for the Linux build and for the Windows one under Wine. For quorvane.exe,
QUORVANE_CONSOLE_EVENT names tests/windows/ConsoleEvent.cpp built for Windows, which hands the
program a Ctrl-Break or the close of its console."""
import base64
import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from quorvane import BINARY, RUN, Server

WINDOWS = BINARY.endswith(".exe")

OPEN_MESSAGE = ("Cannot open config.json Please make sure that the file is in the same directory as "
                "Quorvane and is not opened in any other program")
PARSE_MESSAGE = "Error during parsing config.json. Please make sure the file is in valid json format"


def banner(port):
    return (f"Starting navigation...\nNavigation running on port: {port}\nListening on address: 0.0.0.0\n"
            "Password: ********\n")


class Console:
    """The binary copied into a directory of its own, started by its full path with what it prints
    collected; a config of None leaves config.json out."""

    def __init__(self, config, args=(), launcher=()):
        self.dir = tempfile.mkdtemp(prefix="quorvane-console-")
        self.binary = os.path.join(self.dir, os.path.basename(BINARY))
        shutil.copy(BINARY, self.binary)
        if config is not None:
            with open(os.path.join(self.dir, "config.json"), "w") as file:
                file.write(config)
        self.text = ""
        self.changed = threading.Condition()
        self.started = time.monotonic()
        self.process = subprocess.Popen(RUN + list(launcher) + [self.binary, *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.changed:
                self.text += line
                self.changed.notify_all()

    def output(self):
        with self.changed:
            return self.text

    def wait_for(self, line, count=1, limit=15):
        """Waits until the line has been printed count times; returns everything printed."""
        with self.changed:
            self.changed.wait_for(lambda: self.text.splitlines().count(line) >= count, limit)
            return self.text

    def port(self):
        """The port from the banner, once the whole banner is there."""
        prefix = "Navigation running on port: "
        self.wait_for_prefix("Password: ")
        for line in self.output().splitlines():
            if line.startswith(prefix):
                return int(line[len(prefix):])
        raise AssertionError("no banner: " + self.output())

    def wait_for_prefix(self, prefix, limit=30):
        with self.changed:
            self.changed.wait_for(lambda: any(l.startswith(prefix) for l in self.text.splitlines()), limit)

    def wait(self, limit=30):
        """Exit status and seconds from start to exit; None when still running after the limit."""
        try:
            status = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            return None, None
        seconds = time.monotonic() - self.started
        self.reader.join(10)
        return status, seconds

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self.reader.join(10)
        self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def console_event(name):
    """Hands the running quorvane.exe a console event through the helper; after a close the
    helper ends the program as Windows does once the handlers have returned."""

    def send(console):
        program = "Z:" + console.binary.replace("/", "\\")
        done = subprocess.run(RUN + [os.environ["QUORVANE_CONSOLE_EVENT"], program, name],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError(f"console_event {name}: {done.returncode} {done.stdout}{done.stderr}")

    return send


def stops():
    """The ways an operator stops the server, each a function of the running Console."""
    if not WINDOWS:
        return {
            "SIGTERM": lambda console: console.process.send_signal(signal.SIGTERM),
            "SIGINT": lambda console: console.process.send_signal(signal.SIGINT),
        }
    return {
        # Wine hands a SIGINT to the program's console handlers as Ctrl-C, as a terminal does.
        "Ctrl-C": lambda console: console.process.send_signal(signal.SIGINT),
        "Ctrl-Break": console_event("break"),
        "close": console_event("close"),
    }


def exchange(port, data, shut=False, limit=15):
    """Sends the bytes whole, then reads the answer to the end of the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as connection:
        connection.sendall(data)
        if shut:
            connection.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return answer
            answer += chunk


def status_of(answer):
    return int(answer.split(b" ", 2)[1])


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class StartupTest(unittest.TestCase):
    def console(self, config, args=()):
        console = Console(config, args)
        self.addCleanup(console.close)
        return console

    def test_unusable_config_fails_at_once_with_no_pause(self):
        cases = [
            (None, OPEN_MESSAGE),
            ('{"Port": 1,', PARSE_MESSAGE),
            ("[1, 2]", PARSE_MESSAGE),
            ('{"Port": 0}', "Cannot find Password in config.json. Shutting down"),
            ('{"Password": "pw"}', "Cannot find Port in config.json. Shutting down"),
            ('{"Port": 65536, "Password": "pw"}', "Invalid Port in config.json: Value too large. Shutting down"),
        ]
        consoles = [self.console(config, ["--no-pause"]) for config, _ in cases]
        for console, (config, message) in zip(consoles, cases):
            # The pause would hold it 20 s after the message.
            console.wait_for(message, limit=30)
            status, _ = console.wait(10)
            self.assertEqual(status, 1, f"{config}: {console.output()!r}")
            self.assertEqual(console.output(), f"Starting navigation...\n{message}\n", config)

    def test_a_failure_pauses_then_ends_with_status_one(self):
        paused = self.console(None)
        stopped = self.console('{"Port": 0}')
        for console in (paused, stopped):
            console.wait_for_prefix("Cannot ")
        self.assertIsNone(paused.process.poll(), paused.output())
        self.assertIsNone(stopped.process.poll(), stopped.output())
        # A stop ends the pause early (well before its 20 s), with the status of the failure.
        list(stops().values())[0](stopped)
        status, _ = stopped.wait(10)
        self.assertEqual(status, 1, stopped.output())
        status, seconds = paused.wait(40)
        self.assertEqual(status, 1, paused.output())
        self.assertGreaterEqual(seconds, 19)
        self.assertEqual(paused.output(), f"Starting navigation...\n{OPEN_MESSAGE}\n")

    def test_help_and_a_wrong_command_line(self):
        console = self.console(None, ["--help"])
        self.assertEqual(console.wait(15)[0], 0)
        self.assertIn("Usage: quorvane [--config FILE] [--no-pause]", console.output())
        console = self.console(None, ["--bogus"])
        self.assertEqual(console.wait(15)[0], 2)
        self.assertIn("quorvane: unknown option --bogus", console.output())

    def test_good_config_prints_the_banner_without_the_password(self):
        # Long enough not to be warned about.
        console = self.console('{"Port": 0, "Password": "hunter2-hunter2-hunter2"}')
        port = console.port()
        self.assertEqual(console.output(), banner(port))
        self.assertNotIn("hunter2", console.output())


class ServingTest(unittest.TestCase):
    """One server for the routes; each test names its own players."""

    @classmethod
    def setUpClass(cls):
        cls.password = "pw-" + os.urandom(8).hex()
        cls.console = Console(json.dumps({"Port": 0, "Password": cls.password}))
        cls.port = cls.console.port()

    @classmethod
    def tearDownClass(cls):
        cls.console.close()

    def request(self, method, path, headers=None, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def report(self, name, x, y, z, password=None):
        body = json.dumps({"PlayerName": name, "X": x, "Y": y, "Z": z})
        return self.request("POST", "/updatePosition", {"Password": password or self.password}, body)

    def test_a_report_is_answered_with_the_players(self):
        status, headers, body = self.report("Miner01", 1520, 884, 7)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("connection", "").lower(), "close")
        self.assertIn({"PlayerName": "Miner01", "X": 1520, "Y": 884, "Z": 7}, json.loads(body))

    def raw_report(self, name, x, y, z):
        """A report on a plain socket, lighter on the client than http.client: the status and body."""
        body = json.dumps({"PlayerName": name, "X": x, "Y": y, "Z": z}).encode()
        head = (f"POST /updatePosition HTTP/1.1\r\nHost: 127.0.0.1\r\nPassword: {self.password}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        answer = exchange(self.port, head + body)
        return status_of(answer), answer.partition(b"\r\n\r\n")[2]

    def test_a_thousand_players_in_one_answer(self):
        names = [f"Crowd{i:04}" for i in range(1000)]
        sent = {}

        def report(name):
            at = time.monotonic()
            return name, at, self.raw_report(name, 9, int(name[5:]), 3)[0]

        # A player is kept 10 s after its last report, so all 1000 must report within 10 s:
        # many clients at once, and another round when some went silent meanwhile.
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            for _ in range(3):
                for name, at, status in pool.map(report, names):
                    self.assertEqual(status, 200, name)
                    sent[name] = at
                sent["Crowd0000"] = time.monotonic()
                status, body = self.raw_report("Crowd0000", 9, 0, 3)
                answered = time.monotonic()
                self.assertEqual(status, 200)
                players = {p["PlayerName"]: p for p in json.loads(body) if p["PlayerName"].startswith("Crowd")}
                if len(players) == len(names):
                    break
        for name, player in players.items():
            self.assertEqual(player, {"PlayerName": name, "X": 9, "Y": int(name[5:]), "Z": 3})
        # Whoever reported less than 10 s before the answer was complete must be in it.
        missing = [name for name in names if name not in players and answered - sent[name] < 9.9]
        self.assertEqual(missing, [])
        if len(players) < len(names):
            # Not the server's fault: the machine was too slow for 1000 reports in 10 s.
            self.skipTest(f"only {len(players)} players reported within 10 s of one another here")

    def test_a_bad_report_is_refused_with_a_reason(self):
        for body in ['{"PlayerName": "Half", "X": 1}', "[1, 2]", "not json"]:
            status, _, text = self.request("POST", "/updatePosition", {"Password": self.password}, body)
            self.assertEqual(status, 400, body)
            self.assertEqual(len(text.decode().strip().splitlines()), 1, text)
        status, _, players = self.request("GET", "/players", {"Password": self.password})
        self.assertEqual(status, 200)
        self.assertNotIn("Half", [player["PlayerName"] for player in json.loads(players)])

    def test_too_large_a_report_is_refused_to_a_client_that_sends_it_whole_first(self):
        body = b"x" * (2 * 1024 * 1024)
        head = (f"POST /updatePosition HTTP/1.1\r\nHost: 127.0.0.1\r\nPassword: {self.password}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        answer = exchange(self.port, head + body)
        self.assertEqual(status_of(answer), 413, answer[:200])

    def test_a_missing_or_wrong_password_gets_501(self):
        self.assertEqual(self.report("Sneak", 1, 2, 3, password="wrong")[0], 501)
        status, _, _ = self.request("POST", "/updatePosition", {}, '{"PlayerName": "Sneak", "X": 1, "Y": 2, "Z": 3}')
        self.assertEqual(status, 501)

    def test_send_message_and_other_paths(self):
        before = self.console.output().splitlines()
        status, _, _ = self.request("POST", "/sendMessage", {"Password": self.password},
                                    '{"From": "Miner01", "Text": "hello"}')
        self.assertEqual(status, 204)
        status, _, _ = self.request("GET", "/elsewhere", {"Password": self.password})
        self.assertEqual(status, 404)
        sent = before.count(" Handling Send message") + 1
        missed = before.count(" ERROR. Cannot handle the request") + 1
        self.console.wait_for(" Handling Send message", sent)
        lines = self.console.wait_for(" ERROR. Cannot handle the request", missed).splitlines()
        self.assertEqual(lines.count(" Handling Send message"), sent)
        self.assertEqual(lines.count(" ERROR. Cannot handle the request"), missed)

    def test_read_only_routes_take_basic_credentials(self):
        self.report("Viewer01", 10, 20, 30)
        credentials = {"Authorization": basic("viewer", self.password)}
        status, headers, page = self.request("GET", "/map", credentials)
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/html"), headers)
        self.assertIn(b"<html", page.lower())
        status, _, data = self.request("GET", "/map.json", credentials)
        self.assertEqual(status, 200)
        self.assertIn("Viewer01", json.dumps(json.loads(data)))
        status, _, players = self.request("GET", "/players", credentials)
        self.assertEqual(status, 200)
        self.assertIn({"PlayerName": "Viewer01", "X": 10, "Y": 20, "Z": 30}, json.loads(players))
        status, _, metrics = self.request("GET", "/metrics", credentials)
        self.assertEqual(status, 200)
        self.assertIn("quorvane_players ", metrics.decode())
        for path in ("/map", "/map.json", "/players", "/metrics"):
            status, headers, _ = self.request("GET", path, {"Authorization": basic("viewer", "wrong")})
            self.assertEqual(status, 401, path)
            self.assertEqual(headers["www-authenticate"], 'Basic realm="Quorvane"')

    def test_idle_connections_do_not_stop_the_bots(self):
        idle = []
        try:
            for _ in range(200):
                idle.append(socket.create_connection(("127.0.0.1", self.port), timeout=15))
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                statuses = list(pool.map(lambda i: self.report(f"Busy{i % 20}", i, i, i)[0], range(100)))
            self.assertEqual(statuses, [200] * 100)
        finally:
            for connection in idle:
                connection.close()


class StopTest(unittest.TestCase):
    def test_a_stop_ends_the_server_cleanly(self):
        for name, stop in stops().items():
            with self.subTest(stop=name):
                console = Console('{"Port": 0, "Password": "a-long-enough-secret"}')
                self.addCleanup(console.close)
                port = console.port()
                body = b'{"PlayerName": "Last", "X": 1, "Y": 2, "Z": 3}'
                answer = exchange(port, b"POST /updatePosition HTTP/1.1\r\nPassword: a-long-enough-secret\r\n"
                                        b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                self.assertEqual(status_of(answer), 200, answer)
                # A connection that has sent nothing does not hold the stop.
                idle = socket.create_connection(("127.0.0.1", port), timeout=15)
                self.addCleanup(idle.close)
                stop(console)
                status, _ = console.wait(30)
                self.assertEqual(console.output(), banner(port) + "Navigation stopped\n")
                # After a close the helper, like Windows, may end the program before main returns.
                if name != "close":
                    self.assertEqual(status, 0, console.output())


if __name__ == "__main__":
    unittest.main()
