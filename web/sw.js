// Keeps the site's files on this device, so that the page opens and runs
// with no connection. They are kept under the version's name: a newly
// published version is fetched by the first visit after it (which still
// shows the old one), takes over at once, and deletes the older versions'
// files; the next visit shows it.
//
// A host is often published one file at a time, so a visit may find some
// files of the new version beside some of the old, or an error page sent as
// a success, or a stale copy from a cache on the way. This version keeps
// nothing unless every file is exactly what was built: otherwise its
// install fails, the browser drops it, the version the device has stays in
// charge, and the next visit tries again.
"use strict";
const prefix = "confronto_date-";
const keptFiles = `${prefix}@VERSION@`;
// Every file this version keeps, and the SHA-256 of its bytes as built.
const files = @FILES@;

async function sha256(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// All files, each from the site itself (past any copy the browser keeps of
// its own) and each checked, before anything is kept.
async function fetchThisVersion() {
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
      const fetched = await fetchThisVersion();
      const cache = await caches.open(keptFiles);
      try {
        await Promise.all(fetched.map(([file, response]) => cache.put(file, response)));
      } catch (error) {
        // A device out of space: keep no half of a version either.
        await caches.delete(keptFiles);
        throw error;
      }
      await self.skipWaiting();
    })(),
  );
});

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

self.addEventListener("fetch", (event) => {
  if (event.request.method !== "GET") {
    return;
  }
  event.respondWith(
    caches
      .open(keptFiles)
      .then((cache) => cache.match(event.request, { ignoreSearch: true }))
      .then((kept) => kept ?? fetch(event.request)),
  );
});
