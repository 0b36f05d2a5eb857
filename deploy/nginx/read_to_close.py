"""Sends one report the way a plain bot does, reads the answer to the close of the
connection, and prints what a bot can rely on: the status, whether the body was chunked,
and for a 200 the players listed (sorted, so two answers of one table compare equal).

    read_to_close.py HOST PORT PATH HEADER_FILE BODY [CA_FILE] [--http10] [--resume] [--tls12]

With CA_FILE the connection is TLS, verified against that certificate. The request is
HTTP/1.1 with "Connection: close", or HTTP/1.0 with --http10: either way the server
must close after the answer; a connection still open after 10 s is a failure. With
--resume the report is sent twice, the second time on a new connection that resumes the
first one's TLS session, and "resumed True" is printed when the server took it up;
--tls12 keeps the client to TLS 1.2.
"""
import argparse
import json
import socket
import ssl
import sys


def exchange(args, context, request, session=None):
    connection = socket.create_connection((args.host, args.port), timeout=10)
    if context:
        connection = context.wrap_socket(connection, server_hostname=args.host, session=session)
    connection.sendall(request)
    answer = b""
    while True:
        part = connection.recv(65536)
        if not part:
            break
        answer += part
    session = connection.session if context else None
    resumed = connection.session_reused if context else False
    connection.close()
    return answer, session, resumed


def main():
    parser = argparse.ArgumentParser()
    for name in ("host", "port", "path", "header_file", "body"):
        parser.add_argument(name)
    parser.add_argument("cafile", nargs="?")
    parser.add_argument("--http10", action="store_true")
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--tls12", action="store_true", help="TLS 1.2 at most")
    args = parser.parse_args()
    with open(args.header_file) as header:
        password = header.read().strip()
    version = "HTTP/1.0" if args.http10 else "HTTP/1.1"
    closing = "" if args.http10 else "Connection: close\r\n"
    request = (
        f"POST {args.path} {version}\r\nHost: {args.host}\r\n{password}\r\n{closing}"
        f"Content-Length: {len(args.body.encode())}\r\n\r\n{args.body}"
    ).encode()
    # One context for both connections: a session resumes only within its own.
    context = ssl.create_default_context(cafile=args.cafile) if args.cafile else None
    if context and args.tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    try:
        answer, session, _ = exchange(args, context, request)
        if args.resume:
            answer, _, resumed = exchange(args, context, request, session)
            print("resumed", resumed)
    except socket.timeout:
        print("the connection was not closed within 10 s of the request")
        sys.exit(1)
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
