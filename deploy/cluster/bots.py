"""Bots for deploy/cluster/check: BOTS bots through one port (nginx in front of the nodes),
each on a connection it keeps, each reporting RATE times a second for SECONDS. With
--kill PID, that process (a node) is killed with -9 at --kill-at seconds.

Every report must be answered 200. From --whole-after seconds on (every bot has reported
and its report has crossed to every node), every answer must list at least BOTS players,
as all of them keep reporting; every 20th answer is checked name by name. Prints one line
of figures; exits 1 on any failure.

    bots.py PORT HEADER_FILE [--bots 300] [--rate 10] [--seconds 10] [--kill PID --kill-at 4]
"""
import argparse
import asyncio
import os
import re
import signal
import sys
import time

NAME = re.compile(rb'"PlayerName": "(Keep\d+)"')


class Run:
    def __init__(self, args):
        self.args = args
        self.sent = 0
        self.answered = 0
        self.failed = []  # (seconds since start, bot, why)
        self.short = []  # (seconds, bot, players listed)
        self.named = 0
        self.latencies = []
        self.after_kill = []  # latencies of reports due in the second after the kill
        self.killed_at = None
        self.start = 0.0


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = None
    chunked = False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value)
        elif name == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    if chunked:
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            body += await reader.readexactly(size + 2)
            if size == 0:
                return status, body
            body = body[:-2]
    return status, await reader.readexactly(length or 0)


async def bot(run, index, names):
    args = run.args
    loop = asyncio.get_running_loop()
    name = names[index]
    interval = 1.0 / args.rate
    due = run.start + interval * index / args.bots
    end = run.start + args.seconds
    reader = writer = None
    x = 0
    while due < end:
        now = loop.time()
        if due > now:
            await asyncio.sleep(due - now)
        x += 1
        body = b'{"PlayerName": "%s", "X": %d, "Y": 2, "Z": 3}' % (name.encode(), x)
        request = (b"POST /updatePosition HTTP/1.1\r\nHost: cluster\r\n%s\r\nContent-Length: %d\r\n\r\n%s"
                   % (args.header, len(body), body))
        run.sent += 1
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
            writer.write(request)
            status, answer = await asyncio.wait_for(read_answer(reader), 10)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, IndexError) as exc:
            run.failed.append((due - run.start, name, type(exc).__name__))
            if writer is not None:
                writer.close()
            reader = writer = None
            due += interval
            continue
        latency = loop.time() - due
        run.latencies.append(latency)
        if run.killed_at is not None and run.killed_at <= due < run.killed_at + 1:
            run.after_kill.append(latency)
        if status != 200:
            run.failed.append((due - run.start, name, "status %d" % status))
        else:
            run.answered += 1
            if due - run.start >= args.whole_after:
                listed = answer.count(b'"PlayerName"')
                if listed < args.bots:
                    run.short.append((due - run.start, name, listed))
                elif run.answered % 20 == 0:
                    run.named += 1
                    missing = set(names) - set(n.decode() for n in NAME.findall(answer))
                    if missing:
                        run.short.append((due - run.start, name, "missing " + ",".join(sorted(missing)[:3])))
        due += interval
    if writer is not None:
        writer.close()


async def killer(run):
    loop = asyncio.get_running_loop()
    await asyncio.sleep(max(0.0, run.start + run.args.kill_at - loop.time()))
    run.killed_at = loop.time()
    os.kill(run.args.kill, signal.SIGKILL)


def percentile(values, fraction):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(fraction * len(values)))]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("header_file")
    parser.add_argument("--bots", type=int, default=300)
    parser.add_argument("--rate", type=float, default=10)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--whole-after", type=float, default=1.0)
    parser.add_argument("--kill", type=int)
    parser.add_argument("--kill-at", type=float, default=4)
    args = parser.parse_args()
    with open(args.header_file, "rb") as header:
        args.header = header.read().strip()
    run = Run(args)
    names = ["Keep%03d" % i for i in range(args.bots)]
    loop = asyncio.get_running_loop()
    run.start = loop.time() + 0.2
    cpu = time.process_time()
    tasks = [bot(run, i, names) for i in range(args.bots)]
    if args.kill:
        tasks.append(killer(run))
    await asyncio.gather(*tasks)
    elapsed = loop.time() - run.start
    print("bots=%d rate=%g sent=%d answered=%d failed=%d short=%d named_checks=%d achieved=%.0f/s "
          "latency_ms p50=%.1f p99=%.1f max=%.1f after_kill_p99=%.1f max=%.1f tool_cpu_s=%.1f"
          % (args.bots, args.rate, run.sent, run.answered, len(run.failed), len(run.short), run.named,
             run.sent / elapsed, 1000 * percentile(run.latencies, 0.5), 1000 * percentile(run.latencies, 0.99),
             1000 * max(run.latencies or [0]), 1000 * percentile(run.after_kill, 0.99),
             1000 * max(run.after_kill or [0]), time.process_time() - cpu))
    for when, name, why in run.failed[:5]:
        print("failed: %.2f s %s %s" % (when, name, why))
    for when, name, listed in run.short[:5]:
        print("short: %.2f s %s listed %s" % (when, name, listed))
    return 1 if run.failed or run.short else 0


sys.exit(asyncio.run(main()))
