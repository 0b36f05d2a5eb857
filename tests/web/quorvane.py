"""The real quorvane binary in a directory of its own, and bots that report to it."""
import base64
import http.client
import json
import os
import secrets
import shlex
import shutil
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("QUORVANE_BINARY", "build/test/quorvane")
# What runs the binary, for example "wine" for quorvane.exe; empty runs it directly.
RUN = shlex.split(os.environ.get("QUORVANE_RUN", ""))


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Server:
    """Starts the binary with its own config.json; Port 0 unless a port is given."""

    def __init__(self, password=None, port=0, settings=None):
        self.password = password or secrets.token_urlsafe(12)
        self.dir = tempfile.mkdtemp(prefix="quorvane-")
        binary = os.path.join(self.dir, os.path.basename(BINARY))
        shutil.copy(BINARY, binary)
        with open(os.path.join(self.dir, "config.json"), "w") as config:
            json.dump({"Port": port, "Password": self.password, **(settings or {})}, config)
        self.process = subprocess.Popen(RUN + [binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.port = None
        printed = ""
        # Generous: a Windows build starting under Wine on a busy machine takes seconds.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            printed += line
            if not line or line.startswith("Navigation running on port: "):
                break
        if printed.splitlines()[-1:] and printed.splitlines()[-1].startswith("Navigation running on port: "):
            self.port = int(printed.splitlines()[-1].split(": ")[1])
        else:
            self.stop()
            raise RuntimeError(f"the server did not start: {printed!r}")
        # Keep reading so that the server never blocks on a full pipe.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def url(self, path, user=None, password=None):
        credentials = f"{user}:{password}@" if user is not None else ""
        return f"http://{credentials}127.0.0.1:{self.port}{path}"

    def request(self, method, path, headers=None, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def report(self, name, x, y, z):
        body = json.dumps({"PlayerName": name, "X": x, "Y": y, "Z": z})
        status, _, answer = self.request("POST", "/updatePosition", {"Password": self.password}, body)
        if status != 200:
            raise RuntimeError(f"report refused: {status} {answer!r}")
        return answer

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Bots:
    """Reports every player of a dict name -> (x, y, z) twice a second until told to stop."""

    def __init__(self, server, players):
        self.server = server
        self.players = dict(players)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        for name, (x, y, z) in self.players.items():
            server.report(name, x, y, z)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.wait(0.5):
            with self.lock:
                players = list(self.players.items())
            for name, (x, y, z) in players:
                try:
                    self.server.report(name, x, y, z)
                except OSError:
                    pass

    def silence(self, name):
        with self.lock:
            del self.players[name]

    def stop(self):
        self.stopping.set()
        self.thread.join()
