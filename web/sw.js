// Keeps the site's files on this device, so that the page opens and runs
// with no connection. Each build keeps them in a cache of its own, named by
// the version and by a digest of this very worker (which carries the digest
// of every file), so that a build never writes into, nor deletes, the copy
// another build runs on: not an older version's, and not the same version
// published again with other bytes. A newly published build is fetched by
// the first visit after it (which still shows the old one), takes over once
// every file of it is kept, and only then deletes the other builds' files;
// the next visit shows it.
//
// A host is often published one file at a time, so a visit may find some
// files of the new build beside some of the old, or an error page sent as
// a success, or a stale copy from a cache on the way. This build keeps
// nothing unless every file is exactly what was built: otherwise its
// install fails, the browser drops it, the build the device has stays in
// charge, and the next visit tries again. So does a device out of space.
"use strict";
const prefix = "confronto_date-";
const keptFiles = `${prefix}@BUILD@`;
// Every file this build keeps, and the SHA-256 of its bytes as built.
const files = @FILES@;

async function sha256(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// All files, each from the site itself (past any copy the browser keeps of
// its own) and each checked, before anything is kept.
async function fetchThisBuild() {
  return Promise.all(
    Object.entries(files).map(async ([file, expected]) => {
      const response = await fetch(new Request(file, { cache: "reload" }));
      if (!response.ok) {
        throw new Error(`${file}: status ${response.status}`);
      }
      if ((await sha256(await response.clone().arrayBuffer())) !== expected) {
        throw new Error(`${file} is not the one of ${keptFiles}`);
      }
      return [file, response];
    }),
  );
}

self.addEventListener("install", (event) => {
  event.waitUntil(
    (async () => {
      const fetched = await fetchThisBuild();
      // A cache by this name can only be this same build's, left half
      // written when an earlier try was cut short: it starts again empty.
      await caches.delete(keptFiles);
      const cache = await caches.open(keptFiles);
      try {
        await Promise.all(fetched.map(([file, response]) => cache.put(file, response)));
      } catch (error) {
        // A device out of space: keep no half of a build either.
        await caches.delete(keptFiles);
        throw error;
      }
      await self.skipWaiting();
    })(),
  );
});

// Every file is in: the other builds of this site go, and nothing else of
// the same origin.
self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) =>
        Promise.all(
          names.filter((name) => name.startsWith(prefix) && name !== keptFiles).map((name) => caches.delete(name)),
        ),
      )
      .then(() => self.clients.claim()),
  );
});

// A link often arrives with a query string added (as messaging apps do):
// it is the same file.
self.addEventListener("fetch", (event) => {
  if (event.request.method !== "GET") {
    return;
  }
  event.respondWith(
    caches
      .match(event.request, { cacheName: keptFiles, ignoreSearch: true })
      .then((kept) => kept || fetch(event.request)),
  );
});
