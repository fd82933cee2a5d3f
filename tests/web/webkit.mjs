// WebKit, as every browser on an iPhone or an iPad and Safari on a Mac run it:
// Debian's WebKitGTK MiniBrowser, driven over W3C WebDriver (classic) by
// WebKitWebDriver, through selenium-webdriver. It speaks no DevTools protocol
// and no BiDi, so this gives the tests the few parts of puppeteer's Browser
// and Page that they use, on top of WebDriver:
// - each browser context is a WebDriver session of its own: a MiniBrowser
//   with a fresh, ephemeral profile; each page a window of its own in it
//   (WebDriver's new window: a background tab would get neither the
//   pointer nor its frames), closed by `close`;
// - keys go where the focus is (WebDriver's key actions); the mouse clicks
//   at a point of the viewport;
// - WebDriver tells nothing of requests or of the console: `on` refuses
//   every event, so that no test believes it watches them here; and
//   `evaluateOnNewDocument` scripts run as soon as a navigation has ended
//   (after the load event), not before the page's own script.
// Any other call of puppeteer's is not here at all, and fails as such.
// It needs an X display: the tests run under `xvfb-run -a`.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:net";
import { Builder, Capabilities, Key, Origin } from "selenium-webdriver";

export const miniBrowser = ["x86_64-linux-gnu", "aarch64-linux-gnu", "i386-linux-gnu", "arm-linux-gnueabihf"]
  .map((triplet) => `/usr/lib/${triplet}/webkit2gtk-4.1/MiniBrowser`);

export const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

// Puppeteer's names for the keys the tests press, as WebDriver's.
// (WebDriver has no CapsLock, AltGraph, NumLock or Fn, and WebKitGTK gives
// the page its Meta as an Alt.)
const keys = { Enter: Key.ENTER, Shift: Key.SHIFT, Control: Key.CONTROL, Alt: Key.ALT };

class WebKitPage {
  #session;
  #window;
  #timeout = 30_000;
  #onNewDocument = [];

  constructor(session, window) {
    this.#session = session;
    this.#window = window;
    this.keyboard = {
      type: (text) => this.#keys([...text]),
      press: (key) => this.#keys([keys[key] ?? key]),
      // Text put in without a key, as a paste does. (WebKit's own editing
      // command, execCommand("insertText"), wraps a tab in a styled span
      // inside the field, which the page's policy refuses and reports.)
      sendCharacter: (text) =>
        this.evaluate((t) => {
          const field = document.activeElement;
          field.setRangeText(t, field.selectionStart, field.selectionEnd, "end");
          field.dispatchEvent(new InputEvent("input", { inputType: "insertFromPaste", data: t, bubbles: true }));
        }, text),
    };
    this.mouse = {
      click: (x, y) =>
        this.#in((driver) =>
          driver.actions().move({ x: Math.round(x), y: Math.round(y), origin: Origin.VIEWPORT }).click().perform()),
    };
  }

  // WebDriver's commands go to the session's current window: this page's,
  // made current for each.
  #in(command) {
    return this.#session.run(this.#window, command);
  }

  #keys(sequence) {
    return this.#in((driver) => {
      let actions = driver.actions();
      for (const key of sequence) {
        actions = actions.keyDown(key).keyUp(key);
      }
      return actions.perform();
    });
  }

  setDefaultTimeout(milliseconds) {
    this.#timeout = milliseconds;
  }

  on(event) {
    throw new Error(`WebDriver classic reports no "${event}" events: a test cannot watch for them in WebKit`);
  }

  async evaluateOnNewDocument(script) {
    this.#onNewDocument.push(script);
  }

  async #navigated() {
    for (const script of this.#onNewDocument) {
      await this.evaluate(script);
    }
  }

  async goto(url) {
    await this.#in((driver) => driver.get(url));
    await this.#navigated();
  }

  async reload() {
    await this.#in((driver) => driver.navigate().refresh());
    await this.#navigated();
  }

  // The function (or its source) and its arguments, run in the page; a
  // promise it returns is waited for.
  async evaluate(fn, ...args) {
    const outcome = await this.#in((driver) => driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => (${fn.toString()})(...arguments[0]))
         .then((value) => done({ value }), (error) => done({ error: String(error && error.stack || error) }));`,
      args,
    ));
    if (outcome.error !== undefined) {
      throw new Error(`in the page: ${outcome.error}`);
    }
    return outcome.value;
  }

  async waitForFunction(fn, options = {}, ...args) {
    const deadline = Date.now() + (options.timeout ?? this.#timeout);
    const polling = typeof options.polling === "number" ? options.polling : 50;
    for (;;) {
      const value = await this.evaluate(fn, ...args);
      if (value) {
        return value;
      }
      if (Date.now() > deadline) {
        throw new Error(`Waiting failed: ${options.timeout ?? this.#timeout}ms exceeded for ${fn}`);
      }
      await new Promise((resolve) => setTimeout(resolve, polling));
    }
  }

  $eval(selector, fn, ...args) {
    return this.evaluate(`(selector, ...rest) => (${fn})(document.querySelector(selector), ...rest)`, selector, ...args);
  }

  async click(selector) {
    const { x, y } = await this.evaluate((s) => {
      const box = document.querySelector(s).getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    }, selector);
    await this.mouse.click(x, y);
  }

  // The window closed: its page unloaded, its workers' client gone.
  close() {
    return this.#session.closeWindow(this.#window);
  }

  setOfflineMode() {
    throw new Error("WebDriver classic has no offline mode");
  }
}

class WebKitContext {
  #driver;
  #process;
  #home; // the session's first window, never a page's: the session lives while it does
  #current;
  #windows = new Set();
  #queue = Promise.resolve();

  static async start() {
    const binary = miniBrowser.find((path) => existsSync(path));
    if (binary === undefined) {
      throw new Error("no MiniBrowser (Debian package libwebkit2gtk-4.1-0)");
    }
    const port = await freePort();
    const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
    const capabilities = new Capabilities({
      browserName: "MiniBrowser",
      "webkitgtk:browserOptions": { binary, args: ["--automation"] },
    });
    let driver;
    for (let tries = 0; ; ++tries) {
      try {
        driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build();
        break;
      } catch (error) {
        // The driver may not listen yet.
        if (tries >= 50 || driverProcess.exitCode !== null) {
          driverProcess.kill();
          throw error;
        }
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    }
    const context = new WebKitContext();
    context.#driver = driver;
    context.#process = driverProcess;
    try {
      await driver.manage().setTimeouts({ script: 180_000 });
      context.#home = context.#current = await driver.getWindowHandle();
    } catch (error) {
      await context.close();
      throw error;
    }
    return context;
  }

  // One command at a time in the session, each in its page's window (which
  // a command of another page may have left).
  run(window, command) {
    const outcome = this.#queue.then(async () => {
      if (!this.#windows.has(window)) {
        throw new Error("WebKit: this page was closed");
      }
      if (this.#current !== window) {
        await this.#driver.switchTo().window(window);
        this.#current = window;
      }
      return command(this.#driver);
    });
    this.#queue = outcome.catch(() => {});
    return outcome;
  }

  // A new window, as puppeteer's newPage opens, shown at about:blank.
  async newPage() {
    const outcome = this.#queue.then(async () => {
      await this.#driver.switchTo().newWindow("window");
      const window = await this.#driver.getWindowHandle();
      if (window === this.#home || this.#windows.has(window)) {
        throw new Error("WebKit: the driver opened no new window for the page");
      }
      this.#current = window;
      this.#windows.add(window);
      return new WebKitPage(this, window);
    });
    this.#queue = outcome.catch(() => {});
    return outcome;
  }

  closeWindow(window) {
    const outcome = this.run(window, async (driver) => {
      await driver.close();
      this.#windows.delete(window);
      const left = await driver.getAllWindowHandles();
      if (left.includes(window)) {
        throw new Error("WebKit: the page's window is still open after closing it");
      }
      await driver.switchTo().window(this.#home);
      this.#current = this.#home;
    });
    this.#queue = outcome.catch(() => {});
    return outcome;
  }

  async close() {
    try {
      await this.#driver.quit();
    } finally {
      this.#process.kill();
    }
  }
}

// One session at a time stands for the browser's own context; each other
// context is a session of its own.
export async function launchWebKit() {
  const own = await WebKitContext.start();
  const others = [];
  return {
    defaultBrowserContext: () => own,
    newPage: () => own.newPage(),
    async createBrowserContext() {
      const context = await WebKitContext.start();
      others.push(context);
      return context;
    },
    async close() {
      await Promise.allSettled([own, ...others].map((context) => context.close()));
    },
  };
}
