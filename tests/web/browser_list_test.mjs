// README names the oldest version of each browser the page is made for; the
// list itself is web/.browserslistrc, read with the caniuse-lite data pinned
// in tests/web/package-lock.json. An update of that data that moves the list
// fails here until README follows.
//   node tests/web/browser_list_test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import browserslist from "browserslist";

// The data is the lockfile's on purpose: the list moves only when it does.
process.env.BROWSERSLIST_IGNORE_OLD_DATA = "1";
const root = new URL("../../", import.meta.url);

function oldestOnTheList() {
  const oldest = {};
  for (const entry of browserslist(undefined, { path: fileURLToPath(new URL("web/", root)) })) {
    const [name, versions] = entry.split(" ");
    const version = versions.split("-")[0];
    const older = (a, b) => a.localeCompare(b, "en", { numeric: true }) < 0;
    if (!(name in oldest) || older(version, oldest[name])) {
      oldest[name] = version;
    }
  }
  return oldest;
}

// What the oldest iPhone's Safari on the list holds back (the language of
// the scripts, a style exception, Workbox's version) says so where it is
// chosen, as "floor: iOS VERSION": a list that moves fails here, naming each
// choice to think again. It reads what the choices say, not what they do:
// the compat lint checks the scripts themselves against the list.
const heldBack = ["web/bundle-worker", "web/sw.js", "tests/web/eslint.config.mjs", "tests/web/stylelint.config.mjs",
  "doc/building.md"];
test("every choice the oldest iPhone holds back names the list's oldest iOS", () => {
  const floor = oldestOnTheList().ios_saf;
  for (const file of heldBack) {
    const named = [...readFileSync(new URL(file, root), "utf8").matchAll(/floor:\s+iOS\s+([\d.]+)/g)].map((m) => m[1]);
    assert.ok(named.length > 0, `${file} names no floor ("floor: iOS VERSION")`);
    for (const version of named) {
      assert.equal(version, floor, `${file} was chosen for iOS ${version}; the list's oldest is now iOS ${floor}: choose again`);
    }
  }
});

test("README names the oldest Chrome, Edge, Firefox, iOS and Safari on the list", () => {
  const readme = readFileSync(new URL("README.md", root), "utf8").replace(/\s+/g, " ");
  const named = /Chrome from (\S+), Edge from (\S+), Firefox from (\S+), Safari and every browser on an iPhone or an iPad from iOS (\S+) \(on a Mac, Safari from ([^)\s]+)\)/.exec(readme);
  assert.ok(named, "README's sentence that names the oldest browsers");
  const [, chrome, edge, firefox, ios_saf, safari] = named;
  const oldest = oldestOnTheList();
  assert.deepEqual(
    { chrome, edge, firefox, ios_saf, safari },
    { chrome: oldest.chrome, edge: oldest.edge, firefox: oldest.firefox, ios_saf: oldest.ios_saf, safari: oldest.safari },
  );
});
