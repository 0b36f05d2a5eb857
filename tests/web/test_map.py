"""The map page in headless Chromium against the real binary, seeded by real reports.

    /usr/bin/python3 tests/web/test_map.py                       the tests
    /usr/bin/python3 tests/web/test_map.py --screenshot FILE     a seeded map as PNG
"""
import concurrent.futures
import json
import math
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from devtools import PromptCanceller
from quorvane import Bots, Server

PLAYERS = {
    "Alpha": (100, 100, 900),
    "Bravo": (900, 500, 100),
    "Charlie": (500, 900, 500),
    "Quiet": (300, 300, 300),
}


def chromium():
    profile = tempfile.mkdtemp(prefix="quorvane-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1280,800", "--remote-allow-origins=http://127.0.0.1",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    return driver, profile


def snapshot(driver):
    return driver.execute_script("return window.quorvaneMap && window.quorvaneMap.snapshot()")


def table(driver):
    """name -> [x, y, z] as the table shows them."""
    rows = driver.execute_script(
        "return [...document.querySelectorAll('#players tbody tr')]"
        ".map(r => [...r.cells].map(c => c.textContent))")
    return {row[0]: row[1:4] for row in rows}


class MapPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.bots = Bots(cls.server, PLAYERS)
        cls.driver, cls.profile = chromium()
        # The browser's own Basic flow: a 401 challenge answered with these credentials.
        cls.driver.get(cls.server.url("/map", "viewer", cls.server.password))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        cls.bots.stop()
        cls.server.stop()

    def wait(self, condition, seconds=60, message=""):
        return WebDriverWait(self.driver, seconds, poll_frequency=0.2).until(lambda d: condition(), message)

    def test_1_shows_seeded_players_with_coordinates(self):
        expected = {name: [str(c) for c in position] for name, position in PLAYERS.items()}
        self.wait(lambda: table(self.driver) == expected, message="table")
        state = self.wait(lambda: len(snapshot(self.driver)["dots"]) == len(PLAYERS) and snapshot(self.driver))
        self.assertEqual(state["state"], "live")
        for name, (x, y) in state["dots"].items():
            self.assertTrue(0 <= x <= state["width"] and 0 <= y <= state["height"], (name, x, y, state))
        self.assertEqual(self.driver.find_element(By.ID, "count").text, str(len(PLAYERS)))

    def test_2_search_centres_a_player(self):
        box = self.driver.find_element(By.ID, "search")
        box.send_keys("char")
        state = self.wait(lambda: snapshot(self.driver)["highlighted"] == "Charlie" and snapshot(self.driver))
        x, y = state["dots"]["Charlie"]
        self.assertLess(math.hypot(x - state["width"] / 2, y - state["height"] / 2), 2, state)
        row = self.driver.find_element(By.CSS_SELECTOR, "#players tr.highlighted")
        self.assertEqual(row.get_attribute("data-name"), "Charlie")
        box.clear()
        box.send_keys("nobody")
        self.wait(lambda: "missing" in box.get_attribute("class") and snapshot(self.driver)["highlighted"] is None)
        box.clear()

    def test_3_plane_moves_the_dots(self):
        def vertical_order():
            dots = snapshot(self.driver)["dots"]
            return dots["Alpha"][1] - dots["Bravo"][1]

        Select(self.driver.find_element(By.ID, "plane")).select_by_value("xy")
        self.wait(lambda: snapshot(self.driver)["plane"] == "xy")
        # X-Y: Alpha's Y (100) is below Bravo's (500); X-Z: Alpha's Z (900) is above Bravo's (100).
        self.wait(lambda: vertical_order() > 0, message="X-Y")
        before = snapshot(self.driver)["dots"]
        Select(self.driver.find_element(By.ID, "plane")).select_by_value("xz")
        self.wait(lambda: snapshot(self.driver)["plane"] == "xz" and vertical_order() < 0, message="X-Z")
        self.assertNotEqual(snapshot(self.driver)["dots"], before)

    def test_4_a_silent_player_leaves_map_and_table(self):
        self.wait(lambda: "Quiet" in table(self.driver))
        self.bots.silence("Quiet")
        # The server forgets it 10 s after its last report; no shortcut.
        self.wait(lambda: "Quiet" not in table(self.driver) and "Quiet" not in snapshot(self.driver)["dots"],
                  seconds=30, message="Quiet still shown")
        self.assertEqual(set(table(self.driver)), set(PLAYERS) - {"Quiet"})
        self.assertEqual(set(snapshot(self.driver)["dots"]), set(PLAYERS) - {"Quiet"})

    def test_5_error_states(self):
        # An open page whose server goes away, then comes back with another password.
        port = self.server.port
        self.bots.stop()
        self.server.stop()
        self.wait(lambda: snapshot(self.driver)["state"] == "unreachable", message="unreachable")
        self.assertTrue(self.driver.find_element(By.ID, "overlay").is_displayed())
        canceller = PromptCanceller(self.driver)
        self.addCleanup(canceller.stop)
        MapPageTest.server = Server(port=port)
        MapPageTest.bots = Bots(self.server, {})
        # The browser's saved credentials are refused; the user cancels its prompt.
        self.wait(lambda: snapshot(self.driver)["state"] == "unauthorized", message="unauthorized")
        self.assertIn("password was refused", self.driver.find_element(By.ID, "overlay-text").text)
        # Wrong credentials from the start: the server's 401, never the page.
        self.driver.get(self.server.url("/map", "viewer", "wrong"))
        self.assertIsNone(snapshot(self.driver))


# A large world: more players than the page lists (its MOST is 2000), on a square of
# 1000 x 1000 places 1000 units apart, with a dense town in one corner.
LARGE_WORLD = 100000
PER_CONNECTION = 1000  # the server's kept-request limit
# The most one poll may move: 2000 listed players or the counts of a 48 x 48 grid. The
# whole world would be about 8 MB.
POLL_BYTES = 256 * 1024


def large_world_position(i):
    if i < 1000:
        return 500 + (i % 40) * 25, 500 + (i // 40) * 25
    return (i % 1000) * 1000, (i // 1000) * 1000 + 31


def report_batch(port, password, first, count):
    """count reports on one kept connection, pipelined; near=0 keeps each answer small."""
    requests = []
    for i in range(first, first + count):
        x, y = large_world_position(i)
        body = f'{{"PlayerName": "p{i:06d}", "X": {x}, "Y": {y}, "Z": 7}}'
        requests.append(f"POST /updatePosition?near=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nPassword: {password}\r\n"
                        f"Content-Length: {len(body)}\r\n\r\n{body}")
    data = "".join(requests).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        sender = threading.Thread(target=connection.sendall, args=(data,), daemon=True)
        sender.start()
        received = b""
        while received.count(b"HTTP/1.1 200 OK") < count:
            chunk = connection.recv(1 << 16)
            if not chunk:
                break
            received += chunk
        sender.join(30)
    answered = received.count(b"HTTP/1.1 200 OK")
    if answered != count:
        raise RuntimeError(f"{answered} of {count} reports answered: {received[-300:]!r}")


class LargeWorld:
    """Keeps LARGE_WORLD players reporting, each well within the 10 s the server waits."""

    def __init__(self, server):
        self.server = server
        self.stopping = threading.Event()
        self.pool = concurrent.futures.ThreadPoolExecutor(4)
        started = time.monotonic()
        self.fill()
        self.fill_seconds = time.monotonic() - started
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def fill(self):
        batches = [self.pool.submit(report_batch, self.server.port, self.server.password, first, PER_CONNECTION)
                   for first in range(0, LARGE_WORLD, PER_CONNECTION)]
        for batch in batches:
            batch.result()

    def run(self):
        while not self.stopping.wait(1):
            self.fill()

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.pool.shutdown()


class LargeWorldTest(unittest.TestCase):
    """The page with 100,000 players: it asks for its view only, and each poll stays small."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(settings={"KeepAlive": True, "MaxPlayers": 200000})
        cls.world = LargeWorld(cls.server)
        cls.driver, cls.profile = chromium()
        cls.driver.get(cls.server.url("/map", "viewer", cls.server.password))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        cls.world.stop()
        cls.server.stop()

    def wait(self, condition, seconds=60, message=""):
        return WebDriverWait(self.driver, seconds, poll_frequency=0.2).until(lambda d: condition(), message)

    def frame_gaps(self, seconds):
        """Milliseconds between frames while the view pans every frame, as a drag does."""
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const map = window.quorvaneMap;
            const start = map.snapshot().view;
            const gaps = [];
            let last = performance.now();
            const begin = last;
            function step(now) {
              gaps.push(now - last);
              last = now;
              const t = (now - begin) / 1000;
              map.look(start.cx + Math.sin(t) * 200 / start.scale, start.cy, start.scale);
              if (now - begin < arguments[0] * 1000) requestAnimationFrame(step); else done(gaps);
            }
            requestAnimationFrame(step);
        """.replace("arguments[0]", str(seconds)))

    def report(self, label, gaps):
        gaps = sorted(gaps[1:])
        state = snapshot(self.driver)
        print(f"\n{label}: {len(gaps)} frames, frame gap p50 {gaps[len(gaps) // 2]:.1f} ms, "
              f"p99 {gaps[int(len(gaps) * 0.99)]:.1f} ms, max {gaps[-1]:.1f} ms; mode {state['mode']}, "
              f"listed {state['listed']}, areas {state['areas']}, latest poll {state['pollBytes']} B, "
              f"largest poll {state['mostPollBytes']} B (world filled in {self.world.fill_seconds:.1f} s)",
              file=sys.stderr)

    def test_1_zoomed_out_it_counts_per_area(self):
        # The first poll's grid spans the whole range, where the world fills one area; the fit
        # zooms in poll by poll until the players spread over the grid.
        state = self.wait(lambda: snapshot(self.driver)["mode"] == "areas" and snapshot(self.driver)["areas"] > 100
                          and snapshot(self.driver), message="areas")
        self.assertGreater(state["known"], 2000)
        self.assertEqual(state["listed"], 0)
        self.assertEqual(state["dots"], {})
        self.assertEqual(self.driver.find_element(By.ID, "count").text, str(state["known"]))
        self.report("zoomed out", self.frame_gaps(3))
        self.assertLessEqual(snapshot(self.driver)["mostPollBytes"], POLL_BYTES)

    def test_2_zoomed_in_it_lists_what_the_view_shows(self):
        # The dense town: 1000 players 25 units apart around (1000, 1000).
        self.driver.execute_script("window.quorvaneMap.look(1000, 1000, 0.5)")
        state = self.wait(lambda: snapshot(self.driver)["mode"] == "view" and snapshot(self.driver)["dots"]
                          and snapshot(self.driver), message="view")
        self.assertLessEqual(state["listed"], 2000)
        self.assertGreater(len(state["dots"]), 100)
        for x, y in state["dots"].values():
            self.assertTrue(-20 <= x <= state["width"] + 20 and -20 <= y <= state["height"] + 20, (x, y))
        rows = self.driver.execute_script("return document.querySelectorAll('#players tbody tr').length")
        self.assertLessEqual(rows, 200)
        self.assertGreater(rows, 0)
        self.report("zoomed in", self.frame_gaps(3))
        self.assertLessEqual(snapshot(self.driver)["mostPollBytes"], POLL_BYTES)

    def test_3_fit_goes_back_to_the_whole_world(self):
        self.driver.find_element(By.ID, "fit").click()
        self.wait(lambda: snapshot(self.driver)["mode"] == "areas", message="areas after fit")
        self.assertLessEqual(snapshot(self.driver)["mostPollBytes"], POLL_BYTES)


def message_list(driver):
    """[from, to or None, text] of each message shown, top first."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#message-list li')].map(li => ["
        "li.querySelector('.from').textContent,"
        "li.querySelector('.to') ? li.querySelector('.to').textContent.slice(3) : null,"
        "li.querySelector('.text').textContent.slice(2)])")


def message_asks(driver):
    """How often the page has asked /messages."""
    return driver.execute_script(
        "return performance.getEntriesByType('resource')"
        ".filter(e => new URL(e.name).pathname.endsWith('/messages')).length")


class MapMessagesTest(unittest.TestCase):
    """The list of messages beside the table."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.driver, cls.profile = chromium()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        cls.server.stop()

    def send(self, sender, text, to=None):
        message = {"From": sender, "Text": text}
        if to is not None:
            message["To"] = to
        status, _, body = self.server.request("POST", "/sendMessage", {"Password": self.server.password},
                                              json.dumps(message))
        self.assertEqual(status, 204, body)

    def wait(self, condition, message=""):
        return WebDriverWait(self.driver, 60, poll_frequency=0.2).until(lambda d: condition(), message)

    def test_messages_are_listed_newest_first(self):
        self.send("Miner01", "before the page")
        self.driver.get(self.server.url("/map", "viewer", self.server.password))
        self.wait(lambda: message_list(self.driver) == [["Miner01", None, "before the page"]], "the first")
        self.assertFalse(self.driver.find_element(By.ID, "no-messages").is_displayed())
        self.send("Scout", "come to 1520, 884", to="Miner01")
        self.send("Scout <b>", "<i>not markup</i>")
        self.wait(lambda: message_list(self.driver)[:3] == [
            ["Scout <b>", None, "<i>not markup</i>"],
            ["Scout", "Miner01", "come to 1520, 884"],
            ["Miner01", None, "before the page"],
        ], "newest first")
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('#message-list i').length"), 0)
        # At most the 50 newest are shown.
        for i in range(55):
            self.send("Counter", str(i))
        self.wait(lambda: message_list(self.driver)[0] == ["Counter", None, "54"], "the newest")
        shown = message_list(self.driver)
        self.assertEqual(len(shown), 50)
        self.assertEqual(shown[-1], ["Counter", None, "5"])
        # They came on the event stream: /messages was asked once, for the first.
        self.assertEqual(snapshot(self.driver)["messageStream"], "open")
        self.assertEqual(message_asks(self.driver), 1)

    def test_the_stream_goes_on_when_the_world_restarts(self):
        self.driver.get(self.server.url("/map", "viewer", self.server.password))
        self.wait(lambda: (snapshot(self.driver) or {}).get("messageStream") == "open", "the stream open")
        self.send("Miner01", "before the restart")
        self.wait(lambda: message_list(self.driver)[:1] == [["Miner01", None, "before the restart"]], "the first")
        port, password = self.server.port, self.server.password
        self.server.stop()
        self.wait(lambda: snapshot(self.driver)["state"] == "unreachable", "unreachable")
        MapMessagesTest.server = Server(password=password, port=port)
        # The restarted world numbers its messages from 1 again: the page begins its list afresh.
        self.wait(lambda: snapshot(self.driver)["messageStream"] == "open", "the stream open again")
        self.send("Herald", "after the restart")
        self.wait(lambda: message_list(self.driver) == [["Herald", None, "after the restart"]], "the new world's")


def screenshot(path):
    """A map of 60 bots in three camps, a few of them going quiet, saved as PNG."""
    server = Server()
    players = {}
    for camp, (cx, cy) in enumerate([(2000, 3000), (5200, 1500), (4200, 5200)]):
        for i in range(20):
            angle = i * 2.4
            radius = 120 + 55 * i
            players[f"{'ABC'[camp]}-miner{i:02d}"] = (int(cx + radius * math.cos(angle)),
                                                      int(cy + radius * math.sin(angle)), 64 + i)
    bots = Bots(server, players)
    driver, profile = chromium()
    try:
        for name in list(players)[::7]:
            bots.silence(name)
        time.sleep(6)
        driver.get(server.url("/map", "viewer", server.password))
        WebDriverWait(driver, 20).until(lambda d: len((snapshot(d) or {"dots": {}})["dots"]) == len(players))
        driver.find_element(By.ID, "search").send_keys("B-miner07")
        time.sleep(0.5)
        driver.find_element(By.ID, "fit").click()
        time.sleep(1.5)
        driver.save_screenshot(path)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        bots.stop()
        server.stop()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--screenshot":
        screenshot(sys.argv[2])
    else:
        unittest.main()
