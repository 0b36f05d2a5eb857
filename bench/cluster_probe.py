#!/usr/bin/python3
"""How long a report on one node takes to show on another node of the same world.

Each probe reports a player at a spot of its own on node A, then asks node B, over a kept
connection, for the players at exactly that spot (/players?near=0) until it is listed.
Prints p50, p99 and max in milliseconds. Loopback only.

    cluster_probe.py PASSWORD PORT_A PORT_B [PORT_C ...] --probes N
"""
import argparse
import http.client
import json
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("password")
    parser.add_argument("ports", type=int, nargs="+")
    parser.add_argument("--probes", type=int, default=500)
    parser.add_argument("--timeout", type=float, default=2.0)
    args = parser.parse_args()
    if len(args.ports) < 2:
        sys.exit("two nodes at least")
    connections = {port: http.client.HTTPConnection("127.0.0.1", port, timeout=10) for port in args.ports}
    headers = {"Password": args.password}
    seconds = []
    missed = 0
    for probe in range(args.probes):
        source = args.ports[probe % len(args.ports)]
        target = args.ports[(probe + 1) % len(args.ports)]
        # A spot no load bot uses: Y and Z far from theirs.
        x, y, z = probe, 4000000000, 4000000000 + probe % 7
        body = json.dumps({"PlayerName": "probe%d" % (probe % 50), "X": x, "Y": y, "Z": z})
        conn = connections[source]
        conn.request("POST", "/updatePosition?near=0", body=body, headers=headers)
        answer = conn.getresponse()
        answer.read()
        sent = time.monotonic()
        if answer.status != 200:
            sys.exit("report answered %d" % answer.status)
        query = "/players?near=0&x=%d&y=%d&z=%d" % (x, y, z)
        target_conn = connections[target]
        while True:
            target_conn.request("GET", query, headers=headers)
            reply = target_conn.getresponse()
            text = reply.read()
            if b'"PlayerName"' in text:
                seconds.append(time.monotonic() - sent)
                break
            if time.monotonic() - sent > args.timeout:
                missed += 1
                break
    seconds.sort()
    if not seconds:
        sys.exit("no probe was seen")

    def at(fraction):
        return seconds[min(len(seconds) - 1, int(fraction * len(seconds)))] * 1000

    print("probes=%d seen=%d missed=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f" %
          (args.probes, len(seconds), missed, at(0.5), at(0.99), seconds[-1] * 1000))


if __name__ == "__main__":
    main()
