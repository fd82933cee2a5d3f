// How long the page takes from being opened to showing its first prompt, in
// Chromium, Firefox and WebKit, beside the floor: a plain page of a few lines
// (start_floor.html) that writes the same banner and prompt and nothing more.
//   node bench/page_start.mjs PAGE.html [LOADS [BROWSER...]]     (LOADS: 20; every browser)
// (WebKit needs an X display: xvfb-run -a node bench/page_start.mjs ...)
// Beside those two, the module floor: the floor after decoding, compiling and
// instantiating the page's own module. The three pages are opened from disk
// in new tabs, in turn, LOADS times each in one run of each browser; the time
// is the page's own clock, from the start of the navigation to the frame that
// shows the prompt, noted by a script put first in each page's copy. It prints the medians and exits 1 when the page takes
// more than 1.25 times the floor in Chromium or Firefox, or more than 1.15
// times the module floor in any browser. (WebKit's floor is so small that
// the module alone takes three to four times it: there the module floor is
// the aim.)
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

// The browsers start as in the browser tests, with the packages that
// `npm ci --prefix tests/web` installs there.
import { browserNames, launch } from "../tests/web/browsers.mjs";

const [pagePath, loadsText = "20", ...only] = process.argv.slice(2);
if (pagePath === undefined) {
  console.error("usage: node bench/page_start.mjs PAGE.html [LOADS [BROWSER...]]");
  process.exit(2);
}
const loads = Number(loadsText);

// The least that any page running this program's module does: the floor,
// plus decoding, compiling and instantiating the page's own module (taken out
// of the page, its imports stubbed), before it writes the same two lines. No
// loader, no runtime, no program, no look: the part of the page's time that
// a page built any other way around the same module could not avoid. It
// compiles as the page does, off the page's thread (WebAssembly.compile):
// compiling at once on it, which Chromium refused before 114, is no option
// for a page that runs there.
const moduleBase64 = /const moduleBase64 = "([A-Za-z0-9+/=]+)";/.exec(readFileSync(pagePath, "utf8"))?.[1];
if (moduleBase64 === undefined) {
  console.error(`${pagePath} holds no module`);
  process.exit(2);
}
const moduleFloorScript = `
const base64 = "${moduleBase64}";
let bytes;
if (typeof Uint8Array.fromBase64 === "function") {
  bytes = Uint8Array.fromBase64(base64);
} else {
  const text = atob(base64);
  bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
}
WebAssembly.compile(bytes).then((module) => {
  const imports = {};
  for (const { module: name, name: field } of WebAssembly.Module.imports(module)) {
    (imports[name] ??= {})[field] = () => 0;
  }
  return WebAssembly.instantiate(module, imports);
}).then(() => {
  document.getElementById("screen").textContent = "Programma che effettua un confronto tra date.\\nDai la prima data:  ";
});`;
// Runs in the tab before any of its own scripts: once the first prompt is on
// the screen, notes the time of the next frame, the one that shows it
// (a task queued from the frame's animation callback runs after its paint).
// It reads the screen alone: the floors' own scripts hold the prompt's text,
// and the body's text, which takes in an inline script's, would count the
// module floor as shown before its module is even compiled.
function watchForPrompt() {
  const observer = new MutationObserver(() => {
    const screen = document.getElementById("screen");
    if (screen !== null && screen.textContent.includes("Dai la prima data:")) {
      observer.disconnect();
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          window.firstPrompt = performance.now();
        };
        channel.port2.postMessage(null);
      });
    }
  });
  observer.observe(document, { subtree: true, childList: true, characterData: true });
}

// Each page is timed as a copy that runs watchForPrompt first of all, at the
// top of its <head>, in every browser alike (WebDriver classic, WebKit's,
// runs no script of a test's in a tab before the tab's own): the page's copy
// without its Content-Security-Policy, which allows its own script alone.
const folder = mkdtempSync(join(tmpdir(), "page_start-"));
function timedCopy(name, html) {
  const path = join(folder, name);
  const watched = html
    .replace(/<meta http-equiv="Content-Security-Policy" content="[^"]*">\n?/, "")
    .replace('<meta charset="utf-8">', () => `<meta charset="utf-8"><script>(${watchForPrompt})();</script>`);
  writeFileSync(path, watched);
  return pathToFileURL(path).href;
}
const floorHtml = readFileSync(new URL("start_floor.html", import.meta.url), "utf8");
const pages = {
  floor: timedCopy("start_floor.html", floorHtml),
  module: timedCopy("start_module_floor.html", floorHtml.replace(/<script>.*<\/script>/s, () => `<script>${moduleFloorScript}</script>`)),
  page: timedCopy("page.html", readFileSync(pagePath, "utf8")),
};
const aims = { floor: 1.25, module: 1.15 };
const floorAimed = (name) => name !== "webkit";

async function timeOneLoad(browser, url) {
  const tab = await browser.newPage();
  await tab.goto(url);
  await tab.waitForFunction(() => window.firstPrompt !== undefined, { timeout: 30_000 });
  const milliseconds = await tab.evaluate(() => window.firstPrompt);
  await tab.close();
  return milliseconds;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

let missed = false;
console.log(`time to the first prompt, median of ${loads} loads each (ms)`);
console.log("browser    floor  module    page   page/floor  page/module  (module/floor)");
for (const name of only.length > 0 ? only : browserNames) {
  const browser = await launch(name);
  const times = { floor: [], module: [], page: [] };
  // One load of each to warm the browser's caches of its own, not measured.
  for (const url of Object.values(pages)) {
    await timeOneLoad(browser, url);
  }
  const kinds = Object.keys(pages);
  for (let load = 0; load < loads; ++load) {
    // Each in turn goes first, so that none always follows another.
    for (let i = 0; i < kinds.length; ++i) {
      const which = kinds[(load + i) % kinds.length];
      times[which].push(await timeOneLoad(browser, pages[which]));
    }
  }
  await browser.close();
  const [floor, module, page] = kinds.map((which) => median(times[which]));
  const ratio = page / floor;
  const moduleRatio = page / module;
  missed ||= (floorAimed(name) && ratio > aims.floor) || moduleRatio > aims.module;
  console.log(
    `${name.padEnd(9)} ${floor.toFixed(1).padStart(6)}  ${module.toFixed(1).padStart(6)}  ${page.toFixed(1).padStart(6)}` +
      `   ${ratio.toFixed(2).padStart(10)}  ${moduleRatio.toFixed(2).padStart(11)}  (${(module / floor).toFixed(2)})`,
  );
}
console.log(`aims: the page within ${aims.floor}x the floor in Chromium and Firefox, within ${aims.module}x the module floor in each browser`);
process.exit(missed ? 1 : 0);
