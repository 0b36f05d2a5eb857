"""Runs examples/python/bot.py against the real server: its player is listed, and a refused
password or an absent server gives a clear line and retries. Argument: the quorvane binary."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
BOT = os.path.join(HERE, "..", "examples", "python", "bot.py")
BINARY = None


class Server:
    def __init__(self, directory):
        config = os.path.join(directory, "world.json")
        with open(config, "w") as out:
            json.dump({"Port": 0, "Password": "secret"}, out)
        self.process = subprocess.Popen([BINARY, "--config", config, "--no-pause"], stdout=subprocess.PIPE,
                                        text=True)
        self.port = 0
        for line in self.process.stdout:
            if line.startswith("Navigation running on port: "):
                self.port = int(line.split(": ")[1])
                break

    def stop(self):
        self.process.terminate()
        self.process.communicate(timeout=15)


def bot(port, password, seconds):
    env = dict(os.environ, QUORVANE_PASSWORD=password)
    return subprocess.run([sys.executable, BOT, "--url", "http://127.0.0.1:%d" % port, "--name", "ExampleBot",
                           "--rate", "5", "--seconds", str(seconds)], env=env, capture_output=True, text=True,
                          timeout=60)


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
        for port, password, line in cases:
            with self.subTest(line=line):
                run = bot(port, password, 2)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                lines = run.stdout.splitlines()
                self.assertGreaterEqual(len(lines), 2, run.stdout)
                for printed in lines:
                    self.assertIn(line, printed)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
