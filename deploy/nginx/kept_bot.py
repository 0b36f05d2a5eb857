"""A bot written with an HTTP library that keeps its connection: Python's http.client,
one HTTPSConnection for every report, each answer read by its length. Prints each
answer's status (and its Retry-After, if any), whether the answer listed the bot, and
finally how many connections it had to open: http.client opens a new one only when the
server closed the last.

    kept_bot.py PORT PATH HEADER_FILE CA_FILE COUNT [--source ADDRESS] [--name NAME]

Reports go to 127.0.0.1:PORT, from ADDRESS (a loopback address such as 127.0.0.2) when
given; the User-Agent is quorvane-check-NAME, so the server's log can tell them apart.
"""
import argparse
import http.client
import json
import ssl


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("header_file")
    parser.add_argument("cafile")
    parser.add_argument("count", type=int)
    parser.add_argument("--source")
    parser.add_argument("--name", default="kept")
    args = parser.parse_args()
    with open(args.header_file) as header:
        name, _, value = header.read().strip().partition(":")
    context = ssl.create_default_context(cafile=args.cafile)
    source = (args.source, 0) if args.source else None
    connection = http.client.HTTPSConnection("127.0.0.1", args.port, context=context, timeout=10,
                                             source_address=source)
    opened = 0
    for i in range(args.count):
        if connection.sock is None:
            connection.connect()
            opened += 1
        body = json.dumps({"PlayerName": args.name, "X": i, "Y": 2, "Z": 3})
        connection.request("POST", args.path, body, {name.strip(): value.strip(),
                                                      "User-Agent": "quorvane-check-" + args.name})
        response = connection.getresponse()
        answer = response.read()
        listed = False
        if response.status == 200:
            listed = any(player["PlayerName"] == args.name for player in json.loads(answer))
        retry = response.getheader("Retry-After")
        print(response.status, "listed" if listed else "-", "retry-after=" + retry if retry else "")
    connection.close()
    print("opened", opened)


main()
