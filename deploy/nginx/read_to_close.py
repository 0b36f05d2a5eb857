"""Sends one report the way a plain bot does, reads the answer to the close of the
connection, and prints what a bot can rely on: the status, whether the body was chunked,
and for a 200 the players listed (sorted, so two answers of one table compare equal).

    read_to_close.py HOST PORT PATH HEADER_FILE BODY [CA_FILE]

With CA_FILE the connection is TLS, verified against that certificate.
"""
import json
import socket
import ssl
import sys


def main():
    host, port, path, header_file, body = sys.argv[1:6]
    connection = socket.create_connection((host, int(port)), timeout=10)
    if len(sys.argv) > 6:
        context = ssl.create_default_context(cafile=sys.argv[6])
        connection = context.wrap_socket(connection, server_hostname=host)
    with open(header_file) as header:
        password = header.read().strip()
    request = (
        f"POST {path} HTTP/1.1\r\nHost: {host}\r\n{password}\r\n"
        f"Content-Length: {len(body.encode())}\r\n\r\n{body}"
    )
    connection.sendall(request.encode())
    answer = b""
    while True:
        part = connection.recv(65536)
        if not part:
            break
        answer += part
    head, _, rest = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip().lower() for k, _, v in (x.partition(":") for x in lines[1:])}
    status = lines[0].split(" ")[1]
    print("status", status)
    print("chunked", "chunked" in headers.get("transfer-encoding", ""))
    if status == "200":
        players = sorted(json.loads(rest), key=lambda player: player["PlayerName"])
        print("players", len(players))
        print(json.dumps(players, sort_keys=True))


main()
