#!/usr/bin/env python3
"""Headers of thousands of tiny fields without the password, at a steady rate from one
address, for a bounded time; prints the answers' statuses. Loopback only.

    python3 bench/header_flood.py PORT [RATE=45] [SECONDS=10] [FIELDS=6000]
"""
import socket
import sys
import time

port = int(sys.argv[1])
rate = float(sys.argv[2]) if len(sys.argv) > 2 else 45
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
fields = int(sys.argv[4]) if len(sys.argv) > 4 else 6000
request = ("GET /players HTTP/1.1\r\n" + "a:b\r\n" * fields + "\r\n").encode()
statuses = {}
end = time.time() + seconds
while time.time() < end:
    began = time.time()
    with socket.create_connection(("127.0.0.1", port)) as s:
        try:
            s.sendall(request)
            status = s.recv(100).split(b" ")[1].decode()
        except (OSError, IndexError):
            status = "closed"
    statuses[status] = statuses.get(status, 0) + 1
    time.sleep(max(0.0, 1 / rate - (time.time() - began)))
print(sum(statuses.values()), "requests:", statuses)
