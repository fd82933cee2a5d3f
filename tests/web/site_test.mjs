// The site as a static host serves it, to a real browser:
//   node tests/web/site_test.mjs chromium|firefox SITE_FOLDER
// A copy of SITE_FOLDER is served over HTTP on 127.0.0.1 by a server of this
// test's own, which it starts and stops. The page must be installable
// (Chromium), run a whole dialogue with the network gone once it has been
// visited, and show a newly published version by the second visit after it,
// with the older version's files gone from its cache. No request may fail,
// and no console error may appear, online or offline.
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { after, before, test } from "node:test";

import { launch } from "./browsers.mjs";

const [browserName, siteFolder] = process.argv.slice(2);
if (siteFolder === undefined) {
  console.error("usage: node site_test.mjs chromium|firefox SITE_FOLDER");
  process.exit(2);
}
const version = /confronto_date-([0-9.]+)-site\/?$/.exec(siteFolder)?.[1];
assert.ok(version, `${siteFolder} is not named confronto_date-VERSION-site`);
const nextVersion = version.replace(/[0-9]+$/, (patch) => String(Number(patch) + 1));
const pausePrompt = "Premere un tasto per continuare . . . ";
const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".webmanifest": "application/manifest+json",
  ".png": "image/png",
  ".ico": "image/x-icon",
};

// What is published now, and whether the host answers at all.
const work = mkdtempSync(join(tmpdir(), "site_test-"));
let published = join(work, version);
cpSync(siteFolder, published, { recursive: true });
let hostAnswers = true;
const problems = [];

const server = createServer((request, response) => {
  if (!hostAnswers) {
    request.socket.destroy(); // as a host out of reach: no answer at all
    return;
  }
  const path = decodeURIComponent(new URL(request.url, "http://host").pathname);
  const name = path.endsWith("/") ? `${path}index.html` : path;
  let body;
  try {
    body = name.includes("..") ? null : readFileSync(join(published, name));
  } catch {
    body = null;
  }
  if (body === null) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { "Content-Type": types[extname(name)] ?? "application/octet-stream" });
  response.end(body);
});
let site;
let browser;

before(async () => {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  site = `http://127.0.0.1:${server.address().port}/`;
  browser = await launch(browserName);
});
after(async () => {
  await browser?.close();
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
  rmSync(work, { recursive: true, force: true });
});

async function openPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(60_000);
  page.on("requestfailed", (request) => problems.push(`failed request for ${request.url()}`));
  page.on("response", (response) => {
    if (response.status() >= 400) {
      problems.push(`${response.status()} for ${response.url()}`);
    }
  });
  page.on("console", (message) => {
    if (message.type() === "error") {
      problems.push(`console error: ${message.text()}`);
    }
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  return page;
}

const keptFiles = (page) => page.evaluate(() => caches.keys());
const shownVersion = (page) => page.$eval("footer", (footer) => footer.textContent);
const waitForWorker = (page) =>
  page.waitForFunction(() => navigator.serviceWorker.controller !== null, { polling: 100 });

// A fresh browser context, as a new person's, that has visited the site once
// and whose page the service worker now controls.
async function visitOnce() {
  const context = await browser.createBrowserContext();
  const page = await openPage(context);
  await page.goto(site);
  await waitForWorker(page);
  return { context, page };
}

async function wholeDialogue(page) {
  await page.waitForFunction(() => document.getElementById("screen").textContent.endsWith("Dai la prima data:  "));
  await page.keyboard.type("1 1 1970 1 3 1970");
  await page.keyboard.press("Enter");
  await page.waitForFunction((t) => document.getElementById("screen").textContent.endsWith(t), {}, pausePrompt);
  const screen = await page.$eval("#screen", (element) => element.textContent);
  assert.match(screen, /Le due date proposte differiscono per giorni: {2}59\n/);
  await page.keyboard.press("x");
  await page.waitForFunction(() => !document.getElementById("restart").hidden);
}

test("the site is installable, with its Italian name and its icons", {
  skip: browserName !== "chromium" && "installability is reported by Chromium's DevTools protocol",
}, async () => {
  // Chromium installs nothing from an incognito context: this one is the
  // browser's own, which the other tests leave alone.
  const page = await openPage(browser.defaultBrowserContext());
  await page.goto(site);
  await waitForWorker(page);
  const session = await page.createCDPSession();
  const { installabilityErrors } = await session.send("Page.getInstallabilityErrors");
  assert.deepEqual(installabilityErrors, []);
  const manifest = await session.send("Page.getAppManifest");
  assert.deepEqual(manifest.errors, []);
  assert.equal(manifest.url, `${site}manifest.webmanifest`);
  const data = JSON.parse(manifest.data);
  assert.equal(data.name, "Confronto tra date");
  assert.equal(data.lang, "it");
  assert.deepEqual(
    data.icons.map((icon) => `${icon.src} ${icon.sizes} ${icon.purpose}`),
    ["icon-192.png 192x192 any", "icon-512.png 512x512 any", "icon-maskable-512.png 512x512 maskable"],
  );
  await wholeDialogue(page);
  await page.close();
});

test("after one visit, a whole dialogue runs with the network gone", async () => {
  const { context, page } = await visitOnce();
  assert.deepEqual(await keptFiles(page), [`confronto_date-${version}`]);
  // The host out of reach, and the tab cut off the network as well.
  hostAnswers = false;
  await page.setOfflineMode(true);
  try {
    await page.reload();
    await wholeDialogue(page);
    assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
  } finally {
    hostAnswers = true;
  }
  await context.close();
});

test("a newly published version shows by the second visit after it, and the old files go", async () => {
  const { context, page } = await visitOnce();
  await wholeDialogue(page);

  // The next version, as its release would make it: the same folder with
  // the version it names raised.
  const next = join(work, nextVersion);
  cpSync(published, next, { recursive: true });
  for (const name of ["index.html", "sw.js"]) {
    const text = readFileSync(join(next, name), "utf8");
    assert.ok(text.includes(version));
    writeFileSync(join(next, name), text.replaceAll(version, nextVersion));
  }
  assert.ok(readdirSync(next).includes("index.html"));
  published = next;

  await page.reload(); // the first visit: it may still show the old version
  await page.waitForFunction(
    async (kept) => JSON.stringify(await caches.keys()) === JSON.stringify([kept]),
    { polling: 200 },
    `confronto_date-${nextVersion}`,
  );
  await page.reload(); // the second
  assert.equal(await shownVersion(page), `confronto_date ${nextVersion} · licenza MIT`);
  await wholeDialogue(page);
  assert.deepEqual(await keptFiles(page), [`confronto_date-${nextVersion}`]);
  await context.close();
});

test("no request failed and no console error appeared, online or offline", () => {
  assert.deepEqual(problems, []);
});
