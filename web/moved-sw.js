// The worker to publish as sw.js at an address the site is leaving, before
// the host redirects that address to the new one (doc/releasing.md). A
// browser refuses a worker behind a redirect, so once the host redirects,
// the worker a phone has there can never be replaced, and it answers every
// visit from what it keeps: this one, taken in before, lets each visit go to
// the host, and so follow the redirect to the new address and its build.
// With no connection the copy the site's worker kept here answers, as it did.
self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("fetch", (event) => {
  const { request } = event;
  if (request.method === "GET") {
    event.respondWith(
      fetch(request).catch((error) => {
        // Kept under its address with its revision as the query string; the
        // site's address is its index.html.
        const url = new URL(request.url);
        if (url.pathname.endsWith("/")) {
          url.pathname += "index.html";
        }
        return caches.match(url.href, { ignoreSearch: true }).then((kept) => kept || Promise.reject(error));
      }),
    );
  }
});
