"""Answers the browser's password prompts by cancelling them, as a user who clicks Cancel.

Headless Chromium keeps a request waiting at a Basic challenge it has no answer for;
a user would see a prompt. This connects to the browser's DevTools endpoint and cancels
every such prompt, so the page gets the 401 as it would after Cancel."""
import json
import threading
import urllib.request

import trio
from trio_websocket import open_websocket_url


class PromptCanceller:
    def __init__(self, driver):
        address = driver.capabilities["goog:chromeOptions"]["debuggerAddress"]
        with urllib.request.urlopen(f"http://{address}/json") as response:
            targets = json.load(response)
        self.url = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
        self.ready = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=trio.run, args=(self.run,), daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise RuntimeError("no DevTools connection")

    async def run(self):
        async with open_websocket_url(self.url) as socket:
            ids = iter(range(1, 1 << 30))

            async def call(method, **params):
                await socket.send_message(json.dumps({"id": next(ids), "method": method, "params": params}))

            await call("Fetch.enable", handleAuthRequests=True)
            self.ready.set()
            while not self.stopping.is_set():
                with trio.move_on_after(0.2):
                    message = json.loads(await socket.get_message())
                    if message.get("method") == "Fetch.requestPaused":
                        await call("Fetch.continueRequest", requestId=message["params"]["requestId"])
                    elif message.get("method") == "Fetch.authRequired":
                        await call("Fetch.continueWithAuth", requestId=message["params"]["requestId"],
                                   authChallengeResponse={"response": "CancelAuth"})

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
