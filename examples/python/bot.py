#!/usr/bin/env python3
"""A Quorvane bot: reports a player moving in a circle, prints the players near it, and
sends and receives messages.

Needs only Python 3's standard library; uses requests when it is installed. The password
comes from --password or, better (a command line is visible to every local user), from the
QUORVANE_PASSWORD environment variable. In a world whose bots each have their own key
(quorvane --add-bot NAME), the bot sends that key instead: --key or QUORVANE_KEY.

    QUORVANE_PASSWORD=... python3 bot.py --url http://127.0.0.1:8080 --name Miner01 --rate 2
    QUORVANE_PASSWORD=... python3 bot.py --url https://bots.example.org/alpha --name Scout \\
        --listen --say "come to 1520, 884" --to Miner01
    QUORVANE_KEY=... python3 bot.py --url http://127.0.0.1:8080 --name Miner01

One connection is kept for all reports: every answer carries its Content-Length, so the
connection stays usable after it. Through TLS that saves a handshake per report. A server
without "KeepAlive": true closes after each answer; the bot then opens a new connection for
the next report, as it must. With --listen a second thread holds the world's event stream
(GET /events) open on a connection of its own and prints each message as it comes.
"""

import argparse
import http.client
import json
import math
import os
import ssl
import sys
import threading
import time
import urllib.parse

try:
    import requests
except ImportError:  # the standard library serves as well
    requests = None

MAX_BACKOFF = 30.0
TIMEOUT = 10.0
# Lets the server's operator (and a proxy's log) tell this bot apart.
USER_AGENT = "quorvane-example-bot"
# The server sends at least a comment every 15 s on an event stream: one silent for this
# long is dead (a proxy or a network dropped it) and is opened again.
STREAM_SILENCE = 45.0
# The longest line an event stream may send: a message of 4 KiB of text full of characters
# that JSON escapes, with its names, takes about 26 KiB.
STREAM_LINE = 1 << 16

# Errors that mean the server (or a proxy before it) closed a kept connection. Through TLS
# the close can also come as an EOF that broke the TLS protocol, or as its close_notify.
CLOSED = (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError, ConnectionAbortedError,
          ssl.SSLEOFError, ssl.SSLZeroReturnError)

_print_lock = threading.Lock()


def say(line):
    with _print_lock:
        print(line, flush=True)


def parse_args():
    parser = argparse.ArgumentParser(description="Report a moving position to a Quorvane server.")
    parser.add_argument("--url", default="http://127.0.0.1:8080",
                        help="server address, with a path prefix behind a proxy (default %(default)s)")
    parser.add_argument("--password", help="shared password (default: $QUORVANE_PASSWORD)")
    parser.add_argument("--key", help="this bot's own key, from quorvane --add-bot NAME, sent instead of the "
                                      "password; --name must be the name it was made for (default: $QUORVANE_KEY)")
    parser.add_argument("--name", default="bot-%d" % os.getpid(), help="player name (default %(default)s)")
    parser.add_argument("--rate", type=float, default=1.0, help="reports per second (default %(default)s)")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long; 0 runs until Ctrl-C")
    parser.add_argument("--reports", type=int, default=0, help="stop after this many reports answered; 0: no limit")
    parser.add_argument("--radius", type=int, default=1000, help="how near counts as near (default %(default)s)")
    parser.add_argument("--near", type=int, metavar="R",
                        help="ask the server to list only the players within R of this one")
    parser.add_argument("--cafile", help="trust the certificate(s) in this PEM file for an https URL "
                                         "(for example a self-signed one); the system's store by default")
    parser.add_argument("--listen", action="store_true",
                        help="print every message for this player as it comes, from the server's event stream")
    parser.add_argument("--say", metavar="TEXT", help="send this message after the first report")
    parser.add_argument("--to", metavar="NAME", help="address --say to one player (default: everyone)")
    parser.add_argument("--say-every", type=float, default=0, metavar="S",
                        help="send --say again every S seconds; 0 sends it once")
    parser.add_argument("--library", choices=("auto", "requests", "http.client"), default="auto",
                        help="HTTP library: requests when installed, else http.client (default %(default)s)")
    args = parser.parse_args()
    if args.key is None:
        args.key = os.environ.get("QUORVANE_KEY")
    if args.password is None:
        args.password = os.environ.get("QUORVANE_PASSWORD")
    # A bot's own key goes where the password went.
    if args.key is not None:
        args.password = args.key
    if args.password is None:
        parser.error("give --key or --password, or set QUORVANE_KEY or QUORVANE_PASSWORD")
    if args.rate <= 0:
        parser.error("--rate must be above 0")
    if args.library == "requests" and requests is None:
        parser.error("--library requests: the requests module is not installed")
    if args.library == "auto":
        args.library = "requests" if requests is not None else "http.client"
    return args


class Refused(Exception):
    """An answer other than the one expected."""

    def __init__(self, status, reason, detail):
        super().__init__("%d %s" % (status, reason))
        self.status = status
        self.reason = reason
        self.detail = detail


def open_connection(url, cafile, timeout):
    """An http.client connection to the server of url, not yet connected."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=cafile)
        return http.client.HTTPSConnection(parts.hostname, parts.port or 443, timeout=timeout, context=context)
    return http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=timeout)


class Connection:
    """One kept connection to the server through http.client.

    http.client reuses the connection as long as the server keeps it, and opens a new one
    after an answer that closed it. A kept connection that the server or a proxy closed
    while it was idle (the world after 15 s, nginx after 30 s) fails only when it is next
    used: the request never reached the server, so it is sent again, once, on a new one.
    After any failure the connection is dropped whole, so the next request starts afresh
    (a failed TLS handshake leaves http.client holding a socket that is no longer open).
    """

    def __init__(self, url, password, cafile):
        self.prefix = urllib.parse.urlsplit(url).path.rstrip("/")
        self.headers = {"Password": password, "Content-Type": "application/json", "User-Agent": USER_AGENT}
        self.connection = open_connection(url, cafile, TIMEOUT)
        self.opened = 0
        self.reconnects = 0

    def request(self, method, path, body=None):
        kept = self.connection.sock is not None
        try:
            return self.exchange(method, path, body)
        except CLOSED:
            if not kept:
                raise
        self.reconnects += 1
        return self.exchange(method, path, body)

    def exchange(self, method, path, body):
        try:
            if self.connection.sock is None:
                self.connection.connect()
                self.opened += 1
            self.connection.request(method, self.prefix + path, body=body, headers=self.headers)
            answer = self.connection.getresponse()
            # Read by its length; http.client closes the connection itself when the server said so.
            return answer.status, answer.reason, answer.read()
        except BaseException:
            self.connection.close()
            raise

    def close(self):
        self.connection.close()


class SessionConnection:
    """The same through a requests.Session, whose pool keeps the connection (and checks
    that a pooled one is still open before it reuses it)."""

    def __init__(self, url, password, cafile):
        self.base = url.rstrip("/")
        self.session = requests.Session()
        self.session.headers.update({"Password": password, "Content-Type": "application/json",
                                     "User-Agent": USER_AGENT})
        # Given with each request: requests lets REQUESTS_CA_BUNDLE override a session's own.
        self.verify = cafile or True
        self.reconnects = 0
        # The pool opens connections out of sight; the server's side can count them.
        self.opened = None
        self.used = False

    def request(self, method, path, body=None):
        used, self.used = self.used, True
        try:
            answer = self.session.request(method, self.base + path, data=body, timeout=TIMEOUT, verify=self.verify)
        except requests.exceptions.ConnectionError as error:
            # The pool's check and the server's close can cross: send again, once.
            if not used or not isinstance(cause(error), CLOSED):
                raise
            self.reconnects += 1
            answer = self.session.request(method, self.base + path, data=body, timeout=TIMEOUT, verify=self.verify)
        return answer.status_code, answer.reason, answer.content

    def close(self):
        self.session.close()


def connect(args):
    kind = SessionConnection if args.library == "requests" else Connection
    return kind(args.url, args.password, args.cafile)


def cause(error):
    """The innermost error a library wrapped, for a line that says what happened."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        inner = getattr(error, "reason", None)
        if not isinstance(inner, BaseException):
            inner = error.__cause__ or error.__context__
        if inner is None and error.args and isinstance(error.args[0], BaseException):
            inner = error.args[0]
        if inner is None:
            return error
        error = inner
    return error


def explain(error):
    """One clear line for a failed request."""
    if isinstance(error, Refused):
        reasons = {
            400: "the server could not read the request",
            401: "the server refused the password",
            413: "the request is too large for the server",
            403: "this key is another player's: --name must be the name the key was made for",
            404: "the server has no such path (check the prefix of --url)",
            429: "too many refused passwords from this address, or reports faster than the world allows; "
                 "the server is slowing it down",
            501: "the server refused the password",
            503: "the server is full or busy",
        }
        line = "%d %s: %s" % (error.status, error.reason, reasons.get(error.status, "unexpected answer"))
        return line + (" (%s)" % error.detail if error.detail else "")
    root = cause(error)
    if isinstance(root, ssl.SSLCertVerificationError):
        return "TLS failed: %s (--cafile trusts a certificate of your own)" % root
    if isinstance(root, ssl.SSLError):
        return "TLS failed: %s" % root
    if isinstance(root, (ConnectionRefusedError, OSError)) and getattr(root, "errno", None):
        return "cannot reach the server: %s" % root
    return "connection failed: %s" % (root or type(root).__name__)


def expect(answer, status):
    got, reason, data = answer
    if got != status:
        raise Refused(got, reason, data.decode(errors="replace").strip())
    return data


def position(step):
    """A circle of radius 500 around (100000, 100000) at height 64, one degree a step."""
    angle = math.radians(step)
    return {"X": 100000 + round(500 * math.cos(angle)), "Y": 100000 + round(500 * math.sin(angle)), "Z": 64}


def report(connection, name, where, near_radius):
    """The players the server lists in its answer to one report."""
    body = json.dumps(dict(PlayerName=name, **where))
    path = "/updatePosition" + ("?near=%d" % near_radius if near_radius is not None else "")
    return json.loads(expect(connection.request("POST", path, body), 200))


def send_message(connection, name, text, to):
    message = {"From": name, "Text": text}
    if to:
        message["To"] = to
    expect(connection.request("POST", "/sendMessage", json.dumps(message)), 204)


def near(players, name, where, radius):
    found = []
    for player in players:
        if player.get("PlayerName") == name:
            continue
        distance = math.dist((player["X"], player["Y"], player["Z"]), (where["X"], where["Y"], where["Z"]))
        if distance <= radius:
            found.append((distance, player["PlayerName"]))
    return sorted(found)


def failures():
    errors = (Refused, OSError, ValueError, http.client.HTTPException)
    if requests is not None:
        errors += (requests.exceptions.RequestException,)
    return errors


def stream_events(answer):
    """(event, data, id) of each event of an open event stream, until the stream ends; id is
    None for an event that carries none. Comments (the server's pings) are skipped."""
    kind, data, event_id, fields = "message", [], None, False
    while True:
        line = answer.readline(STREAM_LINE)
        if not line:
            return
        if not line.endswith(b"\n"):
            if len(line) < STREAM_LINE:
                return  # ended within a line: that event is incomplete, and dropped
            raise ValueError("an event stream line longer than %d bytes" % STREAM_LINE)
        line = line.decode().rstrip("\r\n")
        if not line:
            if fields:
                yield kind, "\n".join(data), event_id
            kind, data, event_id, fields = "message", [], None, False
            continue
        if line.startswith(":"):
            continue
        name, _, value = line.partition(":")
        value = value[1:] if value.startswith(" ") else value
        fields = True
        if name == "event":
            kind = value
        elif name == "data":
            data.append(value)
        elif name == "id":
            event_id = value


def listen(args, stop):
    """Prints each message for this player as it comes. The server's event stream
    (GET /events?for=NAME) stays open on a connection of this thread's own; when it ends or
    breaks, it is opened again with the Id of the last message seen (Last-Event-ID), and the
    server goes on from there."""
    prefix = urllib.parse.urlsplit(args.url).path.rstrip("/")
    path = prefix + "/events?" + urllib.parse.urlencode({"for": args.name})
    headers = {"Password": args.password, "User-Agent": USER_AGENT, "Accept": "text/event-stream"}
    last_id = None
    backoff = 0.0
    while not stop.is_set():
        connection = open_connection(args.url, args.cafile, STREAM_SILENCE)
        opened = time.monotonic()
        try:
            if last_id is not None:
                headers["Last-Event-ID"] = last_id
            connection.request("GET", path, headers=headers)
            answer = connection.getresponse()
            if answer.status != 200:
                raise Refused(answer.status, answer.reason, answer.read(1024).decode(errors="replace").strip())
            backoff = 0.0
            for kind, data, event_id in stream_events(answer):
                if event_id is not None:
                    last_id = event_id
                if kind == "message":
                    message = json.loads(data)
                    # The bot's own messages to everyone come back on its stream too.
                    if message["From"] != args.name or "To" in message:
                        say("%s got message %d from %s to %s: %s" % (args.name, message["Id"], message["From"],
                                                                     message.get("To", "everyone"), message["Text"]))
                elif kind == "lost":
                    say("%s: messages were dropped before this bot read them; the server keeps them from %d on"
                        % (args.name, json.loads(data)["First"]))
                elif kind == "reset":
                    say("%s: the server ended the stream, which was read too slowly; resuming" % args.name)
        except failures() as error:
            if stop.is_set():
                break
            backoff = min(MAX_BACKOFF, max(1.0, backoff * 2))
            say("%s: reading messages: %s; retrying in %.1f s" % (args.name, explain(error), backoff))
            stop.wait(backoff)
            continue
        finally:
            connection.close()
        # The stream ended (a reset, a proxy, the server stopping): open it again at once,
        # but not more than once a second.
        stop.wait(max(0.0, 1.0 - (time.monotonic() - opened)))


def main():
    args = parse_args()
    interval = 1.0 / args.rate
    end = time.monotonic() + args.seconds if args.seconds > 0 else None
    connection = connect(args)
    stop = threading.Event()
    if args.listen:
        threading.Thread(target=listen, args=(args, stop), daemon=True).start()
    step = 0
    answered = 0
    backoff = 0.0
    next_say = None
    errors = failures()
    try:
        while (end is None or time.monotonic() < end) and (not args.reports or answered < args.reports):
            where = position(step)
            started = time.monotonic()
            try:
                reconnects = connection.reconnects
                players = report(connection, args.name, where, args.near)
                if connection.reconnects != reconnects:
                    say("%s: the kept connection had been closed while idle; sent again on a new one" % args.name)
            except errors as error:
                # Each failure in a row doubles the wait, up to MAX_BACKOFF seconds.
                backoff = min(MAX_BACKOFF, max(interval, backoff * 2))
                say("%s: %s; retrying in %.1f s" % (args.name, explain(error), backoff))
                wait = backoff
            else:
                answered += 1
                backoff = 0.0
                step += 1
                found = near(players, args.name, where, args.radius)
                listed = ", ".join("%s (%.0f)" % (player, distance) for distance, player in found) or "nobody"
                # With --near the server lists only the players within R, the bot included.
                counted = "known" if args.near is None else "within %d" % args.near
                say("%s at %d,%d,%d: %d players %s; near: %s"
                    % (args.name, where["X"], where["Y"], where["Z"], len(players), counted, listed))
                if args.say is not None and (next_say is None or time.monotonic() >= next_say):
                    try:
                        send_message(connection, args.name, args.say, args.to)
                        say("%s said to %s: %s" % (args.name, args.to or "everyone", args.say))
                    except errors as error:
                        say("%s: sending the message: %s" % (args.name, explain(error)))
                    next_say = time.monotonic() + args.say_every if args.say_every > 0 else float("inf")
                wait = interval - (time.monotonic() - started)
            if end is not None:
                wait = min(wait, end - time.monotonic())
            if args.reports and answered >= args.reports:
                break  # the last report is in: no wait for a next one
            if wait > 0:
                time.sleep(wait)
    finally:
        stop.set()
        over = " over %d connection(s)" % connection.opened if connection.opened is not None else ""
        say("%s: %d reports answered%s" % (args.name, answered, over))
        connection.close()
    return 0 if answered else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
