// Keeps the site's files on this device, so that the page opens and runs
// with no connection. They are kept under the version's name: a newly
// published version is fetched by the first visit after it (which still
// shows the old one), takes over at once, and deletes the older versions'
// files; the next visit shows it.
"use strict";
const prefix = "confronto_date-";
const keptFiles = `${prefix}@VERSION@`;
const files = [
  "./",
  "index.html",
  "manifest.webmanifest",
  "icon-192.png",
  "icon-512.png",
  "icon-maskable-512.png",
  "favicon.ico",
];

self.addEventListener("install", (event) => {
  event.waitUntil(
    caches
      .open(keptFiles)
      // From the site itself, past any copy the browser keeps of its own.
      .then((cache) => cache.addAll(files.map((file) => new Request(file, { cache: "reload" }))))
      .then(() => self.skipWaiting()),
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
