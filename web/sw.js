// Keeps the site's files on this device, so that the page opens and runs
// with no connection: Workbox's precaching, bundled into this one file by
// web/bundle-worker, with the file list written in by web/make-page.
//
// Each file is listed with its revision and the SHA-256 of its bytes as
// built (`integrity`), so that the browser itself checks every byte fetched
// to be kept: a file the host serves stale, half published or rewritten (an
// error page sent as a success) makes the install fail, the browser drops
// the new build, the one the device has stays in charge, and the next visit
// tries again. So does a device out of space. Nothing else the host sends is
// ever kept. Workbox keeps the files of every build of one address (the
// worker's scope) in one cache named by that address, each under its URL
// and revision, so a build never overwrites a file another build runs on.
// Copies at other paths of the same host (a pages host gives every project
// of one account the same origin) have their own cache, and nothing else of
// the origin is touched: not even by Workbox's clean-up of outdated
// precaches, which would delete every app's precache whose name holds this
// address, those of the apps below it too.
//
// Another app of the same origin may delete this site's cache (many workers
// delete every cache but their own), and so may the person or the browser.
// A file found missing is fetched again, checked by its digest: each visit
// (a navigation) has every file of the build kept, those the page never
// asks for too (the icons of the home screen, the manifest), which would
// otherwise be lost for good (`keepMissingFiles`). Meanwhile a request the
// kept files cannot answer goes to the host as it is, unkept: the page the
// host serves opens, whatever it is (the next build's, one the host
// rewrites), with room on the device or none.
// Workbox 6.6.0: 7.3 and later call Promise.allSettled, which the oldest
// iPhones on the browser list lack (floor: iOS 12.2).
import { PrecacheController } from "workbox-precaching/PrecacheController.js";

const scope = self.registration.scope;
const controller = new PrecacheController({ cacheName: `confronto_date-precache-v2-${scope}` });
const { strategy } = controller;
const { cacheName } = strategy;
// Every file of the build: its URL, its revision and its SHA-256, written in
// by web/make-page.
controller.addToCacheList(self.__WB_MANIFEST);
const files = Array.from(controller.getURLsToCacheKeys());
const kept = (cacheKey) => caches.match(cacheKey, { cacheName });

// One try at a time; one that fails leaves what is kept as it was (each file
// is kept only once checked), and the next visit tries again. Tells whether
// every file is kept.
let keeping = null;
function keepMissingFiles(event) {
  if (keeping === null) {
    keeping = Promise.all(
      files.map(([url, cacheKey]) =>
        strategy
          .handle({
            event,
            request: new Request(url, { cache: "reload", credentials: "same-origin" }),
            params: { cacheKey, integrity: controller.getIntegrityForCacheKey(cacheKey) },
          })
          .then(() => kept(cacheKey), () => undefined),
      ),
    ).then((responses) => {
      keeping = null;
      return responses.every(Boolean);
    });
  }
  return keeping;
}

// A link often arrives with a query string added (as messaging apps do): it
// is the same page. The site's address is its index.html.
self.addEventListener("fetch", (event) => {
  const { request } = event;
  const url = new URL(request.url);
  url.search = "";
  if (url.pathname.endsWith("/")) {
    url.pathname += "index.html";
  }
  const cacheKey = controller.getCacheKeyForURL(url.href);
  if (request.method === "GET" && cacheKey !== undefined) {
    // Storage that fails to answer (a browser's own fault) is a file not kept.
    event.respondWith(kept(cacheKey).catch(() => undefined).then((response) => response || fetch(request)));
  }
  if (request.mode === "navigate") {
    event.waitUntil(keepMissingFiles(event));
  }
});

self.addEventListener("install", (event) => {
  controller.install(event);
  self.skipWaiting();
});

// The caches in which 1.3.x and 1.4.0 kept this site at this address: 1.3.x's
// named by the build alone (a version, and maybe the start of a digest) and
// told by the site's own address among their files; 1.4.0's named by the
// build and the address. Another address's, and every other app's, stay.
function earlierRelease(name) {
  if (name.startsWith("confronto_date-") && name.endsWith(` ${scope}`)) {
    return /^confronto_date-[0-9]+\.[0-9]+\.[0-9]+-[0-9a-f]{16}( \(2\))? /.test(name);
  }
  return /^confronto_date-[0-9]+\.[0-9]+\.[0-9]+(-[0-9a-f]{16})?$/.test(name) && caches.match(scope, { cacheName: name });
}
// In charge, the build first keeps every file of its own (an older build's
// activation, while this one was installing, may have deleted some), and
// only then deletes what earlier builds and releases kept here: it never
// runs without its files while the host can give them.
self.addEventListener("activate", (event) => {
  event.waitUntil(
    keepMissingFiles(event).then(
      (whole) =>
        whole &&
        caches.keys().then((names) =>
          Promise.all([
            controller.activate(event),
            ...names.map(async (name) => (await earlierRelease(name)) && caches.delete(name)),
          ]),
        ),
    ),
  );
  self.clients.claim();
});
