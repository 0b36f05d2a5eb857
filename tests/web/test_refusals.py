"""Refusals reach ordinary HTTP clients that send their whole body before they read."""
import http.client
import unittest
import urllib.error
import urllib.request

import requests

from quorvane import Server

BIG = b"a" * (2 * 1024 * 1024)
LARGE = b"a" * (900 * 1024)
TRIES = 10


class RefusalTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.stop)

    def cases(self):
        password = {"Password": self.server.password}
        return [
            ("/updatePosition", password, BIG, 413),
            ("/sendMessage", password, LARGE, 400),
            ("/nowhere", password, LARGE, 404),
            ("/updatePosition", {"Password": "wrong"}, LARGE, 501),
        ]

    def test_requests(self):
        for path, headers, body, status in self.cases():
            for _ in range(TRIES):
                answer = requests.post(self.server.url(path), data=body, headers=headers, timeout=10)
                self.assertEqual(answer.status_code, status, path)

    def test_urllib(self):
        for path, headers, body, status in self.cases():
            for _ in range(TRIES):
                request = urllib.request.Request(self.server.url(path), data=body, headers=headers)
                try:
                    with urllib.request.urlopen(request, timeout=10) as answer:
                        got = answer.status
                except urllib.error.HTTPError as error:
                    got = error.code
                self.assertEqual(got, status, path)

    def test_http_client(self):
        for path, headers, body, status in self.cases():
            for _ in range(TRIES):
                connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
                try:
                    connection.request("POST", path, body=body, headers=headers)
                    self.assertEqual(connection.getresponse().status, status, path)
                finally:
                    connection.close()


if __name__ == "__main__":
    unittest.main()
