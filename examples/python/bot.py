#!/usr/bin/env python3
"""A Quorvane bot: reports a player moving in a circle and prints the players near it.

Python standard library only. The password comes from --password or, better (a command
line is visible to every local user), from the QUORVANE_PASSWORD environment variable.

    QUORVANE_PASSWORD=... python3 bot.py --url http://127.0.0.1:8080 --name Miner01 --rate 2
"""

import argparse
import json
import math
import os
import sys
import time
import urllib.error
import urllib.request

MAX_COORDINATE = 4294967295
MAX_BACKOFF = 30.0


def parse_args():
    parser = argparse.ArgumentParser(description="Report a moving position to a Quorvane server.")
    parser.add_argument("--url", default="http://127.0.0.1:8080", help="server address (default %(default)s)")
    parser.add_argument("--password", help="shared password (default: $QUORVANE_PASSWORD)")
    parser.add_argument("--name", default="bot-%d" % os.getpid(), help="player name (default %(default)s)")
    parser.add_argument("--rate", type=float, default=1.0, help="reports per second (default %(default)s)")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long; 0 runs until Ctrl-C")
    parser.add_argument("--radius", type=int, default=1000, help="how near counts as near (default %(default)s)")
    args = parser.parse_args()
    if args.password is None:
        args.password = os.environ.get("QUORVANE_PASSWORD")
    if args.password is None:
        parser.error("give --password or set QUORVANE_PASSWORD")
    if args.rate <= 0:
        parser.error("--rate must be above 0")
    return args


def position(step):
    """A circle of radius 500 around (100000, 100000) at height 64, one degree a step."""
    angle = math.radians(step)
    return {"X": 100000 + round(500 * math.cos(angle)), "Y": 100000 + round(500 * math.sin(angle)), "Z": 64}


def report(url, password, name, where):
    """The players the server lists in its answer to one report."""
    body = json.dumps(dict(PlayerName=name, **where)).encode()
    request = urllib.request.Request(url.rstrip("/") + "/updatePosition", data=body, method="POST",
                                     headers={"Password": password, "Content-Type": "application/json"})
    # The answer has no length: it ends when the server closes the connection.
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def near(players, name, where, radius):
    found = []
    for player in players:
        if player.get("PlayerName") == name:
            continue
        distance = math.dist((player["X"], player["Y"], player["Z"]), (where["X"], where["Y"], where["Z"]))
        if distance <= radius:
            found.append((distance, player["PlayerName"]))
    return sorted(found)


def explain(error):
    """One clear line for a failed report."""
    if isinstance(error, urllib.error.HTTPError):
        detail = error.read().decode(errors="replace").strip()
        reasons = {
            400: "the server could not read the report",
            413: "the report is too large for the server",
            429: "too many refused passwords from this address; the server is slowing it down",
            501: "the server refused the password",
        }
        line = "%d %s: %s" % (error.code, error.reason, reasons.get(error.code, "unexpected answer"))
        return line + (" (%s)" % detail if detail else "")
    if isinstance(error, urllib.error.URLError):
        return "cannot reach the server: %s" % error.reason
    return "connection failed: %s" % (error or type(error).__name__)


def main():
    args = parse_args()
    interval = 1.0 / args.rate
    end = time.monotonic() + args.seconds if args.seconds > 0 else None
    step = 0
    backoff = 0.0
    succeeded = False
    while end is None or time.monotonic() < end:
        where = position(step)
        started = time.monotonic()
        try:
            players = report(args.url, args.password, args.name, where)
        except (urllib.error.URLError, OSError, ValueError) as error:
            # Each failure in a row doubles the wait, up to MAX_BACKOFF seconds.
            backoff = min(MAX_BACKOFF, max(interval, backoff * 2))
            print("%s: %s; retrying in %.1f s" % (args.name, explain(error), backoff), flush=True)
            wait = backoff
        else:
            succeeded = True
            backoff = 0.0
            step += 1
            found = near(players, args.name, where, args.radius)
            listed = ", ".join("%s (%.0f)" % (player, distance) for distance, player in found) or "nobody"
            print("%s at %d,%d,%d: %d players known; near: %s"
                  % (args.name, where["X"], where["Y"], where["Z"], len(players), listed), flush=True)
            wait = interval - (time.monotonic() - started)
        if end is not None:
            wait = min(wait, end - time.monotonic())
        if wait > 0:
            time.sleep(wait)
    return 0 if succeeded else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
