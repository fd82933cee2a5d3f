// How long the page takes from being opened to showing its first prompt, in
// Chromium, Firefox and WebKit, beside the floor: a plain page of a few lines
// (start_floor.html) that writes the same banner and prompt and nothing more.
//   node bench/page_start.mjs PAGE.html [LOADS [BROWSER...]]     (LOADS: 20; every browser)
// (WebKit needs an X display: xvfb-run -a node bench/page_start.mjs ...)
// Beside those two, the module floor: the floor after decoding, compiling and
// instantiating the page's own module. The three pages are opened from disk
// in new tabs, in turn, LOADS times each in one run of each browser; the time
// is the page's own clock, from the start of the navigation to the frame that
// shows the prompt. It prints the medians and exits 1 when the page takes
// more than 1.25 times the floor in Chromium or Firefox, or more than 1.15
// times the module floor in any browser. (WebKit's floor is so small that
// the module alone takes 1.2 to 1.4 times it: there the module floor is the
// aim.)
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
// a page built any other way around the same module could not avoid.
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
const module = new WebAssembly.Module(bytes);
const imports = {};
for (const { module: name, name: field } of WebAssembly.Module.imports(module)) {
  (imports[name] ??= {})[field] = () => 0;
}
new WebAssembly.Instance(module, imports);
document.getElementById("screen").textContent = "Programma che effettua un confronto tra date.\\nDai la prima data:  ";`;
const moduleFloorPath = join(mkdtempSync(join(tmpdir(), "page_start-")), "start_module_floor.html");
writeFileSync(
  moduleFloorPath,
  readFileSync(new URL("start_floor.html", import.meta.url), "utf8").replace(/<script>.*<\/script>/s, () => `<script>${moduleFloorScript}</script>`),
);
const pages = {
  floor: new URL("start_floor.html", import.meta.url).href,
  module: pathToFileURL(moduleFloorPath).href,
  page: pathToFileURL(pagePath).href,
};
const aims = { floor: 1.25, module: 1.15 };
const floorAimed = (name) => name !== "webkit";

// Runs in the tab before any of its own scripts: once the first prompt is in
// the document, notes the time of the next frame, the one that shows it
// (a task queued from the frame's animation callback runs after its paint).
function watchForPrompt() {
  const observer = new MutationObserver(() => {
    if (document.body !== null && document.body.textContent.includes("Dai la prima data:")) {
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

// WebDriver classic (WebKit) runs no script in a tab before its own: there
// the time is the first contentful paint, which shows the prompt, since all
// three pages write it while they are parsed, before DOMContentLoaded; each load
// checks that it did.
async function timeOneLoad(browser, url, name) {
  const tab = await browser.newPage();
  if (name === "webkit") {
    await tab.goto(url);
    const { paint, parsed, prompt } = await tab.waitForFunction(
      () => {
        const paint = performance.getEntriesByName("first-contentful-paint")[0]?.startTime;
        const parsed = performance.getEntriesByType("navigation")[0].domContentLoadedEventStart;
        return paint !== undefined && { paint, parsed, prompt: document.body.textContent.includes("Dai la prima data:") };
      },
      { timeout: 30_000 },
    );
    if (!(prompt && paint >= parsed)) {
      throw new Error(`${url}: first paint at ${paint} ms, before the page was parsed at ${parsed} ms`);
    }
    await tab.close();
    return paint;
  }
  await tab.evaluateOnNewDocument(watchForPrompt);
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
    await timeOneLoad(browser, url, name);
  }
  const kinds = Object.keys(pages);
  for (let load = 0; load < loads; ++load) {
    // Each in turn goes first, so that none always follows another.
    for (let i = 0; i < kinds.length; ++i) {
      const which = kinds[(load + i) % kinds.length];
      times[which].push(await timeOneLoad(browser, pages[which], name));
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
