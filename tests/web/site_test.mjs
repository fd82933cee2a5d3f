// The site as a static host serves it, to a real browser:
//   node tests/web/site_test.mjs chromium|firefox|webkit SITE_FOLDER
// A copy of SITE_FOLDER is served over HTTP on 127.0.0.1 by a server of this
// test's own, which it starts and stops. The page must be installable
// (Chromium), run a whole dialogue with the network gone once it has been
// visited, and show a newly published version by the second visit after it,
// with the older version's files gone from its cache; a version published
// file by file, or with a file the host gets wrong, is never kept until every
// file is that version's; nor is a build met by a device out of space, nor
// does a build ever touch a cache not of this site. Copies of the site at
// several paths of one host, beside an app that deletes every cache but its
// own, each keep their own files, get them back once lost, and run with the
// host gone; so does one file lost alone, and a build whose files are lost
// beside a newer build's half-kept install. A lost file the host can no
// longer give as the build lists it (a newer build published, a page the
// host rewrites, a full device) never keeps a visit online from opening the
// page the host serves, nor is kept. Of three builds at once, the last to
// take over keeps every file of its own first, whatever an older one's
// activation deleted. A site moved, with the worker for a moved site
// published at the old address before the host redirects it, brings a
// phone that had it there to the new one. A host that redirects index.html
// to the site's address, or the other way, serves a site that opens at both,
// online and offline. Only the installed app asks for its storage to be
// kept. A browser with no service worker runs the site online. Every
// request that reaches the host must be for one of its files, and be
// answered; with the host gone, none may reach it but the browser's checks
// for a new worker. In Chromium and Firefox no request may fail in the
// browser either, and no console error may appear, online or offline.
// WebDriver classic tells nothing of either in WebKit: there, the host's own
// log, the page's policy reports and the pages' outcomes are what the test
// sees.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { isDeepStrictEqual } from "node:util";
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
const laterVersion = (by) => version.replace(/[0-9]+$/, (patch) => String(Number(patch) + by));
const nextVersion = laterVersion(1);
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
const host = {
  folder: join(work, version),
  files: new Map(),
  base: "/",
  headers: {},
  // More sites of the same host, each under a path of its own: its base,
  // its folder, and the headers its HTML pages are sent with. Each is served
  // to the end of the run: a browser may still check a site's worker after
  // the context that opened it is closed.
  mounts: [],
  answers: true,
  holdsWorker: false,
  // Addresses of the site the host redirects to another (file: the file
  // redirected to, "./" for the site's address), as some static hosts do.
  redirects: new Map(),
  // Paths the host redirects, every address under each, to the same one
  // under another address: a site moved (base: the address it moved to).
  moves: new Map(),
  // Files of the site whose next request the host holds back, each until
  // the test lets its answer go (heldFiles).
  holding: new Set(),
};
cpSync(siteFolder, host.folder, { recursive: true });
const served = []; // each file the host has answered, in order ("./" for the site's address)
// Every request that reached the host, as "METHOD path STATUS", or "METHOD
// path unanswered" while the host is out of reach.
const requests = [];
const heldWorkers = []; // answers for sw.js, held back while host.holdsWorker
const heldFiles = new Map(); // file: its answer, held back as host.holding told
const redirected = []; // the requests in `requests` the host redirected, as told
const problems = [];
let plantedReported = false;

// The page's own policy, sent again as a report-only header with the page.
const reportOnly = reportOnlyHeader(readFileSync(join(siteFolder, "index.html"), "utf8"));

function serve(request, response) {
  if (!host.answers) {
    requests.push(`${request.method} ${request.url} unanswered`);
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
  const move = [...host.moves].find(([base]) => path.startsWith(base));
  if (move !== undefined && request.method === "GET") {
    response.on("finish", () => redirected.push(requests.at(-1)));
    // (Not kept by the browser: each visit meets the host's answer anew.)
    response.writeHead(301, { Location: `${move[1]}${request.url.slice(move[0].length)}`, "Cache-Control": "no-store" }).end();
    return;
  }
  const mount = [...host.mounts, { base: host.base, folder: host.folder, files: host.files, html: reportOnly }].find(
    ({ base }) => path.startsWith(base),
  );
  const file = mount ? path.slice(mount.base.length) || "./" : null;
  const name = file === "./" ? "index.html" : file;
  if (mount?.base === host.base && host.redirects.has(file) && request.method === "GET") {
    response.on("finish", () => redirected.push(requests.at(-1)));
    const target = host.redirects.get(file);
    response.writeHead(301, { Location: `${host.base}${target === "./" ? "" : target}` }).end();
    return;
  }
  let body = null;
  let type = types[extname(name ?? "")] ?? "application/octet-stream";
  // The site's address may be answered otherwise than index.html.
  const other = mount?.files.get(file) ?? mount?.files.get(name);
  if (other !== undefined) {
    ({ body, type } = other);
  } else if (name !== null && !name.includes("..") && !name.includes("/")) {
    try {
      body = readFileSync(join(mount.folder, name));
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
    response.writeHead(200, { "Content-Type": type, ...(type === types[".html"] ? mount.html : {}), ...host.headers });
    response.end(body);
  };
  if (file === "sw.js" && host.holdsWorker && mount.base === host.base) {
    heldWorkers.push(answer);
  } else if (mount.base === host.base && host.holding.delete(file)) {
    heldFiles.set(file, answer);
  } else {
    answer();
  }
}
const server = createServer(serve);
// The same host at another origin: where a site moves to.
const movedServer = createServer(serve);
let origin;
let movedOrigin;
let browser;
const site = () => `${origin}${host.base}`;

before(async () => {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  await new Promise((resolve) => movedServer.listen(0, "127.0.0.1", resolve));
  movedOrigin = `http://127.0.0.1:${movedServer.address().port}`;
  browser = await launch(browserName);
});
after(async () => {
  await browser?.close();
  for (const each of [server, movedServer]) {
    each.closeAllConnections();
    await new Promise((resolve) => each.close(resolve));
  }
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

// The cache in which the worker keeps the site at `address` (Workbox's
// name for its precache there, with the app's prefix).
const cacheAt = (address = site()) => `confronto_date-precache-v2-${address}`;

// What each cache of the origin holds of the site at `address`: by the
// cache's name, each file by its path under that address, and the SHA-256
// of the bytes kept. The worker keeps each file under its revision, which is
// the SHA-256 of its bytes as built: a file whose bytes are not its
// revision's, or kept twice, shows as such.
const keptAt = (page, address) =>
  page.evaluate(async (address) => {
    const hex = (digest) => Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
    const kept = {};
    for (const name of await caches.keys()) {
      const cache = await caches.open(name);
      const files = {};
      for (const request of (await cache.keys()).sort((a, b) => (a.url < b.url ? -1 : 1))) {
        const url = new URL(request.url);
        const revision = url.searchParams.get("__WB_REVISION__");
        url.search = "";
        // (One the worker deletes meanwhile is gone.)
        const response = url.href.startsWith(address) ? await cache.match(request) : undefined;
        if (response !== undefined) {
          const file = url.href.slice(address.length) || "./";
          const bytes = await response.arrayBuffer();
          const digest = hex(await crypto.subtle.digest("SHA-256", bytes));
          files[file in files ? `${file} (again)` : file] =
            revision === null || digest === revision ? digest : `${digest}, kept as revision ${revision}`;
        }
      }
      if (Object.keys(files).length > 0) {
        kept[name] = files;
      }
    }
    return kept;
  }, address);
// What the worker's cache holds of the site at `address`.
const keptIn = async (page, address = site()) => (await keptAt(page, address))[cacheAt(address)] ?? {};

// A request that reaches the host while it is out of reach, but the
// browser's own check for a new worker, is one the worker should have
// answered from what it keeps. (One the host answered before, whose answer
// ended after, is logged after `from` too.)
const workerCheck = /^GET \S*\/sw\.js unanswered$/;
function noRequestMissed(from, what) {
  assert.deepEqual(
    requests.slice(from).filter((request) => request.endsWith(" unanswered") && !workerCheck.test(request)),
    [],
    `with the host gone, ${what} asked the host for these, which the worker keeps`,
  );
}

// The host out of reach, and the tab cut off the network as well (where the
// browser's driver can: WebDriver classic cannot).
async function offline(page, body) {
  const from = requests.length;
  await cutOff(page, body);
  noRequestMissed(from, "the page");
}
async function cutOff(page, body) {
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
  assert.deepEqual(await keptFiles(page), [cacheAt()]);
  assert.deepEqual(await keptIn(page), siteFiles(current), "what the worker kept");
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
// The worker's list of a site's files: each one's line, address and SHA-256.
const workerFiles = (folder) =>
  [...readFileSync(join(folder, "sw.js"), "utf8").matchAll(/^\{"url": "([^"]+)", "revision": "([0-9a-f]{64})", "integrity": "sha256-[^"]+"\}/gm)].map(
    ([line, file, digest]) => ({ line, file, digest }),
  );
// What each file of a site's folder is, as the worker names them.
const siteFiles = (folder) =>
  Object.fromEntries(
    readdirSync(folder)
      .filter((file) => file !== "sw.js")
      .sort()
      .map((file) => [file, sha256(readFileSync(join(folder, file)))]),
  );

// Another build of the site, as a release would make it: `edits` change the
// text of some of its files, then the worker's list is made anew.
function rebuild(from, to, edits) {
  cpSync(from, to, { recursive: true });
  for (const [name, edit] of Object.entries(edits)) {
    const text = readFileSync(join(to, name), "utf8");
    assert.notEqual(edit(text), text, `the edit changes ${name}`);
    writeFileSync(join(to, name), edit(text));
  }
  const worker = join(to, "sw.js");
  let text = readFileSync(worker, "utf8");
  for (const { line, file } of workerFiles(to)) {
    const bytes = readFileSync(join(to, file));
    const integrity = `sha256-${createHash("sha256").update(bytes).digest("base64")}`;
    text = text.replace(line, `{"url": "${file}", "revision": "${sha256(bytes)}", "integrity": "${integrity}"}`);
  }
  writeFileSync(worker, text);
}

// The other builds the tests publish, made when first needed, so that a
// build the rule above does not describe fails the tests that use them, not
// the whole suite at its start.
const current = host.folder;
const raiseVersion = (text) => text.replaceAll(version, nextVersion);
const rebuiltFooter = `confronto_date ${version} · licenza MIT · ricostruita`;
const builds = {};
function made(name) {
  if (builds[name] === undefined) {
    // The rule above is the build's own: the same site made again is the same.
    const again = join(work, "again");
    rmSync(again, { recursive: true, force: true });
    rebuild(current, again, {});
    assert.equal(readFileSync(join(again, "sw.js"), "utf8"), readFileSync(join(current, "sw.js"), "utf8"));
    builds.next = join(work, nextVersion);
    rebuild(current, builds.next, { "index.html": raiseVersion });
    // The one after it, its manifest a line longer too: its install fetches
    // a file after index.html (the files go in the order of their names).
    builds.later = join(work, laterVersion(2));
    rebuild(current, builds.later, {
      "index.html": (text) => text.replaceAll(version, laterVersion(2)),
      "manifest.webmanifest": (text) => `${text}\n`,
    });
    // The same version built again with one file other.
    builds.rebuilt = join(work, `${version}-rebuilt`);
    rebuild(current, builds.rebuilt, {
      "index.html": (text) => text.replace(/<footer>[^<]*<\/footer>/, `<footer>${rebuiltFooter}</footer>`),
    });
  }
  return builds[name];
}

// What the host publishes from now on: a whole version, or one version's
// files with some answered instead from another folder or by a page of the
// host's own, as an error page ("./": the site's address alone, which is
// otherwise index.html).
const errorPage = { html: "<!DOCTYPE html><title>Errore</title><p>Servizio non disponibile</p>" };
const filesOf = (others) =>
  new Map(
    Object.entries(others).map(([name, other]) => {
      const file = name === "./" ? "index.html" : name;
      return [
        name,
        typeof other === "string"
          ? { body: readFileSync(join(other, file)), type: types[extname(file)] }
          : { body: other.html, type: types[".html"] },
      ];
    }),
  );
function publish(folder, others = {}) {
  host.folder = folder;
  host.files = filesOf(others);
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
// device has, running, with every file of it kept.
async function oldVersionStays(page, newWorker, visits = 2) {
  for (let visited = 0; visited < visits; ++visited) {
    const installEnded = await visit(page, newWorker);
    if (newWorker) {
      assert.equal(installEnded, "redundant", "the new worker must not install");
    }
    assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
    assert.deepEqual(await keptFiles(page), [cacheAt()]);
    await versionInUseKept(page);
  }
}

// A whole build published (the next version unless told): the first visit
// after it may still show the old one, the second shows it, and of this
// site's files only the new build's are left, beside the `others` caches
// of the origin (`answered`: files the host answers otherwise, as publish).
async function nextVersionArrives(
  page,
  { folder = made("next"), footer = `confronto_date ${nextVersion} · licenza MIT`, others = [], answered = {} } = {},
) {
  publish(folder, answered);
  const expected = [cacheAt(), ...others].sort();
  await page.goto(site());
  // A minute at most; then what is there tells what went wrong.
  const whole = siteFiles(folder);
  for (const deadline = Date.now() + 60_000; Date.now() < deadline; ) {
    if (isDeepStrictEqual((await keptFiles(page)).sort(), expected) && isDeepStrictEqual(await keptIn(page), whole)) {
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  assert.deepEqual((await keptFiles(page)).sort(), expected, "the caches once the new build is in");
  await page.goto(site());
  assert.equal(await shownVersion(page), footer);
  await wholeDialogue(page);
  assert.deepEqual((await keptFiles(page)).sort(), expected);
  assert.deepEqual(await keptIn(page), siteFiles(folder), "what the new build kept");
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
    // The site at that path stays, its files as the case left them.
    if (base !== "/") {
      host.mounts.push({ base, folder: host.folder, files: host.files, html: reportOnly });
    }
    publish(current);
    host.base = "/";
    host.headers = {};
    await context.close();
  }
}

test("a newly published version shows by the second visit after it, the old files go (those 1.3.x and 1.4.0 kept, named otherwise, too), and other apps' on the same host stay, one named as this site's are", () =>
  publishedCase(async (page) => {
    // The copies earlier releases kept of this site: 1.3.x's in a cache
    // named by the build alone, 1.4.0's in two named by the build and the
    // address; and theirs of another copy, at another path, which stay.
    const elsewhere = `${origin}/altrove/`;
    const earlier = {
      "confronto_date-1.3.1": site(),
      [`confronto_date-1.4.0-0123456789abcdef ${site()}`]: site(),
      [`confronto_date-1.4.0-0123456789abcdef (2) ${site()}`]: site(),
      "confronto_date-1.3.2-0123456789abcdef": elsewhere,
      [`confronto_date-1.4.0-0123456789abcdef ${elsewhere}`]: elsewhere,
    };
    // Other apps' caches, one of them Workbox's precache of an app below
    // this site's address (Workbox's own clean-up of outdated precaches
    // would take it for this site's).
    const otherApps = {
      "altra-app": "/altra-app/",
      "confronto_date-altra": "/altra-app/",
      [`workbox-precache-v2-${origin}/altra-app/`]: "/altra-app/",
    };
    const others = [
      ...Object.keys(otherApps),
      "confronto_date-1.3.2-0123456789abcdef",
      `confronto_date-1.4.0-0123456789abcdef ${elsewhere}`,
    ];
    await page.evaluate(async (planted) => {
      for (const [name, address] of Object.entries(planted)) {
        await (await caches.open(name)).put(address, new Response("<!DOCTYPE html><title>Altra</title>"));
      }
    }, { ...otherApps, ...earlier });
    await nextVersionArrives(page, { others });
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
      publish(made("rebuilt"));
      await oldVersionStays(page, true, 1);
      await offline(page, async () => {
        await page.reload();
        await wholeDialogue(page);
        assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
      });
    } finally {
      await session.send("Storage.overrideQuotaForOrigin", { origin });
    }
    await nextVersionArrives(page, { folder: made("rebuilt"), footer: rebuiltFooter });
  }));

test("published with the worker first, the new version waits for every file", () =>
  publishedCase(async (page) => {
    publish(current, { "sw.js": made("next") });
    await oldVersionStays(page, true);
    await nextVersionArrives(page);
  }));

test("published with the worker last, the new version comes with it", () =>
  publishedCase(async (page) => {
    publish(made("next"), { "sw.js": current });
    await oldVersionStays(page, false);
    await nextVersionArrives(page);
  }));

// (A file the new build shares with the old is not fetched again: the
// device has it.)
test("a file answered with an error page keeps the old version until the host is right", () =>
  publishedCase(async (page) => {
    publish(made("next"), { "index.html": errorPage });
    await oldVersionStays(page, true);
    await nextVersionArrives(page);
  }));

test("the same version built again with other bytes shows by the second visit after it, and only its cache is left, holding every file", () =>
  publishedCase((page) => nextVersionArrives(page, { folder: made("rebuilt"), footer: rebuiltFooter })));

test("the site's address answered stale while index.html is new: the device keeps index.html, which answers for the site's address, and the new version comes", () =>
  publishedCase((page) => nextVersionArrives(page, { answered: { "./": current } })));

test("under a subpath, with every file cached for a day on the way, the update still arrives", () =>
  publishedCase((page) => nextVersionArrives(page), {
    base: "/strumenti/confronto-date/",
    headers: { "Cache-Control": "public, max-age=86400" },
  }));

// The version in use published, and a page of a fresh context.
async function inFreshContext(body) {
  publish(current);
  const context = await browser.createBrowserContext();
  try {
    await body(await openPage(context));
  } finally {
    await context.close();
  }
}
const noScriptFirst = browserName === "webkit" && "WebDriver classic runs no script before the page's own (webkit.mjs)";

// Browsers that run no service worker (Firefox's private windows, some
// apps' own browsers): the property gone, or there and undefined.
for (const [how, script] of [
  ["no serviceWorker in navigator", () => delete Navigator.prototype.serviceWorker],
  [
    "navigator.serviceWorker undefined",
    () => Object.defineProperty(Navigator.prototype, "serviceWorker", { get: () => undefined }),
  ],
]) {
  test(`a browser with no service worker (${how}) runs the site online, and keeps nothing`, { skip: noScriptFirst }, () =>
    inFreshContext(async (page) => {
      const errors = [];
      page.on("pageerror", (error) => errors.push(error.message));
      await page.evaluateOnNewDocument(script);
      await page.goto(site());
      await wholeDialogue(page);
      await page.click("#restart");
      await wholeDialogue(page);
      assert.deepEqual(await keptFiles(page), []);
      assert.deepEqual(errors, []);
    }));
}

// An unrelated app of the same host, whose worker, once in charge, deletes
// every cache of the origin but its own, as many workers do. Its cache's
// name starts as this site's do.
const otherApp = join(work, "other");
const otherCache = "confronto_date-other";
mkdirSync(otherApp);
writeFileSync(
  join(otherApp, "index.html"),
  '<!DOCTYPE html><html lang="it"><title>Altra</title><link rel="icon" href="data:,"><script src="app.js"></script>',
);
writeFileSync(join(otherApp, "app.js"), 'navigator.serviceWorker.register("sw.js");\n');
writeFileSync(
  join(otherApp, "sw.js"),
  `const own = ${JSON.stringify(otherCache)};
self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(own).then((cache) => cache.add("./")).then(() => self.skipWaiting()));
});
self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((name) => name !== own).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()),
  );
});
`,
);

// Until the device keeps every file of `folder` at `address`, and nothing
// else of it: in the worker's cache for that address.
async function keptWhole(page, address, folder) {
  const expected = { [cacheAt(address)]: siteFiles(folder) };
  const deadline = Date.now() + 60_000;
  let kept;
  for (;;) {
    kept = await keptAt(page, address);
    // (WebDriver classic hands objects over with their keys in any order.)
    if (isDeepStrictEqual(kept, expected)) {
      return;
    }
    if (Date.now() > deadline) {
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  assert.deepEqual(kept, expected, `what the device keeps of ${address}, a minute on`);
}

test("on one host, two copies of the site, another build and an app that deletes every cache but its own: each copy keeps its own files, gets them back once lost, and runs a whole dialogue with the host gone", async () => {
  publish(current);
  const copies = [
    { base: "/a/", folder: current, shows: version },
    { base: "/b/", folder: current, shows: version },
    { base: "/c/", folder: made("next"), shows: nextVersion },
  ];
  host.mounts.push(
    ...copies.map(({ base, folder }) => ({ base, folder, files: new Map(), html: reportOnly })),
    { base: "/other/", folder: otherApp, files: new Map(), html: {} },
  );
  const context = await browser.createBrowserContext();
  try {
    const page = await openPage(context);
    const at = (base) => `${origin}${base}`;
    for (const { base, folder } of copies) {
      await page.goto(at(base));
      await waitForWorker(page);
      await wholeDialogue(page);
      await keptWhole(page, at(base), folder);
    }
    // No copy touched another's.
    for (const { base, folder } of copies) {
      await keptWhole(page, at(base), folder);
    }
    await page.goto(at("/other/"));
    await waitForWorker(page);
    assert.deepEqual(await keptFiles(page), [otherCache], "the other app deleted every cache but its own");
    // One more visit to each copy, online, brings its files back.
    for (const { base, folder } of copies) {
      await page.goto(at(base));
      await waitForWorker(page);
      await wholeDialogue(page);
      await keptWhole(page, at(base), folder);
    }
    await offline(page, async () => {
      for (const { base, shows } of copies) {
        await page.goto(at(base));
        await wholeDialogue(page);
        assert.equal(await shownVersion(page), `confronto_date ${shows} · licenza MIT`);
      }
    });
    for (const { base, folder } of copies) {
      await keptWhole(page, at(base), folder);
    }
    assert.ok((await keptFiles(page)).includes(otherCache), "the other app's cache stays");
  } finally {
    await context.close();
  }
});

// Every file of the version in use kept, true to its revision (a newer
// build's file that arrived whole may be kept beside it, for that build's
// install to take).
async function versionInUseKept(page) {
  const kept = Object.entries(await keptIn(page));
  assert.deepEqual(kept.filter(([, digest]) => !/^[0-9a-f]{64}$/.test(digest)), [], "kept as another file");
  const currentKept = Object.entries(siteFiles(current)).filter(([file, digest]) =>
    kept.some(([name, bytes]) => name.replace(/ \(again\)$/, "") === file && bytes === digest),
  );
  assert.deepEqual(Object.fromEntries(currentKept), siteFiles(current), "the files of the version in use");
}

// Some static hosts send index.html to its folder, others the folder to
// index.html. A response that was redirected cannot answer a navigation:
// the worker must keep a copy of it that is not.
for (const [from, to] of [["index.html", "./"], ["./", "index.html"]]) {
  test(`a host that redirects ${from} to ${to}: the page opens at both addresses, online and offline`, async () => {
    host.redirects = new Map([[from, to]]);
    try {
      await inFreshContext(async (page) => {
        const addresses = [site(), `${site()}index.html`];
        await page.goto(addresses[0]);
        await waitForWorker(page);
        await keptWhole(page, site(), current);
        for (const address of addresses) {
          await page.goto(address);
          await wholeDialogue(page);
        }
        await offline(page, async () => {
          for (const address of addresses) {
            await page.goto(address);
            await wholeDialogue(page);
            assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
          }
        });
      });
    } finally {
      host.redirects = new Map();
    }
  });
}

test("after a newer build's install cut short, with its files half kept, the host back to the build in use and that build's files then lost, the next visit online keeps them all again", () =>
  publishedCase(async (page) => {
    // What the browser leaves of a newer build when it ends its install
    // midway: the files it had kept, each under its revision, beside those
    // of the build in use (the next version differs in index.html alone).
    const next = workerFiles(made("next")).find(({ file }) => file === "index.html");
    await page.evaluate(
      async (name, url, html) => {
        const cache = await caches.open(name);
        await cache.put(url, new Response(html, { headers: { "Content-Type": "text/html; charset=utf-8" } }));
        // Then the build in use loses its own.
        for (const request of await cache.keys()) {
          if (request.url !== url) {
            await cache.delete(request);
          }
        }
      },
      cacheAt(),
      `${site()}index.html?__WB_REVISION__=${next.digest}`,
      readFileSync(join(made("next"), "index.html"), "utf8"),
    );
    await page.goto(site());
    await wholeDialogue(page);
    for (const deadline = Date.now() + 60_000; Date.now() < deadline; ) {
      if (Object.keys(await keptIn(page)).length > Object.keys(siteFiles(current)).length) {
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    await versionInUseKept(page);
    await offline(page, async () => {
      await page.reload();
      await wholeDialogue(page);
      assert.equal(await shownVersion(page), `confronto_date ${version} · licenza MIT`);
    });
  }));

// What a device may lose: every cache of the origin (another app's worker,
// the person, the browser), or one file of the site alone, every copy of it.
const loseEveryCache = (page) =>
  page.evaluate(async () => {
    for (const name of await caches.keys()) {
      await caches.delete(name);
    }
  });
const loseFile = (page, file) =>
  page.evaluate(
    async (name, lost) => {
      const cache = await caches.open(name);
      for (const request of await cache.keys()) {
        if (request.url.startsWith(lost)) {
          await cache.delete(request);
        }
      }
    },
    cacheAt(),
    `${site()}${file}?`,
  );

test("one file lost alone, one the page never asks for, is kept again by the next visit online, and no other file is fetched again", () =>
  publishedCase(async (page) => {
    await loseFile(page, "icon-512.png");
    const { "icon-512.png": lost, ...rest } = siteFiles(current);
    assert.deepEqual(await keptIn(page), rest, "the one file lost");
    const from = served.length;
    await page.goto(site());
    await keptWhole(page, site(), current);
    assert.ok(lost);
    assert.deepEqual([...new Set(served.slice(from))].filter((file) => file !== "sw.js"), ["icon-512.png"]);
  }));

const footerOf = (shown) => `confronto_date ${shown} · licenza MIT`;

// Whatever the device keeps of the site is a file of one of `folders`, true
// to its revision: never a page the host sent otherwise.
async function keptOnlyBuilds(page, folders) {
  const known = new Set(folders.flatMap((folder) => Object.values(siteFiles(folder))));
  const strange = Object.entries(await keptIn(page)).filter(([, digest]) => !known.has(digest));
  assert.deepEqual(strange, [], "kept, though no build's file");
}

// A file the device lost that the host can no longer give as the build in
// use lists it: the host has the next build, or rewrites the page (a banner
// of its own), or the device has no room. Online, every visit opens the page
// the host serves; nothing but a build's own files is kept; and once the
// host serves a whole build again, with room, the device keeps it all.
const banner = "<p>Ospitato da Esempio</p>";
const rewrittenPage = () => ({
  html: readFileSync(join(current, "index.html"), "utf8").replace("<main>", `${banner}<main>`),
});
const loseIndex = (page) => loseFile(page, "index.html");
for (const { what, lose, serves, shows, visits = 1, full = false, nextArrives = false } of [
  {
    what: "every cache cleared, the next build published",
    lose: loseEveryCache,
    serves: () => publish(made("next")),
    shows: nextVersion,
    nextArrives: true,
  },
  {
    what: "index.html alone lost, the next build published",
    lose: loseIndex,
    serves: () => publish(made("next")),
    shows: nextVersion,
    nextArrives: true,
  },
  {
    what: "every cache cleared, the host rewriting index.html",
    lose: loseEveryCache,
    serves: () => publish(current, { "index.html": rewrittenPage() }),
    shows: version,
    visits: 2,
  },
  {
    what: "a full device, index.html lost, the host as it was",
    lose: loseIndex,
    serves: () => publish(current),
    shows: version,
    full: true,
  },
]) {
  test(`a lost file the host cannot give again as the build lists it (${what}): online, each visit opens the page the host serves, and only a build's files are kept`, {
    skip: full && browserName !== "chromium" && "only Chromium's DevTools protocol can limit a site's storage",
  }, () =>
    publishedCase(async (page) => {
      await lose(page);
      serves();
      const session = full ? await page.createCDPSession() : null;
      // No room at all: less than the site keeps already.
      await session?.send("Storage.overrideQuotaForOrigin", { origin, quotaSize: 8192 });
      try {
        for (let visited = 0; visited < visits; ++visited) {
          // The worker in charge answers the visit: Firefox, where its answer
          // fails, loads the page past it, which then has no worker. (The
          // browser's check for a new one held back meanwhile: none comes.)
          host.holdsWorker = true;
          try {
            await page.goto(site());
            assert.ok(await page.evaluate(() => navigator.serviceWorker.controller !== null), "the worker answered the visit");
          } finally {
            host.holdsWorker = false;
            heldWorkers.splice(0).forEach((answer) => answer());
          }
          await wholeDialogue(page);
          assert.equal(await shownVersion(page), footerOf(shows));
          const rewritten = host.files.has("index.html");
          assert.equal(await page.evaluate((text) => document.body.innerHTML.includes(text), banner), rewritten);
          await keptOnlyBuilds(page, [current, made("next")]);
          if (full) {
            assert.equal((await keptIn(page))["index.html"], undefined, "with no room, index.html kept");
          }
        }
      } finally {
        await session?.send("Storage.overrideQuotaForOrigin", { origin });
      }
      if (nextArrives) {
        await nextVersionArrives(page);
      } else {
        publish(current);
        await page.goto(site());
        await keptWhole(page, site(), current);
      }
    }));
}

// Whether the device keeps `file` of the build in `folder`, under its
// revision.
const holds = (page, folder, file) =>
  page.evaluate(
    async (name, url) => (await caches.match(url, { cacheName: name })) !== undefined,
    cacheAt(),
    `${site()}${file}?__WB_REVISION__=${siteFiles(folder)[file]}`,
  );
// Until the worker the page put on window[name] is in that state.
const workerState = (page, name, state) =>
  page.waitForFunction((name, state) => window[name].state === state, { polling: 50 }, name, state);

// Three builds at once: the one in use busy (its visit's repair waiting on
// the host for a lost icon), the next installed and waiting for it, the one
// after installing, its new index.html kept already. The next takes over as
// the one in use is done, and deletes what it does not list, that index.html
// too; the last must not take over without it.
test("three builds at once, the one in use busy, the next waiting, the last installing: each takes over in turn, and the last, once in charge, keeps every file of its own and runs with the host gone", () =>
  publishedCase(async (page) => {
    await loseFile(page, "icon-512.png");
    host.holding.add("icon-512.png");
    await page.goto(site());
    await wholeDialogue(page);
    await until(() => heldFiles.has("icon-512.png"), "the build in use to ask for its lost icon");
    // The browser's own check for a new worker, made now; the worker it
    // installs put on window[name]. (Not waiting for update() itself, which
    // Firefox settles only once the install has ended.)
    const checkForWorker = (name) =>
      page.evaluate(async (name) => {
        const registration = await navigator.serviceWorker.getRegistration();
        window[name] = await new Promise((resolve) => {
          registration.addEventListener("updatefound", () => resolve(registration.installing), { once: true });
          registration.update().catch(() => {});
        });
        return window[name] !== null;
      }, name);
    publish(made("next"));
    assert.ok(await checkForWorker("next"), "the next build installs");
    await workerState(page, "next", "installed");
    publish(made("later"));
    host.holding.add("manifest.webmanifest");
    assert.ok(await checkForWorker("later"), "the last build installs");
    await until(() => heldFiles.has("manifest.webmanifest"), "the last build's install to ask for its manifest");
    assert.ok(await holds(page, made("later"), "index.html"), "the last build's install kept its index.html");
    assert.equal(await page.evaluate(() => window.next.state), "installed", "the next build waits for the one in use");
    heldFiles.get("icon-512.png")();
    await workerState(page, "next", "activated");
    heldFiles.get("manifest.webmanifest")();
    await workerState(page, "later", "activated");
    heldFiles.clear();
    assert.deepEqual(await keptIn(page), siteFiles(made("later")), "what the last build keeps once in charge");
    await offline(page, async () => {
      await page.goto(site());
      await wholeDialogue(page);
      assert.equal(await shownVersion(page), footerOf(laterVersion(2)));
    });
  }));

// The worker to publish at an address the site leaves, made beside the site.
const movedWorker = siteFolder.replace(/-site\/?$/, "-moved/sw.js");
// Requests that reach the host while it is out of reach, which the worker
// for a moved site makes by design: it asks the host first.
const askedFirst = [];

// A host that redirects every address of the old one to the new (a pages
// host, once the site has a domain of its own): the browser refuses a
// worker behind a redirect, so the worker a phone has at the old address
// stays. The worker for a moved site, published there before, lets every
// visit reach the host and follow its redirect.
test("a site moved to another origin, the worker for a moved site published at the old address before the host redirects it: a phone that had the site there reaches the new address and its build, and with the host gone runs what it kept at either (at the old address but in WebKit)", async () => {
  const from = "/vecchio/";
  const to = "/nuovo/";
  const oldAddress = `${origin}${from}`;
  const newAddress = `${movedOrigin}${to}`;
  const old = { base: from, folder: current, files: new Map(), html: reportOnly };
  host.mounts.push(old, { base: to, folder: made("next"), files: new Map(), html: reportOnly });
  const context = await browser.createBrowserContext();
  try {
    const page = await openPage(context);
    await page.goto(oldAddress);
    await waitForWorker(page);
    await wholeDialogue(page);
    await keptWhole(page, oldAddress, current);
    // The worker for a moved site, published at the old address, and taken
    // in at the phone's next check for a new worker.
    await page.evaluate(async () => {
      window.before = (await navigator.serviceWorker.getRegistration()).active;
    });
    old.files.set("sw.js", { body: readFileSync(movedWorker), type: types[".js"] });
    await page.evaluate(async () => {
      const registration = await navigator.serviceWorker.getRegistration();
      await registration.update();
    });
    await page.waitForFunction(
      () => navigator.serviceWorker.controller !== window.before && navigator.serviceWorker.controller?.state === "activated",
      { polling: 50 },
    );
    // Then the host redirects the old address, every file of it.
    host.moves.set(from, newAddress);
    for (const address of [oldAddress, `${oldAddress}?utm_source=chat`]) {
      await page.goto(address);
      await waitForWorker(page);
      assert.equal(new URL(await page.evaluate(() => location.href)).origin, movedOrigin);
      await wholeDialogue(page);
      assert.equal(await shownVersion(page), footerOf(nextVersion));
    }
    await keptWhole(page, newAddress, made("next"));
    await offline(page, async () => {
      await page.goto(newAddress);
      await wholeDialogue(page);
      assert.equal(await shownVersion(page), footerOf(nextVersion));
    });
    // At the old address, the worker for a moved site asks the host first.
    // WebKit, once a visit there was redirected, keeps the old address's
    // cache but empties it (seen in WebKitGTK): no copy left to run there.
    if (browserName === "webkit") {
      return;
    }
    const asked = requests.length;
    await cutOff(page, async () => {
      await page.goto(oldAddress);
      await wholeDialogue(page);
      assert.equal(await shownVersion(page), footerOf(version));
    });
    const missed = requests.slice(asked).filter((request) => request.endsWith(" unanswered"));
    assert.deepEqual(
      missed.filter((request) => !request.startsWith(`GET ${from}`) && !workerCheck.test(request)),
      [],
      "asked of the host, not at the old address",
    );
    askedFirst.push(...missed);
  } finally {
    await context.close();
  }
});

// Only the installed app asks the browser to keep the site's storage; the
// answer, or no such call at all, changes nothing on the page.
for (const [how, installed, answer] of [
  ["the installed app, granted", true, "granted"],
  ["the installed app, refused", true, "refused"],
  ["the installed app, the call failing", true, "failing"],
  ["the installed app, no such call", true, "missing"],
  ["a tab", false, "granted"],
]) {
  test(`keeping the site's storage: ${how}`, { skip: noScriptFirst }, () =>
    inFreshContext(async (page) => {
      await page.evaluateOnNewDocument(
        (installed, answer) => {
          window.persistAsked = 0;
          const matchMedia = window.matchMedia.bind(window);
          window.matchMedia = (query) =>
            query === "(display-mode: standalone)" ? { ...matchMedia(query), matches: installed, media: query } : matchMedia(query);
          if (answer === "missing") {
            Object.defineProperty(Navigator.prototype, "storage", { get: () => undefined });
          } else {
            StorageManager.prototype.persist = () => {
              window.persistAsked += 1;
              return answer === "failing" ? Promise.reject(new TypeError("persist")) : Promise.resolve(answer === "granted");
            };
          }
        },
        installed,
        answer,
      );
      await page.goto(site());
      await waitForWorker(page);
      await wholeDialogue(page);
      const asked = await page.evaluate(() => window.persistAsked);
      assert.equal(asked, installed && answer !== "missing" ? 1 : 0);
      await keptWhole(page, site(), current);
    }));
}

// What WebKit's driver cannot watch, watched in a second WebKit through its
// own inspector: a first visit, then a whole dialogue with the host gone,
// each page from its first byte.
test("in WebKit, watched through its inspector: a first visit online and a dialogue offline make no request but the site's, and raise no console error or warning, no policy violation and no failed load", {
  skip: browserName !== "webkit" && "Chromium's and Firefox's drivers watch every page throughout",
}, async () => {
  publish(current);
  const watched = await watchWebKit();
  let from;
  try {
    await watched.goto(site());
    await watched.waitFor("navigator.serviceWorker.controller !== null", "the worker");
    from = requests.length;
    host.answers = false;
    await watched.reload();
    await watched.dialogue(["1 1 1970 1 3 1970"]);
  } finally {
    host.answers = true;
    watched.close();
  }
  noRequestMissed(from, "the watched page");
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
  assert.deepEqual(
    requests.filter(
      (request) =>
        !/ (200|204)$/.test(request) && !workerCheck.test(request) && !redirected.includes(request) && !askedFirst.includes(request),
    ),
    [],
  );
  assert.deepEqual(problems, []);
});
