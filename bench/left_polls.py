#!/usr/bin/env python3
"""Long polls with large headers whose clients leave at once: what the server keeps for
them is what its memory budget must bound. Loopback only (127.0.0.2-5 as sources).

    python3 bench/left_polls.py PORT PASSWORD [COUNT=8000] [FIELDS=95]
"""
import resource
import socket
import sys
import time

port, password = int(sys.argv[1]), sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 8000
fields = int(sys.argv[4]) if len(sys.argv) > 4 else 95
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 1000, count + 1000))
request = ("GET /messages?wait=30 HTTP/1.1\r\nPassword: " + password + "\r\n" +
           "".join("X-F%d: %s\r\n" % (i, "v" * 300) for i in range(fields)) + "\r\n").encode()
sockets = []
for i in range(count):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i % 4), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    sockets.append(s)
time.sleep(2)
for s in sockets:
    s.close()
print("sent", len(sockets), "long polls and left")
