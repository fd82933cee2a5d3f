// The page in a real browser, opened from disk as a person opens it, against
// the native program given the same input:
//   node tests/web/page_test.mjs chromium|firefox|webkit PAGE.html PROGRAM
// Each screen, less the person's own typing, must be what PROGRAM writes on
// its output and then its error output, followed by the pause's prompt.
// Every page is watched throughout: not one request may leave it, and it
// may raise no Content-Security-Policy violation and no console error.
// WebDriver classic tells nothing of requests or of the console in WebKit:
// there the page itself lists what it loaded, the violations and the
// uncaught errors it saw after its load, and the page served with its policy
// as a report-only header has the browser report every violation from its
// first byte; a request refused without a violation, or a console message,
// goes unseen.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, test } from "node:test";
import { pathToFileURL } from "node:url";
import { KnownDevices } from "puppeteer-core";

import { launch } from "./browsers.mjs";
import { watchWebKit } from "./webkit_watch.mjs";
import { plantViolation, plantedViolation, reportOnlyHeader, takeReport, until } from "./policy_reports.mjs";

const [browserName, pagePath, program] = process.argv.slice(2);
if (program === undefined) {
  console.error("usage: node page_test.mjs chromium|firefox|webkit PAGE.html PROGRAM");
  process.exit(2);
}
const pageUrl = pathToFileURL(pagePath).href;
const pausePrompt = "Premere un tasto per continuare . . . ";
// What went wrong in the pages of the test that runs, and in all the tests
// that ran: each test fails on its own pages' problems, whatever stopped
// it, and the last test on every test's.
let problems = [];
const everyProblem = [];
const openPages = new Set();
let browser;
// Copies of the page made for a test, each with a module of its own.
const copies = mkdtempSync(join(tmpdir(), "page_test-"));

before(async () => {
  browser = await launch(browserName);
});
afterEach(async () => {
  for (const page of openPages) {
    await closePage(page);
  }
  const found = problems;
  problems = [];
  everyProblem.push(...found);
  assert.deepEqual(found, [], "the test's pages raised problems");
});
after(async () => {
  await browser?.close();
  rmSync(copies, { recursive: true, force: true });
});

function native(lines) {
  const run = spawnSync(program, [], { input: lines.map((line) => line + "\n").join(""), encoding: "utf8" });
  assert.equal(run.error, undefined);
  return { out: run.stdout, err: run.stderr, status: run.status };
}

// What the browser tells of a page: requests, and the console.
function watchEvents(page, url) {
  page.on("request", (request) => {
    if (request.url() !== url) {
      problems.push(`request for ${request.url()}`);
    }
  });
  page.on("requestfailed", (request) => problems.push(`failed request for ${request.url()}`));
  page.on("console", (message) => {
    if (message.type() === "error") {
      problems.push(`console error: ${message.text()}`);
    }
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
}

// A new tab that reports whatever leaves it or goes wrong in it; `before`
// runs in it ahead of the page's own script (not in WebKit, whose driver
// runs a test's scripts only once the page has loaded).
async function openPage({ before = null, javaScript = true, url = pageUrl } = {}) {
  const page = await browser.newPage();
  openPages.add(page);
  page.setDefaultTimeout(60_000);
  if (browserName !== "webkit") {
    watchEvents(page, url);
  }
  if (before !== null) {
    if (browserName === "webkit") {
      throw new Error("WebKit's driver runs no script before the page's own");
    }
    await page.evaluateOnNewDocument(before);
  }
  if (!javaScript) {
    await page.setJavaScriptEnabled(false);
  }
  await page.evaluateOnNewDocument(() => {
    window.violations = [];
    document.addEventListener("securitypolicyviolation", (event) =>
      window.violations.push(`${event.violatedDirective} blocked ${event.blockedURI}`),
    );
    // Uncaught errors, where the browser tells the tests of none (WebKit).
    window.errors = [];
    window.addEventListener("error", (event) => window.errors.push(String(event.message)));
    window.addEventListener("unhandledrejection", (event) => window.errors.push(String(event.reason)));
    // The screen split as the tests need it: all the program wrote, its
    // error output alone, and the lines the person sent.
    window.splitScreen = () => {
      const parts = { shown: "", error: "", typed: "" };
      for (const span of document.getElementById("screen").querySelectorAll("[class]")) {
        if (span.className === "typed") {
          parts.typed += span.textContent;
        } else {
          parts.shown += span.textContent;
          parts.error += span.className === "error" ? span.textContent : "";
        }
      }
      return parts;
    };
  });
  await page.goto(url);
  return page;
}

// What the page shows, and what it loaded, before the tab goes. (A page
// with its scripts off lists nothing: the browser's events still tell.)
async function closePage(page) {
  openPages.delete(page);
  try {
    const seen = await page.evaluate(() => ({
      violations: window.violations || [],
      errors: window.errors || [],
      resources: performance.getEntriesByType("resource").map((entry) => entry.name),
    }));
    problems.push(...seen.violations.map((violation) => `CSP violation: ${violation}`));
    problems.push(...seen.errors.map((error) => `uncaught error: ${error}`));
    problems.push(...seen.resources.map((resource) => `resource loaded: ${resource}`));
  } finally {
    await page.close();
  }
}

const readScreen = (page) => page.evaluate(() => window.splitScreen());

const waitForText = (page, text) =>
  page.waitForFunction((t) => document.getElementById("screen").textContent.endsWith(t), {}, text);
const waitForPause = (page) => waitForText(page, pausePrompt);
const waitForEnd = (page) => page.waitForFunction(() => !document.getElementById("restart").hidden);
const isPaused = (page) =>
  page.evaluate(
    (prompt) =>
      document.getElementById("restart").hidden &&
      document.getElementById("ended").textContent === "" &&
      document.getElementById("screen").textContent.endsWith(prompt),
    pausePrompt,
  );

function expectSameAsNative(screen, lines, expected) {
  assert.equal(screen.shown, expected.out + expected.err + pausePrompt);
  assert.equal(screen.error, expected.err, "the error output has its own look");
  assert.equal(screen.typed, lines.map((line) => line + "\n").join(""));
}

async function expectEnded(page, status) {
  const ended = await page.$eval("#ended", (element) => element.textContent);
  assert.equal(ended.includes("errore"), status !== 0, ended);
  assert.match(ended, /^Il programma è terminato/);
}

// Each line typed key by key and sent with Enter, once the first prompt is
// there.
async function typeDialogue(page, lines, { paste = false } = {}) {
  await waitForText(page, "Dai la prima data:  ");
  for (const line of lines) {
    if (paste) {
      // Text put in as it stands, tabs too, as a paste does.
      for (const character of line) {
        await page.keyboard.sendCharacter(character);
      }
    } else {
      await page.keyboard.type(line);
    }
    await page.keyboard.press("Enter");
  }
  await waitForPause(page);
}

const dialogues = [
  ["one date per line", ["1 1 1970", "1 3 1970"]],
  ["all six numbers on one line", ["1 1 1970 1 3 1970"]],
  ["a second date before the first", ["1 3 1970", "1 1 1970"]],
  ["equal dates", ["15 6 2026", "15 6 2026"]],
  ["a day of 200", ["200 1 1970", "1 1 1970"]],
  ["month 13", ["1 13 1970", "1 1 1971"]],
  ["slashes between the parts", ["15/03/1970"]],
  ["a number out of range", ["1 1 99999999999"]],
  ["blanks around and between", ["   1     1  1970   ", "", "  1 3 1970"]],
];

for (const [name, lines] of dialogues) {
  test(`dialogue: ${name}`, async () => {
    const page = await openPage();
    await typeDialogue(page, lines);
    const expected = native(lines);
    expectSameAsNative(await readScreen(page), lines, expected);
    await page.keyboard.press("x");
    await waitForEnd(page);
    await expectEnded(page, expected.status);
    await closePage(page);
  });
}

// Lines can reach the page before the program asks for them only within
// one task of the browser's (a paste of two lines, a phone sending two): the
// program runs again as soon as the task ends. Where a script can run
// before the page's (not in WebKit), the program's own writes are watched,
// at the module's door: its second prompt must come after both lines.
function countLinesAtEachWrite() {
  window.writes = [];
  let submitted = 0;
  window.addEventListener("submit", () => ++submitted, true);
  const instantiate = WebAssembly.instantiate;
  WebAssembly.instantiate = (bytes, imports) => {
    let memory = null;
    const write = imports.page.write;
    imports.page.write = (screen, text, size) => {
      window.writes.push({ submitted, text: new TextDecoder().decode(new Uint8Array(memory.buffer, text, size)) });
      return write(screen, text, size);
    };
    return instantiate.call(WebAssembly, bytes, imports).then((compiled) => {
      memory = compiled.instance.exports.memory;
      return compiled;
    });
  };
}

test(`dialogue: lines sent before the program asks are kept for it${browserName === "webkit" ? " (WebKit: when the program asked is not watched)" : ""}`, async () => {
  const page = await openPage({ before: browserName === "webkit" ? null : countLinesAtEachWrite });
  await waitForText(page, "Dai la prima data:  ");
  const lines = ["1 1 1970", "1 3 1970"];
  await page.evaluate((lines) => {
    for (const line of lines) {
      document.getElementById("typing").value = line;
      document.getElementById("line").requestSubmit();
    }
  }, lines);
  await waitForPause(page);
  const screen = await readScreen(page);
  assert.equal(screen.shown, native(lines).out + pausePrompt);
  assert.equal(screen.typed, "1 1 1970\n1 3 1970\n");
  if (browserName !== "webkit") {
    const writes = await page.evaluate(() => window.writes);
    const secondPrompt = writes.find((write) => write.text.includes("Dai la seconda data:"));
    assert.equal(secondPrompt?.submitted, 2, `the program asked for the second date once ${secondPrompt?.submitted} lines were sent`);
  }
  await closePage(page);
});

// The oldest browsers on the list take only a boolean (Safari before 14
// reads an options object as true: the field at the top of the window);
// here an object throws, where a script can run before the page's.
function scrollIntoViewTakesABooleanOnly() {
  const scrollIntoView = Element.prototype.scrollIntoView;
  window.scrolledIntoView = 0;
  Element.prototype.scrollIntoView = function (alignToTop) {
    if (typeof alignToTop === "object") {
      throw new TypeError("scrollIntoView takes a boolean in the oldest browsers");
    }
    ++window.scrolledIntoView;
    return scrollIntoView.call(this, alignToTop);
  };
}

test("the field stays in sight as the screen grows, and a click on the console gives it back the focus", async () => {
  const page = await openPage({ before: browserName === "webkit" ? null : scrollIntoViewTakesABooleanOnly });
  await waitForText(page, "Dai la prima data:  ");
  // Empty lines: the program goes on waiting for the date, and the screen
  // grows past the window.
  for (let line = 0; line < 60; ++line) {
    await page.keyboard.press("Enter");
  }
  await page.waitForFunction(() => document.getElementById("screen").textContent.split("\n").length > 60);
  const inSight = () =>
    page.waitForFunction(
      () => {
        const box = document.getElementById("typing").getBoundingClientRect();
        // (A pixel's rounding is allowed: Firefox lays out in fractions.)
        return document.documentElement.scrollHeight > window.innerHeight && box.top >= 0 && box.bottom <= window.innerHeight + 1;
      },
      { timeout: 5_000 },
    );
  await inSight();
  await page.evaluate(() => document.activeElement.blur());
  // On the console's text, a line above the field, where a person's eye is.
  const { x, y } = await page.evaluate(() => {
    const console = document.querySelector(".console").getBoundingClientRect();
    const field = document.getElementById("typing").getBoundingClientRect();
    return { x: console.left + 20, y: field.top - 12 };
  });
  await page.mouse.click(x, y);
  assert.equal(await page.evaluate(() => document.activeElement.id), "typing", "the click gave the field the focus");
  await page.keyboard.type("1 1 1970 1 3 1970");
  await page.keyboard.press("Enter");
  await waitForPause(page);
  await inSight();
  await closePage(page);
});

test("dialogue: a pasted line with tabs", async () => {
  const page = await openPage();
  const lines = ["1\t1\t1970\t\t1  3\t1970"];
  await typeDialogue(page, lines, { paste: true });
  expectSameAsNative(await readScreen(page), lines, native(lines));
  await closePage(page);
});

test("the pause waits, ends at a key and at a click, and Ricomincia runs a new dialogue", async () => {
  const page = await openPage();
  await typeDialogue(page, ["1 1 1970", "1 3 1970"]);
  await new Promise((resolve) => setTimeout(resolve, 2000));
  assert.ok(await isPaused(page), "still paused 2 s after the prompt");
  await page.keyboard.press("a");
  await waitForEnd(page);
  await expectEnded(page, 0);
  assert.ok(await page.$eval("#restart", (button) => button === document.activeElement));

  await page.click("#restart");
  await waitForText(page, "Programma che effettua un confronto tra date.\nDai la prima data:  ");
  assert.ok(await page.$eval("#typing", (field) => field === document.activeElement), "the field has the focus");
  const lines = ["15/03/1970"];
  await typeDialogue(page, lines);
  expectSameAsNative(await readScreen(page), lines, native(lines));
  assert.ok(await isPaused(page));
  await page.mouse.click(5, 5);
  await waitForEnd(page);
  await expectEnded(page, 1);
  await closePage(page);
});

// The keys that type nothing alone, as the page knows them, each pressed
// where the browser's driver can press it: the DevTools protocol any key,
// WebDriver (classic or BiDi) only Shift, Control, Alt and Meta; and
// WebKitGTK's driver hands the page its Meta as an Alt. Last, the Windows
// key as Firefox before 118 names it, "OS", which no browser here sends any
// more: its key event is made in the page, in every browser.
const modifiers = ["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock", "NumLock", "Fn"];
const pressableModifiers = [
  ...{ chromium: modifiers, firefox: modifiers.slice(0, 4), webkit: modifiers.slice(0, 3) }[browserName],
  "OS",
];

async function pressAlone(page, key) {
  if (key === "OS") {
    await page.evaluate(() => {
      for (const type of ["keydown", "keyup"]) {
        document.activeElement.dispatchEvent(new KeyboardEvent(type, { key: "OS", code: "OSLeft", bubbles: true, cancelable: true }));
      }
    });
  } else if (browserName === "chromium" && key === "Fn") {
    // Puppeteer's keyboard has no Fn.
    const session = await page.createCDPSession();
    for (const type of ["rawKeyDown", "keyUp"]) {
      await session.send("Input.dispatchKeyEvent", { type, key, code: key, windowsVirtualKeyCode: 255 });
    }
    await session.detach();
  } else {
    await page.keyboard.press(key);
  }
}

test(`at the pause: a modifier alone (${pressableModifiers.join(", ")}) goes on waiting, text with no key ends it, then no field; Ricomincia starts clean`, async () => {
  const page = await openPage();
  await typeDialogue(page, ["1 1 1970", "1 3 1970"]);
  // As at a console: a modifier alone types nothing. Each must reach the
  // page, or its waiting would prove nothing.
  await page.evaluate(() => {
    window.keysSeen = [];
    document.addEventListener("keydown", (event) => window.keysSeen.push(event.key), true);
  });
  for (const key of pressableModifiers) {
    await pressAlone(page, key);
  }
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(await page.evaluate(() => window.keysSeen), pressableModifiers, "the keys the page saw");
  assert.ok(await isPaused(page), "a modifier alone ended the pause");
  // A phone keyboard that sends the text alone, with no key events.
  await page.evaluate(() => {
    const typing = document.getElementById("typing");
    typing.value = "a";
    typing.dispatchEvent(new InputEvent("input", { inputType: "insertText", data: "a", bubbles: true }));
  });
  await waitForEnd(page);
  await expectEnded(page, 0);
  const left = await page.evaluate(() => ({
    fields: [...document.querySelectorAll("input, textarea, [contenteditable]")].filter(
      (field) => field.getClientRects().length > 0,
    ).length,
    focus: document.activeElement.id,
  }));
  assert.deepEqual(left, { fields: 0, focus: "restart" }, "after the end no field is left to type into");

  await page.click("#restart");
  await waitForText(page, "Dai la prima data:  ");
  await new Promise((resolve) => setTimeout(resolve, 500));
  const fresh = await page.evaluate(() => ({
    unsupported: document.getElementById("unsupported") !== null,
    screen: document.getElementById("screen").textContent,
    field: document.getElementById("typing").value,
    focus: document.activeElement.id,
    ended: document.getElementById("ended").textContent,
  }));
  assert.deepEqual(fresh, {
    unsupported: false,
    screen: "Programma che effettua un confronto tra date.\nDai la prima data:  ",
    field: "",
    focus: "typing",
    ended: "",
  });
  await closePage(page);
});

// A phone's send key may submit the form with no key event at all.
test("at the pause, the form sent with no key event ends it, and no line is typed", async () => {
  const page = await openPage();
  const lines = ["1 1 1970", "1 3 1970"];
  await typeDialogue(page, lines);
  await page.evaluate(() => document.getElementById("line").requestSubmit());
  await page.waitForFunction(() => !document.getElementById("restart").hidden);
  await expectEnded(page, 0);
  const screen = await readScreen(page);
  assert.equal(screen.typed, "1 1 1970\n1 3 1970\n", "the lines typed");
  assert.equal(screen.shown, native(lines).out + pausePrompt + "\n");
  await closePage(page);
});

// Ricomincia has the focus as soon as the program ends, which is at once: a
// key that ends the pause and goes on to do its own work would press it.
test("at the pause, Enter ends it and presses nothing else: Ricomincia waits for its own key", async () => {
  const page = await openPage();
  const lines = ["1 1 1970", "1 3 1970"];
  await typeDialogue(page, lines);
  await page.keyboard.press("Enter");
  await waitForEnd(page);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal((await readScreen(page)).shown, native(lines).out + pausePrompt + "\n", "the screen of the dialogue that ended");
  assert.ok(await page.$eval("#restart", (button) => !button.hidden && button === document.activeElement));
  await closePage(page);
});

// What the oldest browsers on the list lack, each taken away in turn by a
// script run before the page's own, and then all at once: whole dialogues
// must still run, the pause end at a click and at a tap, Ricomincia start
// the next. WebKit's driver runs no script before the page's, so there
// these run in Chromium and Firefox only.
const olderBrowsers = [
  {
    lacks: "Uint8Array.fromBase64 (Safari before 18.2, Chrome before 140, Firefox before 133)",
    before: () => {
      delete Uint8Array.fromBase64;
      const atob = window.atob;
      window.atob = (text) => {
        window.fallbackTaken = true;
        return atob(text);
      };
    },
    taken: () => window.fallbackTaken === true && typeof Uint8Array.fromBase64 === "undefined",
  },
  {
    lacks: "compiling over 4 kB at once on the page's thread (Chromium before 114)",
    before: () => {
      const refuse = () => {
        throw new RangeError("WebAssembly.Compile is disallowed on the main thread, if the buffer size is larger than 4KB");
      };
      const { Module, instantiate } = WebAssembly;
      WebAssembly.Module = function (bytes) {
        return bytes.byteLength > 4096 ? refuse() : new Module(bytes);
      };
      WebAssembly.Instance = function () {
        return refuse();
      };
      // The page compiled off its thread: the way that browser allows.
      WebAssembly.instantiate = function (...args) {
        window.fallbackTaken = true;
        return instantiate.apply(WebAssembly, args);
      };
    },
    taken: () => window.fallbackTaken === true,
  },
  {
    lacks: "replaceChildren (Safari before 14)",
    before: () => {
      for (const kind of [Element, Document, DocumentFragment]) {
        delete kind.prototype.replaceChildren;
      }
    },
    // Ricomincia emptied the screen without it: the second dialogue's
    // screen begins with the banner.
    taken: () =>
      typeof document.body.replaceChildren === "undefined" &&
      document.getElementById("screen").firstElementChild.textContent.startsWith("Programma che effettua"),
  },
  {
    lacks: "pointer events (Safari before 13)",
    before: () => {
      delete window.PointerEvent;
      window.listenedOnDocument = [];
      const addEventListener = EventTarget.prototype.addEventListener;
      EventTarget.prototype.addEventListener = function (type, ...rest) {
        if (this === document) {
          window.listenedOnDocument.push(String(type));
        }
        if (!String(type).startsWith("pointer")) {
          addEventListener.call(this, type, ...rest);
        }
      };
    },
    // The page listens for the mouse's and the touch screen's own events.
    taken: () => ["mousedown", "touchstart"].every((type) => window.listenedOnDocument.includes(type)),
    touchAlone: true,
  },
];
const takenEach = olderBrowsers.map(({ taken }) => taken);
olderBrowsers.push({
  lacks: "all of these at once, and scrollIntoView's options",
  before: new Function(
    [...olderBrowsers.map(({ before }) => before), scrollIntoViewTakesABooleanOnly]
      .map((before) => `(${before})();`)
      .join("\n"),
  ),
  taken: new Function(
    `return [${takenEach.map((taken) => `(${taken})()`).join(", ")}, window.scrolledIntoView > 0].every(Boolean);`,
  ),
  touchAlone: true,
  // Lines enough for the screen to grow past the window, so that the
  // field is scrolled back into sight.
  emptyLines: 40,
});

// A tap where there are no pointer events, as iOS 12 sends it: touch events
// alone, with none of the mouse's that Chromium adds to a real tap.
function touchAloneAt(x, y) {
  const target = document.elementFromPoint(x, y);
  const touch = new Touch({ identifier: 1, target, clientX: x, clientY: y });
  for (const type of ["touchstart", "touchend"]) {
    target.dispatchEvent(
      new TouchEvent(type, { touches: type === "touchstart" ? [touch] : [], changedTouches: [touch], bubbles: true, cancelable: true }),
    );
  }
}

for (const { lacks, before, taken, touchAlone = false, emptyLines = 0 } of olderBrowsers) {
  test(`without ${lacks}: two dialogues, the pause ended by a click and by a tap, Ricomincia between`, {
    skip: browserName === "webkit" && "WebKit's driver runs no script before the page's own",
  }, async () => {
    const page = await openPage({ before });
    const first = [...Array(emptyLines).fill(""), "1 1 1970", "1 3 1970"];
    await typeDialogue(page, first);
    expectSameAsNative(await readScreen(page), first, native(first));
    await page.mouse.click(5, 5);
    await waitForEnd(page);
    await expectEnded(page, 0);
    await page.click("#restart");
    const second = ["15/03/1970"];
    await typeDialogue(page, second);
    expectSameAsNative(await readScreen(page), second, native(second));
    assert.ok(await page.evaluate(taken), "the page ran as a browser without it would");
    if (browserName === "chromium" && touchAlone) {
      await page.evaluate(touchAloneAt, 5, 5);
    } else if (browserName === "chromium") {
      await page.touchscreen.tap(5, 5);
    } else {
      // (Firefox on a desktop has no touch events.)
      await page.keyboard.press("x");
    }
    await waitForEnd(page);
    await expectEnded(page, 1);
    await closePage(page);
  });
}

// A module made for a test, in place of the program: the exports the page
// calls, `main` doing `mainCode` (its instructions, as bytes) in a new
// instance and returning 7 when run again in the same, and WASI's exit
// imported as function 0 when `exit` is set. Every section is under 128
// bytes, so that each size is one byte.
function testModule(mainCode, { exit = false } = {}) {
  const name = (text) => [text.length, ...Buffer.from(text)];
  const vector = (items) => [items.length, ...items.flat()];
  const section = (id, items) => [id, vector(items).length, ...vector(items)];
  const i32 = 0x7f;
  const types = [[0x60, 0, 0], [0x60, 2, i32, i32, 1, i32], [0x60, 0, 1, i32], [0x60, 1, i32, 0]];
  const first = exit ? 1 : 0;
  const body = (code) => [code.length + 2, 0, ...code, 0x0b];
  return Uint8Array.from([
    ...[0x00, 0x61, 0x73, 0x6d, 1, 0, 0, 0],
    ...section(1, types),
    ...(exit ? section(2, [[...name("wasi_snapshot_preview1"), ...name("proc_exit"), 0, 3]]) : []),
    ...section(3, [[0], [1], [2]]),
    ...section(5, [[0, 1]]),
    // Whether main has run: a mutable i32, 0 to begin with.
    ...section(6, [[i32, 1, 0x41, 0, 0x0b]]),
    ...section(7, [
      [...name("memory"), 2, 0],
      [...name("_initialize"), 0, first],
      [...name("main"), 0, first + 1],
      [...name("asyncify_get_state"), 0, first + 2],
    ]),
    // if (ran) return 7; ran = 1; then mainCode.
    ...section(10, [body([]), body([0x23, 0, 0x04, 0x40, 0x41, 7, 0x0f, 0x0b, 0x41, 1, 0x24, 0, ...mainCode]), body([0x41, 0])]),
  ]);
}

// The page with another module in its script, and its policy allowing that
// script: a file of its own, opened from disk as the page is.
function pageWithModule(fileName, bytes) {
  const html = readFileSync(pagePath, "utf8");
  const start = html.lastIndexOf("<script>") + "<script>".length;
  const script = html.slice(start, html.indexOf("</script>", start));
  const swapped = script.replace(/const moduleBase64 = "[^"]*";/, () => `const moduleBase64 = "${Buffer.from(bytes).toString("base64")}";`);
  const digest = (text) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;
  assert.ok(swapped !== script && html.includes(digest(script)), "the page's script holds its module, and its policy the script's digest");
  const path = join(copies, fileName);
  writeFileSync(path, html.replace(digest(script), digest(swapped)).replace(script, () => swapped));
  return pathToFileURL(path).href;
}

const stoppedSentence = /^Il programma si è fermato per un errore del browser \(.+\)\. Ricomincia per riprovare\.$/;
const notStartedSentence = /^Il browser non ha potuto avviare il programma \(.+\)\. Ricomincia per riprovare\.$/;

// What the page shows once it has failed: the sentence, Ricomincia to
// press, and no field left to type into.
async function expectFailed(page, sentence) {
  await waitForEnd(page);
  const shown = await page.evaluate(() => ({
    ended: document.getElementById("ended").textContent,
    field: document.getElementById("line").hidden,
    focus: document.activeElement.id,
  }));
  assert.match(shown.ended, sentence);
  assert.deepEqual({ field: shown.field, focus: shown.focus }, { field: true, focus: "restart" }, "Ricomincia is there to press");
}

// A failed program leaves its instance in a state nobody knows: Ricomincia
// runs a new one, which here fails the same way again (the test's modules
// end with status 7 when run again in the same instance, and a page that
// kept none would start no program at all).
async function expectFailsAgainAfterRicomincia(page, sentence) {
  const first = await page.$eval("#ended", (element) => element.textContent);
  await page.click("#restart");
  await page.waitForFunction(() => document.getElementById("restart").hidden === false && document.getElementById("ended").textContent !== "");
  await expectFailed(page, sentence);
  assert.equal(await page.$eval("#ended", (element) => element.textContent), first);
}

// Each with the words the browser or the page gives it.
const faults = [
  ["a trap", testModule([0x00]), /unreachable/i],
  ["a failed check of the C library's, which calls exit", testModule([0x41, 1, 0x10, 0, 0x00], { exit: true }), /\(Error: exit\(1\)\)/],
];
for (const [index, [fault, bytes, words]] of faults.entries()) {
  test(`${fault} in the program: an Italian sentence, the browser's words after it, and Ricomincia, which runs a new instance`, async () => {
    const page = await openPage({ url: pageWithModule(`fault-${index}.html`, bytes) });
    await expectFailed(page, stoppedSentence);
    assert.match(await page.$eval("#ended", (element) => element.textContent), words);
    await expectFailsAgainAfterRicomincia(page, stoppedSentence);
    await closePage(page);
  });
}

// Memory a browser cannot give is met in the page's own calls as the
// program runs (a RangeError from an allocation): here the write throws it,
// as it would, where a script can run before the page's.
test("out of memory as the program runs: an Italian sentence, the browser's words after it, and Ricomincia", {
  skip: browserName === "webkit" && "WebKit's driver runs no script before the page's own",
}, async () => {
  const page = await openPage({
    before: () => {
      const instantiate = WebAssembly.instantiate;
      WebAssembly.instantiate = (bytes, imports) => {
        imports.page.write = () => {
          throw new RangeError("Array buffer allocation failed");
        };
        return instantiate.call(WebAssembly, bytes, imports);
      };
    },
  });
  await expectFailed(page, stoppedSentence);
  assert.match(await page.$eval("#ended", (element) => element.textContent), /Array buffer allocation failed/);
  await expectFailsAgainAfterRicomincia(page, stoppedSentence);
  await closePage(page);
});

// A host may send a policy of its own, which the browser enforces beside
// the page's: one that allows the page's script but not WebAssembly.
test("served under a host's policy that refuses WebAssembly: an Italian sentence, the browser's words after it, and Ricomincia", async () => {
  const bytes = readFileSync(pagePath);
  const server = createServer((request, response) => {
    if (request.url === "/") {
      response.writeHead(200, {
        "Content-Type": "text/html; charset=utf-8",
        "Content-Security-Policy": "script-src 'unsafe-inline'",
      });
      response.end(bytes);
    } else {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  // The refusal is a violation and a console error by design: this page is
  // not watched for them.
  const page = await browser.newPage();
  try {
    page.setDefaultTimeout(60_000);
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await expectFailed(page, notStartedSentence);
    await expectFailsAgainAfterRicomincia(page, notStartedSentence);
  } finally {
    await page.close();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
});

const noWebAssembly = "Questo browser non può eseguire il programma perché non ha WebAssembly";
const noScript = "Questo browser non può eseguire il programma: servono JavaScript e WebAssembly";
const whatShows = (page) =>
  page.evaluate(() => ({
    sentence: document.getElementById("unsupported")?.textContent,
    console: document.querySelector(".console").hidden,
  }));

test("without WebAssembly (Lockdown Mode, Opera Mini): one sentence that names it, no console and no error", {
  skip: browserName === "webkit" && "WebKit's driver runs no script before the page's own",
}, async () => {
  const page = await openPage({
    before: () => {
      delete window.WebAssembly;
    },
  });
  await page.waitForFunction(() => document.readyState === "complete");
  const shown = await whatShows(page);
  assert.ok(shown.sentence.startsWith(noWebAssembly), shown.sentence);
  assert.equal(shown.console, true, "the console is hidden");
  await closePage(page);
});

// KaiOS 2.5 has no WebAssembly, and its engine (Firefox 48's) cannot parse
// the page's script at all: it shows this same sentence, the HTML's own.
test("with no script running at all (as in KaiOS 2.5, which cannot parse the script): the page's own sentence, no console", {
  skip: browserName !== "chromium" && "turning a page's scripts off is Chromium's",
}, async () => {
  const page = await openPage({ javaScript: false });
  const shown = await whatShows(page);
  assert.ok(shown.sentence.startsWith(noScript), shown.sentence);
  assert.equal(shown.console, true, "the console is hidden");
  await closePage(page);
});

// Random dialogues, each checked against the native program. The lines are
// sent through the field's form and the pause ended by a key event in the
// page itself, a dialogue at a time, then Ricomincia: what the keyboard does
// is checked above, the reading rules here.
function randomDialogues(count, seed) {
  let state = seed;
  const random = () => {
    // mulberry32
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (items) => items[Math.floor(random() * items.length)];
  const between = (low, high) => low + Math.floor(random() * (high - low + 1));
  const ranges = [[1, 31], [1, 12], [1900, 2100], [-200, 300], [-40000, 70000], [-2147483648, 2147483647]];
  // Each stops the reading where it stands, as the first text that is not a number.
  const junk = ["15/03", "/", "abc", "-", "+", "1.5", "99999999999", "-2147483649", "2147483648", "١٢", "é", "12abc", "--1", "0x10"];
  const separators = [" ", " ", " ", "  ", "\t", "\n", " \n", "\n\n", "\t \n "];
  const number = () => {
    const value = between(...pick(ranges));
    const digits = String(Math.abs(value)).padStart(random() < 0.1 ? 4 : 1, "0");
    return (value < 0 ? "-" : random() < 0.1 ? "+" : "") + digits;
  };
  return Array.from({ length: count }, () => {
    const tokens = Array.from({ length: 6 }, number);
    if (random() < 0.25) {
      tokens[between(0, 5)] = pick(junk);
    }
    const text = tokens.reduce((joined, token) => joined + pick(separators) + token, random() < 0.2 ? "  " : "");
    return text.split("\n");
  });
}

test("300 random dialogues give what the native program gives", async () => {
  const page = await openPage();
  await waitForText(page, "Dai la prima data:  ");
  for (const lines of randomDialogues(300, 1970)) {
    const screen = await page.evaluate(async (lines, pausePrompt) => {
      const screen = document.getElementById("screen");
      const restart = document.getElementById("restart");
      const until = (done) =>
        new Promise((resolve) => {
          const observer = new MutationObserver(() => done() && (observer.disconnect(), resolve()));
          observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
          if (done()) observer.disconnect(), resolve();
        });
      for (const line of lines) {
        document.getElementById("typing").value = line;
        document.getElementById("line").requestSubmit();
      }
      await until(() => screen.textContent.endsWith(pausePrompt));
      const parts = window.splitScreen();
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
      await until(() => !restart.hidden);
      parts.ended = document.getElementById("ended").textContent;
      restart.click();
      return parts;
    }, lines, pausePrompt);
    const expected = native(lines);
    expectSameAsNative(screen, lines, expected);
    assert.equal(screen.ended.includes("errore"), expected.status !== 0, JSON.stringify(lines));
  }
  await closePage(page);
});

test("a 360×640 touch screen: no sideways scrolling (nor at 320 px), text of 16 px, the field takes the typing", {
  skip: browserName !== "chromium" && "device emulation is Chromium's",
}, async () => {
  const phone = await openPage();
  await phone.emulate(KnownDevices["Galaxy S5"]);
  await phone.reload();
  await waitForText(phone, "Dai la prima data:  ");
  await phone.tap("#typing");
  const lines = ["15 3 1970 1 1 2026"];
  await typeDialogue(phone, lines);
  expectSameAsNative(await readScreen(phone), lines, native(lines));
  const layout = await phone.evaluate(() => ({
    width: window.innerWidth,
    scrollWidth: document.documentElement.scrollWidth,
    sizes: [...document.body.querySelectorAll("*")].map((element) => parseFloat(getComputedStyle(element).fontSize)),
  }));
  assert.equal(layout.width, 360);
  assert.ok(layout.scrollWidth <= layout.width, `the page is ${layout.scrollWidth} px wide`);
  assert.ok(layout.sizes.every((size) => size >= 16), `font sizes ${layout.sizes}`);
  // The narrowest phones still in use, with the longest line on the screen.
  await phone.setViewport({ width: 320, height: 568, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const narrowest = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(narrowest <= 320, `the page is ${narrowest} px wide on a 320 px screen`);
  await phone.touchscreen.tap(160, 300);
  await waitForEnd(phone);
  await expectEnded(phone, 0);
  await closePage(phone);
});

// The page's policy is in the page, so a violation before a test's listener
// is in place (WebKit's are put in after the load) would go unseen from disk:
// served over HTTP, with its policy again as a report-only header, the
// browser reports every one.
test("served with its own policy as a report-only header, a whole dialogue raises no report", async () => {
  const bytes = readFileSync(pagePath);
  let plantedReported = false;
  const server = createServer((request, response) => {
    const reported = takeReport(request, response, (report) => {
      const blocked = JSON.parse(report)["csp-report"]?.["blocked-uri"];
      if (blocked === `${origin}${plantedViolation}`) {
        plantedReported = true;
      } else if (blocked !== `${origin}/favicon.ico`) {
        // The browser's own look for /favicon.ico, which a page that names
        // no icon gets over HTTP (not from disk), is refused as an image too.
        problems.push(`CSP violation reported: ${report}`);
      }
    });
    if (reported) {
      return;
    }
    if (request.url === "/") {
      response.writeHead(200, {
        "Content-Type": "text/html; charset=utf-8",
        ...reportOnlyHeader(bytes.toString("utf8")),
      });
      response.end(bytes);
    } else {
      if (request.url !== "/favicon.ico") {
        problems.push(`request for ${request.url}`);
      }
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const page = await browser.newPage();
  try {
    try {
      page.setDefaultTimeout(60_000);
      await page.goto(`${origin}/`);
      const lines = ["1 1 1970", "1 3 1970"];
      await typeDialogue(page, lines);
      await page.keyboard.press("x");
      await waitForEnd(page);
    } finally {
      // Reports may come late: one more violation, planted before the tab
      // goes (whatever stopped the dialogue), and its report awaited, brings
      // in any still on their way.
      try {
        await plantViolation(page);
        await until(() => plantedReported, "the planted violation's report");
      } finally {
        await page.close();
      }
    }
  } finally {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }
});

// What WebKit's driver cannot watch, watched in a second WebKit through its
// own inspector: the page from its first byte, two dialogues (the second
// ending in an error) run through the page's form and key events.
test("in WebKit, watched through its inspector from the first byte: two dialogues make no request but the page, and raise no console error or warning, no policy violation and no failed load", {
  skip: browserName !== "webkit" && "Chromium's and Firefox's drivers watch every page throughout",
}, async () => {
  const watched = await watchWebKit(pageUrl);
  try {
    await watched.reload();
    for (const lines of [["1 1 1970", "1 3 1970"], ["15/03/1970"]]) {
      await watched.dialogue(lines);
      await watched.evaluate(`document.getElementById("restart").click()`);
    }
    await watched.waitFor(
      `document.getElementById("screen").textContent.endsWith("Dai la prima data:  ")`,
      "the third dialogue's first prompt",
    );
  } finally {
    watched.close();
  }
  assert.ok(watched.requests.includes(pageUrl), `the inspector saw the page's own request: ${watched.requests}`);
  assert.deepEqual(watched.problems((url) => url === pageUrl), []);
});

// Last, a page of its own, and every test's: each test's own pages fail it
// in its afterEach; this one fails on what its own page raised, whatever
// ran before it, and then on what any page did that no test's end saw.
test(browserName === "webkit"
  ? "a whole dialogue and Ricomincia load no resource but the page and raise no CSP violation or uncaught error, nor did any page before (WebKit: requests and the console are watched by the inspector's test above)"
  : "a whole dialogue and Ricomincia make no request but the page and raise no CSP violation or console error, nor did any page before", async () => {
  const page = await openPage();
  await typeDialogue(page, ["1 1 1970", "1 3 1970"]);
  await page.keyboard.press("x");
  await waitForEnd(page);
  await page.click("#restart");
  await waitForText(page, "Dai la prima data:  ");
  await closePage(page);
  const own = problems;
  problems = [];
  everyProblem.push(...own);
  assert.deepEqual(own, [], "this test's page raised problems");
  assert.deepEqual(everyProblem, []);
});
