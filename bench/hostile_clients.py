#!/usr/bin/python3
"""Hostile clients for bench/hostile: many connections that each misbehave in one way,
opened again whenever the server ends them, for a bounded time. Loopback addresses only.

    hostile_clients.py --port P --kind KIND --count N --seconds S [--password PW]
                       [--sources 127.0.0.2,127.0.0.3] [--every E] [--lifetime L]
                       [--name-bytes B] [--ramp R] [--body-bytes B] [--chunk C]
                       [--after ID] [--wait W] [--rate R] [--messages M] [--text-bytes T]

Kinds:
  fill            N players with long names each reporting every E s; each reads the
                  status line of its answer and drops the rest (the connection is reset),
                  so a full table costs the server little to keep.
  unread-players  GET /players with the password and a small receive buffer, never read;
                  each connection is given up and opened again after L s.
  linefeeds       "\\n\\n", "GET\\n\\n" or "GET /\\n\\n" in turn, then a space every E s.
  drainers        a whole header without the password and Content-Length: 1000, then a
                  byte of the body every E s.
  silent          connect and send nothing.
  trickled-bodies a report with the password and its true Content-Length, the body a
                  byte every E s.
  pipelined       1,000 requests without the password (GET /nothing) in one write on a
                  connection, the answers read; for a server that keeps connections.
  body-flood      a report's header without the password and Content-Length: B (1 MiB),
                  then the body as fast as the socket takes it, then nothing; the answer
                  is read.
  slow-bodies     a report with the password and Content-Length: B (1 MiB; a report padded
                  with spaces), the body C bytes every E s.
  waits           GET /messages?after=ID&wait=W with the password, each once: the answer is
                  read whole, and counted as holding a message or not; done when every
                  connection has ended. Told to stop (TERM), every client leaves at once with
                  a plain close, and the time of the last close is printed.
  churn           the same long poll, a new connection every 1/R s in turn over the N
                  connections, each closed by its client when its turn comes again (N/R s).
  messages        POST /sendMessage to everyone, a text of T bytes full of characters that
                  JSON escapes, a connection each, N at a time, until M are answered.
  read-all        GET /messages (everything kept, no wait) again and again; the answers'
                  sizes and messages are counted.

Prints one line of counts when done: connections opened, answers by status, and how the
server ended them.
"""

import argparse
import collections
import errno
import heapq
import ipaddress
import json
import resource
import select
import signal
import socket
import struct
import sys
import time

# Kinds that read each answer whole, to the server's close.
READING_KINDS = ("waits", "churn", "messages", "read-all")
# Kinds whose connections each end once, and the run with them.
ONCE_KINDS = ("waits", "messages")
LINEFEED_STARTS = [b"\n\n", b"GET\n\n", b"GET /\n\n"]
# Shared, not built per connection: only one byte of either goes out at a time.
SPACES = b" " * 100000
DRAIN_BODY = b"x" * 1000
# Built once per size and shared by every connection.
FLOOD_BODIES = {}


def flood_body(size):
    if size not in FLOOD_BODIES:
        FLOOD_BODIES[size] = memoryview(b"x" * size)
    return FLOOD_BODIES[size]


def padded_report(name, size):
    report = report_body(name, 1)
    return memoryview(report + b" " * max(0, size - len(report)))


def escaping_text(size):
    """A message text of size bytes that JSON escapes at length: quotes and backslashes
    (2 bytes each escaped) with a control character (6 bytes) every 28th."""
    text = []
    for i in range(size):
        if i % 28 == 27:
            text.append(chr(1 + i // 28 % 7))
        else:
            text.append('"' if i % 2 else "\\")
    return "".join(text)


def report_body(name, sequence):
    return ('{"PlayerName": "%s", "X": %d, "Y": 1, "Z": 7}' % (name, sequence % 100000)).encode()


class Connection:
    def __init__(self, index):
        self.index = index
        self.sock = None
        self.generation = 0
        self.connected = False
        self.opened_at = 0.0
        self.body = b""
        self.sent = 0
        self.head = b""
        self.sequence = 0
        # body-flood: the part of the body the socket has not taken yet, and whether the
        # server has shut its side.
        self.pending = None
        self.half_closed = False
        # Kinds that read their answer whole: what has come of it, and whether it is done.
        self.answer = bytearray()
        self.finished = False


class Hostile:
    def __init__(self, options):
        self.options = options
        self.epoll = select.epoll()
        self.by_fd = {}
        self.timers = []
        self.serial = 0
        self.counts = collections.Counter()
        self.statuses = collections.Counter()
        self.open_now = 0
        self.max_open = 0
        self.connections = [Connection(i) for i in range(options.count)]
        self.sources = options.sources.split(",") if options.sources else [None]
        self.password = options.password
        self.stopping = False
        self.answer_sizes = []
        self.answer_messages = []
        self.message_text = escaping_text(options.text_bytes)
        self.messages_answered = 0
        self.messages_asked = 0
        self.finished = 0
        signal.signal(signal.SIGTERM, self.stop)

    def stop(self, *_):
        # Told to end early: still print the counts.
        self.stopping = True

    def at(self, when, connection, action):
        self.serial += 1
        heapq.heappush(self.timers, (when, self.serial, connection.index, connection.generation, action))

    def name_of(self, connection):
        return ("hostile%05d" % connection.index).ljust(self.options.name_bytes, "_")

    def request_of(self, connection):
        kind = self.options.kind
        host = b"Host: %s\r\n" % self.options.host.encode()
        password = b"Password: %s\r\n" % self.password.encode()
        if kind == "fill" or kind == "trickled-bodies":
            connection.sequence += 1
            body = report_body(self.name_of(connection), connection.sequence)
            head = (b"POST /updatePosition HTTP/1.1\r\n" + host + password +
                    b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
            if kind == "fill":
                return head + body, b""
            return head, body
        if kind == "unread-players":
            return b"GET /players HTTP/1.1\r\n" + host + password + b"\r\n", b""
        if kind in ("waits", "churn"):
            return (b"GET /messages?after=%d&wait=%g HTTP/1.1\r\n" % (self.options.after, self.options.wait) +
                    host + password + b"\r\n"), b""
        if kind == "read-all":
            return b"GET /messages HTTP/1.1\r\n" + host + password + b"\r\n", b""
        if kind == "messages":
            body = json.dumps({"From": "filler%03d" % connection.index, "Text": self.message_text}).encode()
            return (b"POST /sendMessage HTTP/1.1\r\n" + host + password +
                    b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body), b""
        if kind == "linefeeds":
            return LINEFEED_STARTS[connection.index % len(LINEFEED_STARTS)], SPACES
        if kind == "pipelined":
            return (b"GET /nothing HTTP/1.1\r\n" + host + b"\r\n") * 1000, b""
        if kind == "drainers":
            return (b"POST /updatePosition HTTP/1.1\r\n" + host +
                    b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n"), DRAIN_BODY
        if kind == "body-flood":
            size = self.options.body_bytes
            return (b"POST /updatePosition HTTP/1.1\r\n" + host +
                    b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % size), flood_body(size)
        if kind == "slow-bodies":
            size = self.options.body_bytes
            return (b"POST /updatePosition HTTP/1.1\r\n" + host + password +
                    b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % size,
                    padded_report(self.name_of(connection), size))
        return b"", b""

    def finish(self, connection):
        if not connection.finished:
            connection.finished = True
            self.finished += 1

    def reopen(self, connection, now, delay=None):
        """Opens the connection again later, unless it is done or opens on its own turn."""
        if self.options.kind == "churn" or connection.finished:
            return
        if self.options.kind == "messages" and self.messages_asked >= self.options.messages:
            self.finish(connection)
            return
        self.at(now + (self.options.reopen if delay is None else delay), connection, "open")

    def open(self, connection, now):
        if self.options.kind == "messages" and self.messages_asked >= self.options.messages:
            # Several may have been due at once: the last of them sends nothing.
            self.finish(connection)
            return
        self.counts["connects"] += 1
        if self.options.kind == "churn":
            # Its next turn, whatever becomes of this one.
            self.at(now + self.options.count / self.options.rate, connection, "open")
        if self.options.kind == "messages":
            self.messages_asked += 1
        connection.answer = bytearray()
        connection.generation += 1
        connection.connected = False
        connection.head = b""
        connection.sent = 0
        connection.opened_at = now
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        connection.pending = None
        connection.half_closed = False
        if self.options.kind in ("unread-players", "fill"):
            # A small window: the server's answer stops in its own buffers, and a fill
            # report costs the server a few kilobytes of sending before the reset.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        source = self.sources[connection.index % len(self.sources)]
        try:
            if source:
                sock.bind((source, 0))
            result = sock.connect_ex((self.options.host, self.options.port))
        except OSError as error:
            result = error.errno
        if result not in (0, errno.EINPROGRESS):
            self.counts["connect_error_" + errno.errorcode.get(result, str(result))] += 1
            sock.close()
            if self.options.kind == "messages":
                self.messages_asked -= 1
            self.reopen(connection, now)
            return
        connection.sock = sock
        self.by_fd[sock.fileno()] = connection
        self.open_now += 1
        self.max_open = max(self.max_open, self.open_now)
        self.epoll.register(sock.fileno(), select.EPOLLOUT | select.EPOLLRDHUP)
        # A connect the server's queue never completes is given up, as a client would.
        self.at(now + 10, connection, "connect-timeout")

    def close(self, connection, reset=False):
        sock = connection.sock
        if sock is None:
            return
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        del self.by_fd[sock.fileno()]
        self.epoll.unregister(sock.fileno())
        sock.close()
        connection.sock = None
        connection.generation += 1
        self.open_now -= 1

    def ended_by_server(self, connection, how, now):
        self.counts[how] += 1
        self.close(connection)
        if self.options.kind == "waits":
            self.finish(connection)
        self.reopen(connection, now)

    def answered(self, connection, now):
        """The server closed after its answer: what it was, then the connection's next step."""
        kind = self.options.kind
        head, separator, body = bytes(connection.answer).partition(b"\r\n\r\n")
        if not separator or len(head) < 12:
            # Closed before a whole header came: a cut wait, or a request refused unread.
            self.counts["cut"] += 1
        else:
            status = head[9:12].decode(errors="replace")
            self.statuses[status] += 1
            length = None
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if length is not None and len(body) < length:
                self.counts["answers_short"] += 1
            if kind in ("waits", "churn") and status == "200":
                self.counts["with_message" if b'"Id"' in body else "without_message"] += 1
            elif kind == "read-all" and status == "200":
                self.answer_sizes.append(len(body))
                self.answer_messages.append(body.count(b'"Id"'))
            elif kind == "messages" and status == "204":
                self.messages_answered += 1
        self.close(connection)
        if kind == "waits":
            self.finish(connection)
        self.reopen(connection, now, 0.0)

    def send(self, connection, data, now):
        try:
            connection.sock.send(data)
            return True
        except (BlockingIOError, InterruptedError):
            self.counts["send_blocked"] += 1
            return True
        except OSError:
            self.ended_by_server(connection, "server_reset", now)
            return False

    def on_connected(self, connection, now):
        connection.connected = True
        self.counts["connected"] += 1
        kind = self.options.kind
        first, connection.body = self.request_of(connection)
        if first and not self.send(connection, first, now):
            return
        mask = select.EPOLLRDHUP
        if kind != "unread-players":
            mask |= select.EPOLLIN
        self.epoll.modify(connection.sock.fileno(), mask)
        if kind == "body-flood":
            connection.pending = connection.body
            self.pump(connection, now)
            return
        if connection.body:
            self.at(now + self.options.every, connection, "byte")
        if kind == "unread-players":
            self.at(now + self.options.lifetime, connection, "give-up")

    def pump(self, connection, now):
        """Sends what the socket takes of the pending body; asks to hear when it takes more."""
        while connection.pending is not None and len(connection.pending):
            try:
                sent = connection.sock.send(connection.pending)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                self.ended_by_server(connection, "server_reset", now)
                return
            connection.pending = connection.pending[sent:]
            self.counts["body_bytes_sent"] += sent
        mask = 0 if connection.half_closed else select.EPOLLRDHUP | select.EPOLLIN
        if connection.pending is not None and len(connection.pending):
            mask |= select.EPOLLOUT
        elif connection.pending is not None:
            self.counts["bodies_sent_whole"] += 1
            connection.pending = None
            if connection.half_closed:
                # Answered and drained whole: nothing more to wait for.
                self.ended_by_server(connection, "server_closed", now)
                return
        self.epoll.modify(connection.sock.fileno(), mask)

    def on_event(self, connection, events, now):
        if not connection.connected:
            error = connection.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if error:
                self.counts["connect_error_" + errno.errorcode.get(error, str(error))] += 1
                self.close(connection)
                if self.options.kind == "messages":
                    self.messages_asked -= 1
                self.reopen(connection, now)
                return
            if events & select.EPOLLOUT:
                self.on_connected(connection, now)
            return
        if events & select.EPOLLOUT and connection.pending is not None:
            self.pump(connection, now)
            if connection.sock is None:
                return
        if events & select.EPOLLIN and self.options.kind in READING_KINDS:
            try:
                data = connection.sock.recv(1 << 20)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                self.ended_by_server(connection, "server_reset", now)
                return
            if data:
                connection.answer += data
            else:
                self.answered(connection, now)
            return
        if events & select.EPOLLIN:
            try:
                data = connection.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                self.ended_by_server(connection, "server_reset", now)
                return
            if not data:
                if self.options.kind == "body-flood" and connection.pending is not None:
                    # The server shut its side to drain ours: keep sending until the body is
                    # out or the server closes for good (a send then meets a reset).
                    self.counts["answer_ends"] += 1
                    connection.half_closed = True
                    self.epoll.modify(connection.sock.fileno(), select.EPOLLOUT)
                    return
                if self.options.kind == "drainers" and connection.sent < len(connection.body):
                    # The server only shut its side to drain ours: keep sending until it
                    # closes for good (a send then meets a reset).
                    self.counts["answer_ends"] += 1
                    self.epoll.modify(connection.sock.fileno(), 0)
                    return
                self.ended_by_server(connection, "server_closed", now)
                return
            if self.options.kind == "pipelined":
                self.counts["answer_lines"] += data.count(b"HTTP/1.1 ")
            if len(connection.head) < 12:
                connection.head += data[: 12 - len(connection.head)]
                if len(connection.head) >= 12:
                    self.statuses[connection.head[9:12].decode(errors="replace")] += 1
                    if self.options.kind == "fill":
                        # Status seen: drop the rest of the answer and report again later.
                        self.counts["fill_reports"] += 1
                        self.close(connection, reset=True)
                        due = connection.opened_at + self.options.every
                        self.at(max(due, now), connection, "open")
            return
        if events & (select.EPOLLERR | select.EPOLLHUP):
            self.ended_by_server(connection, "server_reset", now)
        elif events & select.EPOLLRDHUP:
            self.ended_by_server(connection, "server_closed", now)

    def on_timer(self, connection, action, now):
        if action == "open":
            self.open(connection, now)
        elif action == "connect-timeout" and not connection.connected:
            self.counts["connect_timeout"] += 1
            self.close(connection)
            if self.options.kind == "messages":
                self.messages_asked -= 1
            self.reopen(connection, now)
        elif action == "byte":
            if connection.sent < len(connection.body):
                chunk = connection.body[connection.sent: connection.sent + self.options.chunk]
                try:
                    sent = connection.sock.send(chunk)
                except (BlockingIOError, InterruptedError):
                    sent = 0
                    self.counts["send_blocked"] += 1
                except OSError:
                    self.ended_by_server(connection, "server_reset", now)
                    return
                connection.sent += sent
                self.counts["bytes_trickled"] += sent
                if connection.sent < len(connection.body):
                    self.at(now + self.options.every, connection, "byte")
        elif action == "give-up":
            self.counts["given_up"] += 1
            self.close(connection, reset=True)
            self.at(now, connection, "open")

    def run(self):
        start = time.monotonic()
        end = start + self.options.seconds
        ramp = self.options.ramp
        if self.options.kind == "churn":
            # One connect every 1/rate s from the start.
            ramp = self.options.count / self.options.rate
        for connection in self.connections:
            # Spread the first connects over the ramp.
            connection.generation = 0
            when = start + ramp * connection.index / max(1, len(self.connections))
            self.at(when, connection, "open")
        while True:
            now = time.monotonic()
            if now >= end or self.stopping:
                break
            if self.options.kind in ONCE_KINDS and self.finished == len(self.connections):
                break
            while self.timers and self.timers[0][0] <= now:
                _, _, index, generation, action = heapq.heappop(self.timers)
                connection = self.connections[index]
                if action != "open" and generation != connection.generation:
                    continue
                if action == "open" and connection.sock is not None:
                    if self.options.kind != "churn":
                        continue
                    # Its turn again: the client closes its long poll and opens another.
                    self.counts["closed_by_client"] += 1
                    self.close(connection)
                self.on_timer(connection, action, now)
            wait = end - now
            if self.timers:
                wait = min(wait, max(0.0, self.timers[0][0] - now))
            try:
                ready = self.epoll.poll(min(wait, 0.5), 1000)
            except InterruptedError:
                continue
            for fd, events in ready:
                connection = self.by_fd.get(fd)
                if connection is not None:
                    self.on_event(connection, events, time.monotonic())
        connected_now = sum(1 for c in self.connections if c.sock is not None and c.connected)
        leaving = time.time()
        for connection in self.connections:
            # Long polls are left as a client leaves, with a plain close.
            self.close(connection, reset=self.options.kind not in ("waits", "churn"))
        left = time.time()
        statuses = ",".join("%s:%d" % item for item in sorted(self.statuses.items())) or "-"
        counts = " ".join("%s=%d" % item for item in sorted(self.counts.items()))
        extra = ""
        if self.options.kind == "waits":
            extra = " left_at=%.3f closing_s=%.3f" % (left, left - leaving)
        elif self.options.kind == "messages":
            extra = " messages_answered=%d" % self.messages_answered
        elif self.options.kind == "read-all" and self.answer_sizes:
            extra = " answers=%d answer_bytes_min=%d answer_bytes_max=%d messages_per_answer_min=%d max=%d" % (
                len(self.answer_sizes), min(self.answer_sizes), max(self.answer_sizes),
                min(self.answer_messages), max(self.answer_messages))
        print("hostile kind=%s count=%d seconds=%.1f max_open=%d open_at_end=%d statuses=%s %s%s" %
              (self.options.kind, self.options.count, time.monotonic() - start, self.max_open,
               connected_now, statuses, counts, extra))
        sys.stdout.flush()


def loopback(address):
    if not ipaddress.ip_address(address).is_loopback:
        raise argparse.ArgumentTypeError("%s is not a loopback address" % address)
    return address


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", type=loopback, default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--password", default="")
    parser.add_argument("--kind", required=True,
                        choices=["fill", "unread-players", "linefeeds", "drainers", "silent", "trickled-bodies",
                                 "pipelined", "body-flood", "slow-bodies", "waits", "churn", "messages",
                                 "read-all"])
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--sources", default="", help="comma-separated loopback addresses to connect from")
    parser.add_argument("--every", type=float, default=1.0, help="seconds between trickled bytes or fill reports")
    parser.add_argument("--lifetime", type=float, default=15.0, help="seconds an unread request is held")
    parser.add_argument("--reopen", type=float, default=1.0, help="seconds before a connection is opened again")
    parser.add_argument("--ramp", type=float, default=1.0, help="seconds over which the first connects spread")
    parser.add_argument("--name-bytes", type=int, default=250)
    parser.add_argument("--body-bytes", type=int, default=1048576, help="Content-Length of body-flood and slow-bodies")
    parser.add_argument("--chunk", type=int, default=1, help="bytes sent each E s of a trickled or slow body")
    parser.add_argument("--after", type=int, default=0, help="the Id long polls ask for messages after")
    parser.add_argument("--wait", type=float, default=30.0, help="seconds a long poll asks to wait")
    parser.add_argument("--rate", type=float, default=550.0, help="connects a second of churn")
    parser.add_argument("--messages", type=int, default=10000, help="messages the messages kind sends in all")
    parser.add_argument("--text-bytes", type=int, default=2800, help="bytes of each text of the messages kind")
    options = parser.parse_args()
    for source in filter(None, options.sources.split(",")):
        loopback(source)
    if not 0 < options.count <= 20000 or not 0 < options.seconds <= 600:
        parser.error("--count must be 1 to 20000 and --seconds 1 to 600")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    Hostile(options).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
