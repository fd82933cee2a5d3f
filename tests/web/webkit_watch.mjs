// What WebDriver classic cannot tell of WebKit, from WebKitGTK's own remote
// inspector: a MiniBrowser started directly in private browsing, with
// WEBKIT_INSPECTOR_HTTP_SERVER, whose page the test reaches over the
// inspector's WebSocket. (Under WebKitWebDriver, which drives the browser
// through the same inspector, no session starts with that variable set: so
// this is a second browser, for watching, beside the driven one.) Each page
// the tab shows (a navigation may swap its process, and so its target) is
// watched from its first byte: the inspector holds every new target paused
// until its console and its requests are watched, and the one page that was
// already there when the watch began is loaded again before the test gets
// it. Watched: every console message, among them the policy's violations
// (source "security") and failed loads (source "network"), and every
// request. Every inspector call has its own deadline and fails at once when
// its page goes away, and the MiniBrowser ends with the watch, however the
// test ends. It needs an X display.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import WebSocket from "ws";

import { freePort, miniBrowser } from "./webkit.mjs";

// Generous: the machine may be busy, and only a broken browser reaches them.
const startTimeout = 60_000;
const callTimeout = 60_000;
const endTimeout = 10_000;

// A call that failed because its page went away (a navigation that swapped
// the page's process, or a page that crashed): a wait for the page may try
// again on the page that took its place.
class PageGone extends Error {}
// An error in the page's own JavaScript, as the inspector reports it.
class InPage extends Error {}

// Browsers still running, ended should the test's process end first.
const running = new Set();
process.on("exit", () => {
  for (const browser of running) {
    browser.end("SIGKILL");
  }
});

// A MiniBrowser of this process's own, in a process group of its own, with
// the helper processes it starts.
class Browser {
  #child;
  exited;

  constructor(binary, args, env) {
    this.#child = spawn(binary, args, { env, stdio: "ignore", detached: true });
    this.exited = new Promise((resolve) => {
      this.#child.once("exit", (code, signal) => resolve(signal ?? `status ${code}`));
      this.#child.once("error", (error) => resolve(`not started: ${error.message}`));
    });
    // Nor does it hold the test's process open: whatever the test leaves
    // running ends when that process does.
    this.#child.unref();
    running.add(this);
    this.exited.then(() => running.delete(this));
  }

  get alive() {
    return this.#child.pid !== undefined && this.#child.exitCode === null && this.#child.signalCode === null;
  }

  // Its group signalled only while its leader has not been waited for: the
  // group's id is then surely this browser's, never one taken by another.
  end(signal = "SIGTERM") {
    if (this.alive) {
      try {
        process.kill(-this.#child.pid, signal);
      } catch {
        // Already gone.
      }
    }
  }

  // Ended, whatever it was doing: asked first, then killed.
  async stop() {
    this.end("SIGTERM");
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve(true), endTimeout)));
    if (await Promise.race([this.exited.then(() => false), late])) {
      this.end("SIGKILL");
      await this.exited;
    }
    clearTimeout(timer);
  }
}

// A MiniBrowser showing `url` (a page from disk: the inspector may not
// navigate a tab to one, but it may reload it), watched.
export async function watchWebKit(url = "about:blank") {
  const binary = miniBrowser.find((path) => existsSync(path));
  if (binary === undefined) {
    throw new Error("no MiniBrowser (Debian package libwebkit2gtk-4.1-0)");
  }
  const port = await freePort();
  const browser = new Browser(binary, ["--private", url], {
    ...process.env,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
  });
  let watched;
  try {
    const deadline = Date.now() + startTimeout;
    let socketPath;
    while (socketPath === undefined) {
      if (Date.now() > deadline || !browser.alive) {
        throw new Error(`the MiniBrowser's inspector did not list its page on port ${port} within ${startTimeout / 1000} s` +
          (browser.alive ? "" : ` (the MiniBrowser ended: ${await browser.exited})`));
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
      const list = await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(5_000) })
        .then((response) => response.text(), () => "");
      socketPath = /\/socket\/[^'"]+/.exec(list)?.[0];
    }
    const socket = new WebSocket(`ws://127.0.0.1:${port}${socketPath}`, { handshakeTimeout: startTimeout });
    watched = new Watched(socket, browser);
    await new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
      socket.once("close", () => reject(new Error("the inspector closed its socket before it opened")));
    });
    await watched.start(url !== "about:blank");
    return watched;
  } catch (error) {
    await (watched?.close() ?? browser.stop());
    throw error;
  }
}

class Watched {
  messages = []; // every console message of every page, as the inspector gives it
  requests = []; // the address of every request of every page
  #socket;
  #browser;
  #current = null; // the target of the page the tab shows
  #lost = null; // why the tab shows no page
  #currentKnown;
  #knowCurrent;
  #unwatched = []; // targets whose watch failed: the watch is not whole
  #fault = null; // what broke the watch as a whole: every call fails with it
  #closed = null;
  #nextId = 1;
  #pending = new Map(); // id -> the call waiting for its answer

  constructor(socket, browser) {
    this.#socket = socket;
    this.#browser = browser;
    this.#currentKnown = new Promise((resolve) => (this.#knowCurrent = resolve));
    socket.on("message", (data) => this.#received(JSON.parse(data)));
    socket.on("error", (error) => this.#broken(`the inspector's socket failed: ${error.message}`));
    socket.on("close", () => this.#broken("the inspector closed its socket"));
    browser.exited.then((how) => this.#broken(`the MiniBrowser ended (${how})`));
  }

  // Every new target held until it is watched; the page already shown,
  // watched from now on and, if it is not a blank tab, shown again.
  async start(reload) {
    await this.#call(null, "Target.setPauseOnStart", { pauseOnStart: true });
    await this.#waitForCurrent();
    if (reload) {
      await this.reload();
    }
  }

  #received(message) {
    if (message.method === "Target.targetCreated") {
      this.#targetCreated(message.params.targetInfo);
    } else if (message.method === "Target.didCommitProvisionalTarget") {
      this.#current = message.params.newTargetId;
    } else if (message.method === "Target.targetDestroyed") {
      // A page that a navigation replaced is destroyed once its successor is
      // committed; the page shown, when it crashed or its tab closed.
      const { targetId } = message.params;
      const shown = this.#current === targetId;
      if (shown) {
        this.#current = null;
        this.#lost = `the page went away (target ${targetId}): its process ended or its tab closed`;
      }
      for (const [id, call] of this.#pending) {
        if (call.target === targetId) {
          const why = `inspector: ${shown ? this.#lost : "the page was replaced"} during ${call.method}`;
          this.#settle(id, { error: shown ? new Error(why) : new PageGone(why) });
        }
      }
    } else if (message.method === "Target.dispatchMessageFromTarget") {
      this.#fromTarget(message.params.targetId, JSON.parse(message.params.message));
    } else if (message.id !== undefined) {
      // The answer to a call of the inspector's own, or the word that a
      // message could not reach its target (which otherwise answers itself).
      const call = this.#pending.get(message.id);
      if (call !== undefined && call.target !== null && call.target !== this.#current && message.error !== undefined) {
        this.#settle(message.id, { error: new PageGone(`inspector: the page was replaced before ${call.method}`) });
      } else if (call !== undefined && (call.target === null || message.error !== undefined)) {
        this.#settle(message.id, message);
      }
    }
  }

  async #targetCreated({ targetId, type, isProvisional, isPaused }) {
    if (type === "page" && !isProvisional && this.#current === null) {
      this.#current = targetId;
      this.#lost = null;
    }
    try {
      await Promise.all([this.#call(targetId, "Console.enable"), this.#call(targetId, "Network.enable")]);
    } catch (error) {
      this.#unwatched.push(`${type} ${targetId} not watched: ${error.message}`);
    }
    if (isPaused) {
      await this.#call(null, "Target.resume", { targetId }).catch((error) => {
        this.#unwatched.push(`${type} ${targetId} not resumed: ${error.message}`);
      });
    }
    if (this.#current === targetId) {
      this.#knowCurrent();
    }
  }

  #fromTarget(targetId, message) {
    if (message.id !== undefined) {
      if (this.#pending.get(message.id)?.target === targetId) {
        this.#settle(message.id, message);
      }
    } else if (message.method === "Console.messageAdded") {
      this.messages.push(message.params.message);
    } else if (message.method === "Network.requestWillBeSent") {
      this.requests.push(message.params.request.url);
    }
  }

  #settle(id, message) {
    const call = this.#pending.get(id);
    this.#pending.delete(id);
    clearTimeout(call.timer);
    if (message.error instanceof Error) {
      call.reject(message.error);
    } else if (message.error !== undefined) {
      call.reject(new Error(`inspector: ${call.method}: ${JSON.stringify(message.error)}`));
    } else {
      call.resolve(message.result);
    }
  }

  #broken(why) {
    this.#fault ??= new Error(`inspector: ${why}`);
    for (const id of this.#pending.keys()) {
      this.#settle(id, { error: this.#fault });
    }
  }

  // One call, to a target or (null) to the inspector itself, under one id:
  // the id of the message to the target, and of the inspector's message
  // that carries it, whose answer tells only if it did not arrive.
  #call(target, method, params = {}) {
    if (this.#fault !== null) {
      return Promise.reject(this.#fault);
    }
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#settle(id, { error: new Error(`inspector: no answer to ${method} within ${callTimeout / 1000} s`) });
      }, callTimeout);
      this.#pending.set(id, { target, method, resolve, reject, timer });
      const message = target === null
        ? { id, method, params }
        : { id, method: "Target.sendMessageToTarget", params: { targetId: target, message: JSON.stringify({ id, method, params }) } };
      this.#socket.send(JSON.stringify(message), (error) => {
        if (error && this.#pending.has(id)) {
          this.#settle(id, { error });
        }
      });
    });
  }

  async #waitForCurrent() {
    let timer;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`inspector: no page watched within ${callTimeout / 1000} s`)), callTimeout);
    });
    try {
      await Promise.race([this.#currentKnown, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  // A command to the page the tab shows now.
  send(method, params = {}) {
    if (this.#current === null) {
      return Promise.reject(this.#fault ?? new Error(`inspector: ${this.#lost ?? "no page yet"}: ${method} not sent`));
    }
    return this.#call(this.#current, method, params);
  }

  // A navigation, done once the tab shows a new document, loaded (not the
  // one it showed when the navigation was asked for, which may go on
  // running a while, or the previous document of a process left behind).
  async #navigate(method, params) {
    await this.#waitForCurrent();
    const stamp = JSON.stringify(`${Date.now()} ${Math.random()}`);
    await this.evaluate(`window.watchedDocument = ${stamp}`);
    await this.send(method, params);
    await this.waitFor(`window.watchedDocument !== ${stamp} && document.readyState === "complete"`,
      `the page ${method === "Page.reload" ? "loaded again" : `at ${params.url}`}`);
  }

  goto(url) {
    return this.#navigate("Page.navigate", { url });
  }

  // The page shown again, watched from its first byte this time.
  reload() {
    return this.#navigate("Page.reload", { ignoreCache: true });
  }

  // The value of an expression in the page (not a promise: this WebKit's
  // inspector does not wait for one).
  async evaluate(expression) {
    const { result, wasThrown } = await this.send("Runtime.evaluate", { expression, returnByValue: true });
    if (wasThrown) {
      throw new InPage(`in the page: ${result.description}`);
    }
    return result.value;
  }

  // Until an expression holds in the page. A page that throws, or that a
  // navigation replaced during the call, counts as not yet; anything else
  // that fails a call fails the wait.
  async waitFor(expression, what, timeout = 60_000) {
    const deadline = Date.now() + timeout;
    let last = "";
    for (;;) {
      const value = await this.evaluate(expression).catch((error) => {
        if (!(error instanceof InPage || error instanceof PageGone)) {
          throw error;
        }
        last = ` (last: ${error.message})`;
        return false;
      });
      if (value) {
        return value;
      }
      if (Date.now() > deadline) {
        throw new Error(`waited ${timeout / 1000} s for ${what}${last}`);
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

  // What went wrong: a page that could not be watched, each request that
  // `allowed` refuses, each console error or warning and each policy
  // violation, but for the texts in `expected`.
  problems(allowed, expected = []) {
    return [
      ...this.#unwatched,
      ...this.requests.filter((url) => !allowed(url)).map((url) => `request for ${url}`),
      ...this.messages
        .filter((message) => ["error", "warning"].includes(message.level) || message.source === "security")
        .filter((message) => !expected.includes(message.text.trim()))
        .map((message) => `${message.source} ${message.level}: ${message.text}`),
    ];
  }

  // The watch over and the MiniBrowser ended; done once it has. (The tests
  // may leave it to end while they check what was seen: it never fails.)
  close() {
    this.#closed ??= (async () => {
      this.#broken("the watch was closed");
      this.#socket.terminate();
      await this.#browser.stop();
    })();
    return this.#closed;
  }
}
