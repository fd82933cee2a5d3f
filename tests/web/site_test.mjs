// The site as a static host serves it, to a real browser:
//   node tests/web/site_test.mjs chromium|firefox|webkit SITE_FOLDER
// A copy of SITE_FOLDER is served over HTTP on 127.0.0.1 by a server of this
// test's own, which it starts and stops. The page must be installable
// (Chromium), run a whole dialogue with the network gone once it has been
// visited, and show a newly published version by the second visit after it,
// with the older version's files gone from its cache; a version published
// file by file, or with a file the host gets wrong, is never kept until every
// file is that version's; nor is a build met by a device out of space, nor
// does a build ever touch a cache not of this site. Every request that reaches
// the host must be for one of its files, and be answered; in Chromium and
// Firefox no request may fail in the browser either, and no console error
// may appear, online or offline. WebDriver classic tells nothing of either in
// WebKit: there, the host's own log, the page's policy reports and the pages'
// outcomes are what the test sees.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { after, before, test } from "node:test";

import { launch } from "./browsers.mjs";
import { watchWebKit } from "./webkit_watch.mjs";
import { plantViolation, plantedViolation, reportOnlyHeader, takeReport, until } from "./policy_reports.mjs";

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
const requests = []; // every request that reached the host, as "METHOD path STATUS"
const heldWorkers = []; // answers for sw.js, held back while host.holdsWorker
const problems = [];
let plantedReported = false;

// The page's own policy, sent again as a report-only header with the page.
const reportOnly = reportOnlyHeader(readFileSync(join(siteFolder, "index.html"), "utf8"));

const server = createServer((request, response) => {
  if (!host.answers) {
    request.socket.destroy(); // as a host out of reach: no answer at all
    return;
  }
  response.on("finish", () => requests.push(`${request.method} ${request.url} ${response.statusCode}`));
  const reported = takeReport(request, response, (report) => {
    if (JSON.parse(report)["csp-report"]?.["blocked-uri"]?.endsWith(plantedViolation)) {
      plantedReported = true;
    } else {
      problems.push(`CSP violation reported: ${report}`);
    }
  });
  if (reported) {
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
  if (body === null || request.method !== "GET") {
    problems.push(`the host answered 404 for ${request.method} ${path}`);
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
  if (browserName === "webkit") {
    return page; // no events to watch (webkit.mjs)
  }
  page.on("requestfailed", (request) => {
    if (!request.url().endsWith(plantedViolation)) {
      problems.push(`failed request for ${request.url()}`);
    }
  });
  page.on("response", (response) => {
    if (response.status() >= 400) {
      problems.push(`${response.status()} for ${response.url()}`);
    }
  });
  page.on("console", (message) => {
    // The browser's word on the violation the last test plants is no problem.
    if (message.type() === "error" && !message.text().includes(plantedViolation)) {
      problems.push(`console error: ${message.text()}`);
    }
  });
  page.on("pageerror", (error) => {
    if (!error.message.includes(plantedViolation)) {
      problems.push(`page error: ${error.message}`);
    }
  });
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

// What the cache named `name` holds, as the worker names its files: the
// path under the site's address, and the SHA-256 of the bytes kept.
const cacheContents = (page, name) =>
  page.evaluate(async (name, base) => {
    const cache = await caches.open(name);
    const hex = (digest) => Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
    const entries = await Promise.all(
      (await cache.keys()).map(async (request) => [
        new URL(request.url).pathname.slice(base.length) || "./",
        hex(await crypto.subtle.digest("SHA-256", await (await cache.match(request)).arrayBuffer())),
      ]),
    );
    return Object.fromEntries(entries.sort(([a], [b]) => (a < b ? -1 : 1)));
  }, name, host.base);

// The host out of reach, and the tab cut off the network as well (where the
// browser's driver can: WebDriver classic cannot).
async function offline(page, body) {
  host.answers = false;
  if (browserName !== "webkit") {
    await page.setOfflineMode(true);
  }
  try {
    await body();
  } finally {
    host.answers = true;
    if (browserName !== "webkit") {
      await page.setOfflineMode(false);
    }
  }
}

test("after one visit the device keeps every file of the site, and a whole dialogue runs with the network gone, a link with a query string too", async () => {
  const { context, page } = await visitOnce();
  assert.deepEqual(await keptFiles(page), [cacheOf(current)]);
  assert.deepEqual(await cacheContents(page, cacheOf(current)), siteFiles(current), "what the worker kept");
  await offline(page, async () => {
    for (const address of [site(), `${site()}?utm_source=chat`]) {
      await page.goto(address);
      await wholeDialogue(page);
      assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
    }
  });
  await context.close();
});

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const buildPattern = /const keptFiles = `\$\{prefix\}([^`]+)`;/;
// The cache a build keeps its files in.
const cacheOf = (folder) => `confronto_date-${buildPattern.exec(readFileSync(join(folder, "sw.js"), "utf8"))[1]}`;
const workerFiles = (folder) =>
  [...readFileSync(join(folder, "sw.js"), "utf8").matchAll(/^ {2}"([^"]+)": "([0-9a-f]{64})",?$/gm)].map(
    ([, file, digest]) => ({ file, digest }),
  );
// What each file of a site's folder is, as the worker names them.
const siteFiles = (folder) =>
  Object.fromEntries(
    ["./", ...readdirSync(folder).filter((file) => file !== "sw.js")]
      .sort()
      .map((file) => [file, sha256(readFileSync(join(folder, file === "./" ? "index.html" : file)))]),
  );

// Another build of the site, as a release would make it: `edits` change the
// text of some of its files, then the worker's digests are made anew, and
// the build's name with them (the version it names, and the start of the
// SHA-256 of the worker with @BUILD@ in place of that name).
function rebuild(from, to, edits) {
  cpSync(from, to, { recursive: true });
  for (const [name, edit] of Object.entries(edits)) {
    const text = readFileSync(join(to, name), "utf8");
    assert.notEqual(edit(text), text, `the edit changes ${name}`);
    writeFileSync(join(to, name), edit(text));
  }
  const worker = join(to, "sw.js");
  let text = readFileSync(worker, "utf8");
  const digests = siteFiles(to);
  for (const { file, digest } of workerFiles(to)) {
    text = text.replace(`"${file}": "${digest}"`, `"${file}": "${digests[file]}"`);
  }
  const build = buildPattern.exec(text)[1];
  const unnamed = text.replace(build, "@BUILD@");
  writeFileSync(worker, unnamed.replace("@BUILD@", build.replace(/[0-9a-f]{16}$/, sha256(unnamed).slice(0, 16))));
}

// The rule above is the build's own: the same site made again is the same.
{
  const again = join(work, "again");
  rebuild(host.folder, again, {});
  assert.equal(readFileSync(join(again, "sw.js"), "utf8"), readFileSync(join(host.folder, "sw.js"), "utf8"));
}
// The next version, and the same version built again with one file other.
const next = join(work, nextVersion);
const raiseVersion = (text) => text.replaceAll(version, nextVersion);
rebuild(host.folder, next, { "index.html": raiseVersion, "sw.js": raiseVersion });
const rebuilt = join(work, `${version}-rebuilt`);
const rebuiltFooter = `confronto_date ${version} · licenza MIT · ricostruita`;
rebuild(host.folder, rebuilt, {
  "index.html": (text) => text.replace(/<footer>[^<]*<\/footer>/, `<footer>${rebuiltFooter}</footer>`),
});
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

// Visits while the host is not a whole build: each shows the version the
// device has, running, with nothing else kept.
async function oldVersionStays(page, newWorker, visits = 2) {
  for (let visited = 0; visited < visits; ++visited) {
    const installEnded = await visit(page, newWorker);
    if (newWorker) {
      assert.equal(installEnded, "redundant", "the new worker must not install");
    }
    assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
    assert.deepEqual(await keptFiles(page), [cacheOf(current)]);
  }
}

// A whole build published (the next version unless told): the first visit
// after it may still show the old one, the second shows it, and of this
// site's files only the new build's are left, beside the `others` caches
// of the origin.
async function nextVersionArrives(page, { folder = next, footer = `confronto_date ${nextVersion} · licenza MIT`, others = [] } = {}) {
  publish(folder);
  const expected = [cacheOf(folder), ...others].sort();
  await page.goto(site());
  await page.waitForFunction(
    async (expected) => JSON.stringify((await caches.keys()).sort()) === JSON.stringify(expected),
    { polling: 200 },
    expected,
  );
  await page.goto(site());
  assert.equal(await shownVersion(page), footer);
  await wholeDialogue(page);
  assert.deepEqual((await keptFiles(page)).sort(), expected);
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

test("a newly published version shows by the second visit after it, the old files go, and another app's on the same host stay", () =>
  publishedCase(async (page) => {
    const other = "altra-app";
    await page.evaluate(async (other) => {
      await (await caches.open(other)).put("/altra-app/", new Response("<!DOCTYPE html><title>Altra</title>"));
    }, other);
    await nextVersionArrives(page, { others: [other] });
  }));

test("the same version built again, met by a device out of space: the copy it has still runs with the network gone, and the new build comes once there is room", {
  skip: browserName !== "chromium" && "only Chromium's DevTools protocol can limit a site's storage",
}, () =>
  publishedCase(async (page) => {
    const session = await page.createCDPSession();
    const { usage } = await page.evaluate(() => navigator.storage.estimate());
    // Room for a few kilobytes more: less than one of the build's icons.
    await session.send("Storage.overrideQuotaForOrigin", { origin, quotaSize: usage + 8192 });
    try {
      publish(rebuilt);
      await oldVersionStays(page, true, 1);
      await offline(page, async () => {
        await page.reload();
        await wholeDialogue(page);
        assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
      });
    } finally {
      await session.send("Storage.overrideQuotaForOrigin", { origin });
    }
    await nextVersionArrives(page, { folder: rebuilt, footer: rebuiltFooter });
    assert.deepEqual(await cacheContents(page, cacheOf(rebuilt)), siteFiles(rebuilt));
  }));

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

// What WebKit's driver cannot watch, watched in a second WebKit through its
// own inspector: a first visit, then a whole dialogue with the host gone,
// each page from its first byte.
test("in WebKit, watched through its inspector: a first visit online and a dialogue offline make no request but the site's, and raise no console error or warning, no policy violation and no failed load", {
  skip: browserName !== "webkit" && "Chromium's and Firefox's drivers watch every page throughout",
}, async () => {
  publish(current);
  const watched = await watchWebKit();
  try {
    await watched.goto(site());
    await watched.waitFor("navigator.serviceWorker.controller !== null", "the worker");
    host.answers = false;
    await watched.reload();
    await watched.dialogue(["1 1 1970 1 3 1970"]);
  } finally {
    host.answers = true;
    watched.close();
  }
  assert.ok(watched.requests.includes(site()), `the inspector saw the pages' requests: ${watched.requests}`);
  // WebKit knows no manifest-src, which Chromium and Firefox need to read
  // the manifest past default-src 'none', and says so; it reads the manifest
  // all the same.
  const manifestSrcUnknown = "Unrecognized Content-Security-Policy directive 'manifest-src'.";
  assert.deepEqual(watched.problems((url) => url.startsWith(site()), [manifestSrcUnknown]), []);
});

test(browserName === "webkit"
  ? "every request that reached the host was answered, and none raised a policy report (WebKit's driver: failed requests and the console are watched by the inspector's test above)"
  : "every request that reached the host was answered, none failed in the browser, and no console error appeared, online or offline", async () => {
  // Policy reports may come late: one more violation, planted, and its
  // report awaited, brings in any still on their way.
  const context = await browser.createBrowserContext();
  const page = await openPage(context);
  await page.goto(site());
  await plantViolation(page);
  await until(() => plantedReported, "the planted violation's report");
  await context.close();
  assert.ok(requests.some((request) => request.startsWith("GET /sw.js 200")), "the host's log holds every request");
  assert.deepEqual(requests.filter((request) => !/ (200|204)$/.test(request)), []);
  assert.deepEqual(problems, []);
});
