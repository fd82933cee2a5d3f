// Keeps the site's files on this device, so that the page opens and runs
// with no connection. Each build keeps them in a cache of its own, named by
// the build (the version, and a digest of this very worker, which carries
// the digest of every file) and by the address the site is published at
// (the worker's scope), so that a build never writes into, nor deletes, the
// copy another build runs on: not an older version's, not the same version
// published again with other bytes, and not the same build published at
// another path of the same host (a pages host gives every project of one
// account the same origin). A newly published build is fetched by the first
// visit after it (which still shows the old one), takes over once every
// file of it is kept, and only then deletes the older builds' files of the
// same address; the next visit shows it. Nothing else of the origin is ever
// touched: other apps' caches stay, whatever they are named.
//
// A host is often published one file at a time, so a visit may find some
// files of the new build beside some of the old, or an error page sent as
// a success, or a stale copy from a cache on the way. This build keeps
// nothing unless every file is exactly what was built: otherwise its
// install fails, the browser drops it, the build the device has stays in
// charge, and the next visit tries again. So does a device out of space.
//
// Another app of the same origin may delete this build's files (many
// workers delete every cache but their own), and so may the person. A file
// found missing is fetched from the site, and the whole build is kept
// again, checked as at install, into a cache that takes over from the old
// one only once it is whole.
"use strict";
const prefix = "confronto_date-";
const build = "@BUILD@";
// Every file this build keeps, and the SHA-256 of its bytes as built.
const files = @FILES@;

const scope = self.registration.scope;
// Two names, used in turn: a copy is kept anew into the one not in use.
const names = [`${prefix}${build} ${scope}`, `${prefix}${build} (2) ${scope}`];
const addresses = Object.keys(files).map((file) => new URL(file, self.location.href).href);

async function sha256(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// All files, each from the site itself (past any copy the browser keeps of
// its own) and each checked, before anything is kept.
async function fetchThisBuild() {
  return Promise.all(
    Object.keys(files).map(async (file) => {
      const response = await fetch(new Request(file, { cache: "reload" }));
      if (!response.ok) {
        throw new Error(`${file}: status ${response.status}`);
      }
      if ((await sha256(await response.clone().arrayBuffer())) !== files[file]) {
        throw new Error(`${file} is not the one of ${build}`);
      }
      return [file, response];
    }),
  );
}

// How many of this build's files a cache by that name holds (-1: none by
// that name).
async function keptIn(name) {
  if (!(await caches.has(name))) {
    return -1;
  }
  const cache = await caches.open(name);
  const found = await Promise.all(addresses.map((address) => cache.match(address)));
  return found.filter((response) => response !== undefined).length;
}

// Every file, checked, into a fresh cache: the one of the two names that
// holds less (a copy half written before, or none), so that the copy in use
// is never the one written. The other goes once this one is whole; a write
// that fails (a device out of space) leaves no half copy behind. Nothing is
// written unless `wanted()` still holds once every file is fetched, and
// nothing is kept unless it still holds once every file is written.
async function keepThisBuild(wanted = async () => true) {
  const fetched = await fetchThisBuild();
  if (!(await wanted())) {
    return;
  }
  const [first, second] = await Promise.all(names.map(keptIn));
  const [fresh, old] = first <= second ? names : [names[1], names[0]];
  await caches.delete(fresh);
  const cache = await caches.open(fresh);
  try {
    await Promise.all(fetched.map(([file, response]) => cache.put(file, response)));
  } catch (error) {
    await caches.delete(fresh);
    throw error;
  }
  if (!(await wanted())) {
    await caches.delete(fresh);
    return;
  }
  await caches.delete(old);
}

self.addEventListener("install", (event) => {
  event.waitUntil(keepThisBuild().then(() => self.skipWaiting()));
});

// A cache of another build of this site at this same address.
function otherBuildHere(name) {
  return name.startsWith(prefix) && name.endsWith(` ${scope}`) && !names.includes(name);
}

// The caches of this site's older builds at this same address: by their
// name, and, for those named before the address was part of the name (a
// version, and maybe the start of a digest), by the site's own address
// among the files they hold.
async function olderBuilds(name) {
  if (otherBuildHere(name)) {
    return true;
  }
  if (!/^confronto_date-[0-9]+\.[0-9]+\.[0-9]+(-[0-9a-f]{16})?$/.test(name)) {
    return false;
  }
  return (await (await caches.open(name)).match(scope)) !== undefined;
}

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((all) => Promise.all(all.map(async (name) => (await olderBuilds(name)) && caches.delete(name))))
      .then(() => self.clients.claim()),
  );
});

// Not while a newer build is on its way or has taken over (it keeps its own
// files, deleting this build's: once this build is active, any other
// build's cache of this address is a newer one's), and one at a time. A try
// that fails leaves things as they were: the next file found missing tries
// again.
let repairing = null;
async function noNewer() {
  const registration = self.registration;
  if (registration.installing !== null || registration.waiting !== null) {
    return false;
  }
  return !(await caches.keys()).some(otherBuildHere);
}
function repair() {
  if (repairing === null) {
    repairing = noNewer()
      .then((free) => (free ? keepThisBuild(noNewer) : undefined))
      .catch(() => {})
      .then(() => {
        repairing = null;
      });
  }
  return repairing;
}

// A copy cut short (the worker ended while writing it) goes, once in each
// run of the worker and before any repair, if the other copy is whole.
let tidied = null;
function tidy() {
  if (tidied === null) {
    tidied = Promise.all(names.map(keptIn))
      .then(([first, second]) => {
        const whole = addresses.length;
        if (first === whole && second >= 0 && second < whole) {
          return caches.delete(names[1]);
        }
        if (second === whole && first >= 0 && first < whole) {
          return caches.delete(names[0]);
        }
        return undefined;
      })
      .catch(() => {});
  }
  return tidied;
}

// A link often arrives with a query string added (as messaging apps do):
// it is the same file.
async function kept(request) {
  for (const cacheName of names) {
    const response = await caches.match(request, { cacheName, ignoreSearch: true });
    if (response !== undefined) {
      return response;
    }
  }
  return undefined;
}

self.addEventListener("fetch", (event) => {
  if (event.request.method !== "GET") {
    return;
  }
  // Storage that cannot be read is a file not kept: the site answers.
  const found = kept(event.request).catch(() => undefined);
  event.respondWith(found.then((response) => response || fetch(event.request)));
  const url = new URL(event.request.url);
  url.search = "";
  const ours = addresses.includes(url.href);
  event.waitUntil(
    Promise.all([found, tidy()]).then(([response]) => (response === undefined && ours ? repair() : undefined)),
  );
});
