// Keeps the site's files on this device, so that the page opens and runs
// with no connection: Workbox's precaching, bundled into this one file by
// web/bundle-worker, with the file list written in by web/make-page.
//
// Each file is listed with its revision and the SHA-256 of its bytes as
// built (`integrity`), so that the browser itself checks every byte fetched:
// a file the host serves stale, half published or rewritten (an error page
// sent as a success) makes the install fail, the browser drops the new
// build, the one the device has stays in charge, and the next visit tries
// again. So does a device out of space. Workbox keeps the files of every
// build of one address (the worker's scope) in one cache named by that
// address, each under its URL and revision, so a build never overwrites a
// file another build runs on; once a new build is in charge it deletes the
// files no longer listed (a newer build still installing may lose some of
// its own then: it fetches them again at the first visit it serves).
// Copies at other paths of the same host (a pages host gives every project
// of one account the same origin) have their own cache, and nothing else of
// the origin is touched: not even by Workbox's clean-up of outdated
// precaches, which would delete every app's precache whose name holds this
// address, those of the apps below it too.
//
// Another app of the same origin may delete this site's cache (many workers
// delete every cache but their own), and so may the person or the browser.
// A file found missing is fetched again, checked by its digest. Workbox
// does that for a file the page asks for; but a page never asks for most of
// them (the icons of the home screen, the manifest), which would then be
// lost for good. So each visit has Workbox check that every file of the
// build is kept, and fetch again any that is not (`keepMissingFiles`).
import { clientsClaim, setCacheNameDetails } from "workbox-core";
import { PrecacheController, PrecacheRoute } from "workbox-precaching";
import { registerRoute } from "workbox-routing";

// Every file of the build: its URL, its revision and its SHA-256, written in
// by web/make-page.
const manifest = self.__WB_MANIFEST;

setCacheNameDetails({ prefix: "confronto_date" });

// One at a time; a try that fails leaves what is kept as it was (each file
// is kept only once checked), and the next file found missing tries again.
let keeping = null;
function keepMissingFiles(event) {
  if (keeping === null) {
    keeping = Promise.all(
      Array.from(controller.getURLsToCacheKeys(), ([url, cacheKey]) =>
        controller.strategy
          .handle({
            event,
            request: new Request(url, { cache: "reload", credentials: "same-origin" }),
            params: { cacheKey, integrity: controller.getIntegrityForCacheKey(cacheKey) },
          })
          .catch(() => undefined),
      ),
    ).then(() => {
      keeping = null;
    });
  }
  return keeping;
}

const controller = new PrecacheController();
controller.precache(manifest);
// Before Workbox's route: Chromium ran no listener after the one that
// answered the request.
self.addEventListener("fetch", (event) => {
  if (event.request.mode === "navigate") {
    event.waitUntil(keepMissingFiles(event));
  }
});

// A link often arrives with a query string added (as messaging apps do): it
// is the same page. The site's address is its index.html.
registerRoute(
  new PrecacheRoute(controller, { ignoreURLParametersMatching: [/./], directoryIndex: "index.html", cleanURLs: false }),
);

self.addEventListener("install", () => self.skipWaiting());
clientsClaim();

// The caches in which 1.3.x and 1.4.0 kept this site at this address, once
// this build is whole (it is, once active): 1.3.x's named by the build alone
// (a version, and maybe the start of a digest) and told by the site's own
// address among their files; 1.4.0's named by the build and the address.
// Another address's, and every other app's, stay.
const scope = self.registration.scope;
async function earlierReleases(name) {
  if (name.startsWith("confronto_date-") && name.endsWith(` ${scope}`)) {
    return /^confronto_date-[0-9]+\.[0-9]+\.[0-9]+-[0-9a-f]{16}( \(2\))? /.test(name);
  }
  if (!/^confronto_date-[0-9]+\.[0-9]+\.[0-9]+(-[0-9a-f]{16})?$/.test(name)) {
    return false;
  }
  return (await (await caches.open(name)).match(scope)) !== undefined;
}
self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys().then((names) => Promise.all(names.map(async (name) => (await earlierReleases(name)) && caches.delete(name)))),
  );
});
