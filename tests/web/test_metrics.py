"""/metrics of the real binary, checked by Prometheus's own promtool."""
import subprocess
import unittest

from quorvane import Server, basic


class MetricsTest(unittest.TestCase):
    def test_promtool_accepts_metrics(self):
        server = Server()
        self.addCleanup(server.stop)
        server.report("Miner01", 1, 2, 3)
        server.request("POST", "/updatePosition", {"Password": server.password}, "not json")
        server.request("GET", "/players", {"Password": "wrong"})
        status, headers, text = server.request("GET", "/metrics", {"Authorization": basic("prometheus", server.password)})
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, b"")
        lines = text.decode().splitlines()
        self.assertIn("quorvane_reports_stored_total 1", lines)
        self.assertIn('quorvane_reports_refused_total{status="400",reason="bad_report"} 1', lines)
        self.assertIn("quorvane_password_refusals_total 1", lines)


if __name__ == "__main__":
    unittest.main()
