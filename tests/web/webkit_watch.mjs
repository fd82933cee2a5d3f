// What WebDriver classic cannot tell of WebKit, from WebKitGTK's own remote
// inspector: a MiniBrowser started directly in private browsing, with
// WEBKIT_INSPECTOR_HTTP_SERVER, whose page the test reaches over the
// inspector's WebSocket. (Under WebKitWebDriver, which drives the browser
// through the same inspector, no session starts with that variable set: so
// this is a second browser, for watching, beside the driven one.) Each page
// the tab shows (a navigation may swap its process, and so its target) is
// watched from its first byte: every console message, among them the
// policy's violations (source "security") and failed loads (source
// "network"), and every request it makes. It needs an X display.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import WebSocket from "ws";

import { freePort, miniBrowser } from "./webkit.mjs";

// A MiniBrowser showing `url` (a page from disk: the inspector may not
// navigate a tab to one, but it may reload it).
export async function watchWebKit(url = "about:blank") {
  const binary = miniBrowser.find((path) => existsSync(path));
  if (binary === undefined) {
    throw new Error("no MiniBrowser (Debian package libwebkit2gtk-4.1-0)");
  }
  const port = await freePort();
  const browser = spawn(binary, ["--private", url], {
    env: { ...process.env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
    stdio: "ignore",
  });
  const stop = () => browser.kill();
  try {
    let socketPath;
    for (let tries = 0; socketPath === undefined; ++tries) {
      if (tries >= 100 || browser.exitCode !== null) {
        throw new Error(`the MiniBrowser's inspector did not list its page on port ${port}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
      const list = await fetch(`http://127.0.0.1:${port}/`).then((response) => response.text(), () => "");
      socketPath = /\/socket\/[^'"]+/.exec(list)?.[0];
    }
    const socket = new WebSocket(`ws://127.0.0.1:${port}${socketPath}`);
    await new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
    });
    return new Watched(socket, stop);
  } catch (error) {
    stop();
    throw error;
  }
}

class Watched {
  messages = []; // every console message of every page, as the inspector gives it
  requests = []; // the address of every request of every page
  #socket;
  #stop;
  #target = null;
  #targetReady = null;
  #nextId = 1;
  #pending = new Map();

  constructor(socket, stop) {
    this.#socket = socket;
    this.#stop = stop;
    let targetArrived;
    this.#targetReady = new Promise((resolve) => (targetArrived = resolve));
    socket.on("message", (data) => {
      const message = JSON.parse(data);
      if (message.method === "Target.targetCreated") {
        // Each new page: watched before it runs anything of its own.
        this.#target = message.params.targetInfo.targetId;
        const enabled = Promise.all([this.send("Console.enable"), this.send("Network.enable")]);
        targetArrived(enabled);
      } else if (message.method === "Target.dispatchMessageFromTarget") {
        this.#fromTarget(JSON.parse(message.params.message));
      } else if (message.id !== undefined && message.error !== undefined) {
        this.#settle(message.id, message);
      }
    });
  }

  #fromTarget(message) {
    if (message.id !== undefined) {
      this.#settle(message.id, message);
    } else if (message.method === "Console.messageAdded") {
      this.messages.push(message.params.message);
    } else if (message.method === "Network.requestWillBeSent") {
      this.requests.push(message.params.request.url);
    }
  }

  #settle(id, message) {
    const pending = this.#pending.get(id);
    if (pending !== undefined) {
      this.#pending.delete(id);
      if (message.error !== undefined) {
        pending.reject(new Error(`inspector: ${JSON.stringify(message.error)}`));
      } else {
        pending.resolve(message.result);
      }
    }
  }

  // A command to the page the tab shows now.
  send(method, params = {}) {
    const id = this.#nextId++;
    const outcome = new Promise((resolve, reject) => this.#pending.set(id, { resolve, reject }));
    this.#socket.send(
      JSON.stringify({
        id: this.#nextId++,
        method: "Target.sendMessageToTarget",
        params: { targetId: this.#target, message: JSON.stringify({ id, method, params }) },
      }),
    );
    return outcome;
  }

  async goto(url) {
    await (await this.#targetReady);
    await this.send("Page.navigate", { url });
  }

  // The page shown again, watched from its first byte this time.
  async reload() {
    await (await this.#targetReady);
    await this.send("Page.reload", { ignoreCache: true });
  }

  // The value of an expression in the page (not a promise: this WebKit's
  // inspector does not wait for one).
  async evaluate(expression) {
    const { result, wasThrown } = await this.send("Runtime.evaluate", { expression, returnByValue: true });
    if (wasThrown) {
      throw new Error(`in the page: ${result.description}`);
    }
    return result.value;
  }

  // Until an expression holds in the page (a page that is still loading, or
  // that a navigation replaced, counts as not yet).
  async waitFor(expression, what, timeout = 60_000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(expression).catch(() => false);
      if (value) {
        return value;
      }
      if (Date.now() > deadline) {
        throw new Error(`waited ${timeout / 1000} s for ${what}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  // One dialogue of the page's, from its first prompt to its end: `lines`
  // sent through its form, the pause ended by a key event.
  async dialogue(lines) {
    const screenEndsWith = (text) => `document.getElementById("screen")?.textContent.endsWith(${JSON.stringify(text)})`;
    await this.waitFor(screenEndsWith("Dai la prima data:  "), "the first prompt");
    await this.evaluate(`(() => {
      for (const line of ${JSON.stringify(lines)}) {
        document.getElementById("typing").value = line;
        document.getElementById("line").requestSubmit();
      }
    })()`);
    await this.waitFor(screenEndsWith("Premere un tasto per continuare . . . "), "the pause");
    await this.evaluate(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "x" }))`);
    await this.waitFor(`!document.getElementById("restart").hidden`, "the end");
  }

  // What went wrong: each request that `allowed` refuses, each console error
  // or warning and each policy violation, but for the texts in `expected`.
  problems(allowed, expected = []) {
    return [
      ...this.requests.filter((url) => !allowed(url)).map((url) => `request for ${url}`),
      ...this.messages
        .filter((message) => ["error", "warning"].includes(message.level) || message.source === "security")
        .filter((message) => !expected.includes(message.text.trim()))
        .map((message) => `${message.source} ${message.level}: ${message.text}`),
    ];
  }

  close() {
    this.#socket.close();
    this.#stop();
  }
}
