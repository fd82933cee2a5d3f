// The site as a static host serves it, to a real browser:
//   node tests/web/site_test.mjs chromium|firefox|webkit SITE_FOLDER
// A copy of SITE_FOLDER is served over HTTP on 127.0.0.1 by a server of this
// test's own, which it starts and stops. The page must be installable
// (Chromium), run a whole dialogue with the network gone once it has been
// visited, and show a newly published version by the second visit after it,
// with the older version's files gone from its cache; a version published
// file by file, or with a file the host gets wrong, is never kept until every
// file is that version's. No request may fail, and no console error may
// appear, online or offline.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { after, before, test } from "node:test";

import { launch } from "./browsers.mjs";
import { reportOnlyHeader, takeReport } from "./policy_reports.mjs";

const [browserName, siteFolder] = process.argv.slice(2);
if (siteFolder === undefined) {
  console.error("usage: node site_test.mjs chromium|firefox|webkit SITE_FOLDER");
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

// What the host publishes: a folder, some of whose files may be answered
// otherwise (another version's, an error page), under a path, with headers.
const work = mkdtempSync(join(tmpdir(), "site_test-"));
const host = { folder: join(work, version), files: new Map(), base: "/", headers: {}, answers: true, holdsWorker: false };
cpSync(siteFolder, host.folder, { recursive: true });
const served = []; // each file the host has answered, in order ("./" for the site's address)
const heldWorkers = []; // answers for sw.js, held back while host.holdsWorker
const problems = [];

// The page's own policy, sent again as a report-only header with the page.
const reportOnly = reportOnlyHeader(readFileSync(join(siteFolder, "index.html"), "utf8"));

const server = createServer((request, response) => {
  if (!host.answers) {
    request.socket.destroy(); // as a host out of reach: no answer at all
    return;
  }
  if (takeReport(request, response, (report) => problems.push(`CSP violation reported: ${report}`))) {
    return;
  }
  const path = decodeURIComponent(new URL(request.url, "http://host").pathname);
  const file = path.startsWith(host.base) ? path.slice(host.base.length) || "./" : null;
  const name = file === "./" ? "index.html" : file;
  let body = null;
  let type = types[extname(name ?? "")] ?? "application/octet-stream";
  if (host.files.has(name)) {
    ({ body, type } = host.files.get(name));
  } else if (name !== null && !name.includes("..") && !name.includes("/")) {
    try {
      body = readFileSync(join(host.folder, name));
    } catch {
      body = null;
    }
  }
  if (body === null) {
    problems.push(`the host answered 404 for ${path}`); // whatever the browser
    response.writeHead(404).end();
    return;
  }
  const answer = () => {
    served.push(file);
    response.writeHead(200, { "Content-Type": type, ...(type === types[".html"] ? reportOnly : {}), ...host.headers });
    response.end(body);
  };
  if (file === "sw.js" && host.holdsWorker) {
    heldWorkers.push(answer);
  } else {
    answer();
  }
});
let origin;
let browser;
const site = () => `${origin}${host.base}`;

before(async () => {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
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
  await page.goto(site());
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
  await page.goto(site());
  await waitForWorker(page);
  const session = await page.createCDPSession();
  const { installabilityErrors } = await session.send("Page.getInstallabilityErrors");
  assert.deepEqual(installabilityErrors, []);
  const manifest = await session.send("Page.getAppManifest");
  assert.deepEqual(manifest.errors, []);
  assert.equal(manifest.url, `${site()}manifest.webmanifest`);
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

test("on an Apple home screen: a 180 px icon with no transparent pixel, and the short name as its label", async () => {
  const context = await browser.createBrowserContext();
  const page = await openPage(context);
  await page.goto(site());
  const shortName = JSON.parse(readFileSync(join(siteFolder, "manifest.webmanifest"), "utf8")).short_name;
  const home = await page.evaluate(async () => {
    const link = document.querySelector('link[rel="apple-touch-icon"]');
    const image = new Image();
    image.src = link.href;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const drawing = canvas.getContext("2d");
    drawing.drawImage(image, 0, 0);
    const { data } = drawing.getImageData(0, 0, canvas.width, canvas.height);
    let transparent = 0;
    for (let i = 3; i < data.length; i += 4) {
      transparent += data[i] !== 255;
    }
    return {
      size: `${image.naturalWidth}x${image.naturalHeight}`,
      sizes: link.getAttribute("sizes"),
      transparent,
      label: document.querySelector('meta[name="apple-mobile-web-app-title"]')?.content,
    };
  });
  assert.deepEqual(home, { size: "180x180", sizes: "180x180", transparent: 0, label: shortName });
  await context.close();
});

test("after one visit, a whole dialogue runs with the network gone", async () => {
  const { context, page } = await visitOnce();
  assert.deepEqual(await keptFiles(page), [`confronto_date-${version}`]);
  // The host out of reach, and the tab cut off the network as well (where
  // the browser's driver can: WebDriver classic cannot).
  host.answers = false;
  if (browserName !== "webkit") {
    await page.setOfflineMode(true);
  }
  try {
    await page.reload();
    await wholeDialogue(page);
    assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
  } finally {
    host.answers = true;
  }
  await context.close();
});

// The next version, as its release would make it: the same folder with the
// version it names raised, and the worker's digests made anew for the
// files that changed with it.
const next = join(work, nextVersion);
cpSync(host.folder, next, { recursive: true });
for (const name of ["index.html", "sw.js"]) {
  const text = readFileSync(join(next, name), "utf8");
  assert.ok(text.includes(version));
  writeFileSync(join(next, name), text.replaceAll(version, nextVersion));
}
const workerFiles = (folder) =>
  [...readFileSync(join(folder, "sw.js"), "utf8").matchAll(/^ {2}"([^"]+)": "([0-9a-f]{64})",?$/gm)].map(
    ([, file, digest]) => ({ file, digest }),
  );
{
  const digestOf = (file) =>
    createHash("sha256")
      .update(readFileSync(join(next, file === "./" ? "index.html" : file)))
      .digest("hex");
  const worker = join(next, "sw.js");
  let text = readFileSync(worker, "utf8");
  for (const { file, digest } of workerFiles(next)) {
    text = text.replace(`"${file}": "${digest}"`, `"${file}": "${digestOf(file)}"`);
  }
  writeFileSync(worker, text);
}
const kept = workerFiles(host.folder).map(({ file }) => file);
assert.deepEqual(
  kept.filter((file) => file !== "./").sort(),
  readdirSync(host.folder).filter((file) => file !== "sw.js").sort(),
  "the worker keeps every file of the site",
);
const current = host.folder;

// What the host publishes from now on: a whole version, or one version's
// files with some answered instead from another folder or by an error page.
const errorPage = { html: "<!DOCTYPE html><title>Errore</title><p>Servizio non disponibile</p>" };
function publish(folder, others = {}) {
  host.folder = folder;
  host.files = new Map(
    Object.entries(others).map(([name, other]) => [
      name,
      other === errorPage
        ? { body: errorPage.html, type: types[".html"] }
        : { body: readFileSync(join(other, name)), type: types[extname(name)] },
    ]),
  );
}

async function until(condition, what) {
  const deadline = Date.now() + 60_000;
  while (!condition()) {
    assert.ok(Date.now() < deadline, `waited 60 s for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// One more visit to the site as it is now published: the page opens and runs
// a whole dialogue; then the browser checks for a new worker. That check is
// held back until the page listens for what comes of it: when the worker is
// a new one (`newWorker`), this waits for the end of its try to install and
// returns how it ended.
async function visit(page, newWorker) {
  host.holdsWorker = true;
  try {
    await page.goto(site());
    await waitForWorker(page);
    await wholeDialogue(page);
    await page.evaluate(async () => {
      const registration = await navigator.serviceWorker.getRegistration();
      window.installEnded = new Promise((resolve) => {
        registration.addEventListener("updatefound", () => {
          const worker = registration.installing;
          const ended = () => ["redundant", "activated"].includes(worker.state) && resolve(worker.state);
          worker.addEventListener("statechange", ended);
          ended();
        });
      });
    });
    await until(() => heldWorkers.length > 0, "the browser to check the worker");
  } finally {
    host.holdsWorker = false;
    heldWorkers.splice(0).forEach((answer) => answer());
  }
  return newWorker ? page.evaluate(() => window.installEnded) : undefined;
}

// Visits while the host is not a whole version: each shows the version the
// device has, running, with nothing else kept.
async function oldVersionStays(page, newWorker) {
  for (let visits = 0; visits < 2; ++visits) {
    const installEnded = await visit(page, newWorker);
    if (newWorker) {
      assert.equal(installEnded, "redundant", "the new worker must not install");
    }
    assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
    assert.deepEqual(await keptFiles(page), [`confronto_date-${version}`]);
  }
}

// The whole next version published: the first visit after it may still show
// the old one, the second shows it, and only its files are left.
async function nextVersionArrives(page) {
  publish(next);
  await page.goto(site());
  await page.waitForFunction(
    async (expected) => JSON.stringify(await caches.keys()) === JSON.stringify([expected]),
    { polling: 200 },
    `confronto_date-${nextVersion}`,
  );
  await page.goto(site());
  assert.equal(await shownVersion(page), `confronto_date ${nextVersion} · licenza MIT`);
  await wholeDialogue(page);
  assert.deepEqual(await keptFiles(page), [`confronto_date-${nextVersion}`]);
}

// Each case starts from the current version, visited once in a fresh context
// (on a host that serves it under `base`, with `headers`).
async function publishedCase(body, { base = "/", headers = {} } = {}) {
  publish(current);
  host.base = base;
  host.headers = headers;
  const { context, page } = await visitOnce();
  try {
    await wholeDialogue(page);
    await body(page);
  } finally {
    publish(current);
    host.base = "/";
    host.headers = {};
    await context.close();
  }
}

test("a newly published version shows by the second visit after it, and the old files go", () =>
  publishedCase((page) => nextVersionArrives(page)));

test("published with the worker first, the new version waits for every file", () =>
  publishedCase(async (page) => {
    publish(current, { "sw.js": next });
    await oldVersionStays(page, true);
    await nextVersionArrives(page);
  }));

test("published with the worker last, the new version comes with it", () =>
  publishedCase(async (page) => {
    publish(next, { "sw.js": current });
    await oldVersionStays(page, false);
    await nextVersionArrives(page);
  }));

test("a file answered with an error page keeps the old version until the host is right", () =>
  publishedCase(async (page) => {
    publish(next, { "icon-512.png": errorPage });
    await oldVersionStays(page, true);
    await nextVersionArrives(page);
  }));

test("under a subpath, with every file cached for a day on the way, the update still arrives", () =>
  publishedCase((page) => nextVersionArrives(page), {
    base: "/strumenti/confronto-date/",
    headers: { "Cache-Control": "public, max-age=86400" },
  }));

test("no request failed and no console error appeared, online or offline", () => {
  assert.deepEqual(problems, []);
});
