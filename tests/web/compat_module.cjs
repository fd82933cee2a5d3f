// Holds the built module, and the page's policy for it, against the browsers
// in web/.browserslistrc:
//     node tests/web/compat_module.cjs MODULE.wasm PAGE.html...
// The WebAssembly features the module uses (binaryen's wasm-opt validates it
// with only the features allowed), and 64-bit integers across its imports and
// exports (which JavaScript passes as BigInt), must run in every browser on
// the list that has WebAssembly, by caniuse's data (browserslist's own). Each
// page's Content-Security-Policy must let those browsers compile it, by
// MDN's data. Names each feature and each browser that lacks it; exits 1 if
// any does.
"use strict";
const { spawnSync } = require("child_process");
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

const root = path.join(__dirname, "..", "..");
// The data comes pinned with the checks' other tools, in tests/web.
const fromTests = createRequire(path.join(root, "tests/web/package.json"));
const browserslist = fromTests("browserslist");
const caniuse = fromTests("caniuse-lite");
const mdn = fromTests("@mdn/browser-compat-data");

// binaryen's name for each feature, and caniuse's (none: no browser is known
// to run it).
const wasmFeatures = [
  ["sign-ext", "wasm-signext"],
  ["mutable-globals", "wasm-mutable-globals"],
  ["nontrapping-float-to-int", "wasm-nontrapping-fptoint"],
  ["bulk-memory", "wasm-bulk-memory"],
  ["multivalue", "wasm-multi-value"],
  ["reference-types", "wasm-reference-types"],
  ["simd", "wasm-simd"],
  ["relaxed-simd", "wasm-relaxed-simd"],
  ["threads", "wasm-threads"],
  ["tail-call", "wasm-tail-calls"],
  ["extended-const", "wasm-extended-const"],
  ["gc", "wasm-gc"],
  ["exception-handling", null],
  ["memory64", null],
  ["typed-function-references", null],
];
// binaryen will not have gc on without reference-types: the module is tried
// without both.
const needing = { "reference-types": ["gc"] };

function supports(caniuseId, browser) {
  if (caniuseId === null) {
    return false;
  }
  const [agent, version] = browser.split(" ");
  const stats = caniuse.feature(caniuse.features[caniuseId]).stats[agent] || {};
  // "u", unknown, counts as missing: only what the data knows is promised.
  return (stats[version] || "u").split(" ")[0] === "y";
}

function wasmOpt(args) {
  return spawnSync("wasm-opt", [...args, "-o", "/dev/null"], { encoding: "utf8" });
}

const [modulePath, ...pages] = process.argv.slice(2);
if (!modulePath) {
  console.error("usage: node tests/web/compat_module.cjs MODULE.wasm PAGE.html...");
  process.exit(2);
}
const list = browserslist(undefined, { path: path.join(root, "web") });
const withWasm = list.filter((browser) => supports("wasm", browser));
const withoutWasm = list.filter((browser) => !withWasm.includes(browser));
let failed = false;
const fail = (message) => {
  console.log(`FAIL ${message}`);
  failed = true;
};

console.log(`${list.length} browsers on the list; without WebAssembly (the page's sentence): ` +
  (withoutWasm.join(", ") || "none"));

// The features every browser on the list with WebAssembly runs, and the
// module validated with those alone.
const allowed = wasmFeatures.filter(([, id]) => withWasm.every((browser) => supports(id, browser)));
const allowedFlags = allowed.map(([name]) => `--enable-${name}`);
console.log(`WebAssembly features the list allows beyond the first version: ` +
  (allowed.map(([name]) => name).join(", ") || "none"));
// With every feature on, the module reads: what fails below is a feature.
const reading = wasmOpt(["--all-features", modulePath]);
const validation = wasmOpt(["--mvp-features", ...allowedFlags, modulePath]);
if (reading.status !== 0) {
  fail(`wasm-opt cannot read ${modulePath}: ${reading.error || (reading.stderr + reading.stdout).trim()}`);
} else if (validation.status === 0) {
  console.log(`${modulePath}: uses no other feature`);
} else {
  // Each feature the module cannot do without, and who lacks it.
  for (const [name, id] of wasmFeatures) {
    const off = [name, ...(needing[name] || [])].map((feature) => `--disable-${feature}`);
    if (wasmOpt(["--all-features", ...off, modulePath]).status !== 0) {
      const lacking = withWasm.filter((browser) => !supports(id, browser));
      if (lacking.length > 0) {
        fail(`${modulePath} uses the WebAssembly feature ${name}, which these lack: ${lacking.join(", ")}`);
      }
    }
  }
  fail(`${modulePath} does not validate with the features the list allows:\n` +
    (validation.stderr + validation.stdout).trim());
}

// 64-bit integers in the signature of an import or an export, which
// JavaScript sees as BigInt.
const text = spawnSync("wasm-dis", [modulePath], { encoding: "utf8", maxBuffer: 1 << 28 });
if (text.status !== 0) {
  fail(`wasm-dis cannot read ${modulePath}: ${text.error || text.stderr.trim()}`);
} else {
  const signatures = new Map();
  for (const match of text.stdout.matchAll(/^ \(func (\$\S+)([^\n]*)/gm)) {
    signatures.set(match[1], match[2]);
  }
  const boundary = [];
  for (const match of text.stdout.matchAll(/^ \(import "([^"]+)" "([^"]+)" \(func \S+([^\n]*)/gm)) {
    boundary.push([`import ${match[1]}.${match[2]}`, match[3]]);
  }
  for (const match of text.stdout.matchAll(/^ \(export "([^"]+)" \(func (\$\S+)\)\)/gm)) {
    boundary.push([`export ${match[1]}`, signatures.get(match[2]) || ""]);
  }
  const lacking = withWasm.filter((browser) => !supports("wasm-bigint", browser));
  for (const [name, signature] of boundary) {
    if (/\bi64\b/.test(signature) && lacking.length > 0) {
      fail(`${modulePath}: ${name} passes a 64-bit integer, a BigInt in JavaScript, which these lack: ` +
        lacking.join(", "));
    }
  }
  console.log(`${modulePath}: ${boundary.length} imports and exports checked for 64-bit integers`);
}

// The policy: browsers older than the 'wasm-unsafe-eval' keyword compile a
// module only under 'unsafe-eval'. Firefox before the keyword held no module
// to the policy, which MDN's data does not say.
const mdnNames = {
  and_chr: "chrome_android", and_ff: "firefox_android", android: "webview_android", chrome: "chrome",
  edge: "edge", firefox: "firefox", ios_saf: "safari_ios", op_mob: "opera_android", opera: "opera",
  safari: "safari", samsung: "samsunginternet_android",
};
const unenforced = ["firefox", "firefox_android"];
const keyword = mdn.http.headers["Content-Security-Policy"]["script-src"]["wasm-unsafe-eval"].__compat.support;
const number = (version) => String(version).replace("≤", "").split(".").map(Number);
function older(version, than) {
  const [a, b] = [number(version), number(than)];
  for (let i = 0; i < Math.max(a.length, b.length); ++i) {
    if ((a[i] || 0) !== (b[i] || 0)) {
      return (a[i] || 0) < (b[i] || 0);
    }
  }
  return false;
}
// When each browser on the list took the keyword: true for a version
// unknown, false for never, null for no record.
function keywordSince(browser) {
  const mdnName = mdnNames[browser.split(" ")[0]];
  const record = mdnName && [].concat(keyword[mdnName] || [])[0];
  return record ? record.version_added : null;
}
const unknownToMdn = withWasm.filter((browser) => keywordSince(browser) === null);
for (const page of pages) {
  const html = fs.readFileSync(page, "utf8");
  const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(html);
  const directives = new Map((policy ? policy[1] : "").split(";").map((directive) => {
    const [name, ...sources] = directive.trim().split(/\s+/);
    return [name, sources];
  }));
  const sources = directives.get("script-src") || directives.get("default-src");
  const name = path.relative(root, path.resolve(page));
  if (!sources || sources.includes("'unsafe-eval'")) {
    console.log(`${name}: its policy lets every browser compile the module`);
    continue;
  }
  if (!sources.includes("'wasm-unsafe-eval'")) {
    fail(`${name}: its policy lets no browser compile the module`);
    continue;
  }
  const refusing = withWasm.filter((browser) => {
    const [agent, version] = browser.split(" ");
    const since = keywordSince(browser);
    if (since === null || since === true || unenforced.includes(mdnNames[agent])) {
      return false;
    }
    return since === false || since === "preview" || older(version.split("-")[0], since);
  });
  if (refusing.length > 0) {
    fail(`${name}: its policy allows the module by 'wasm-unsafe-eval' alone, which these do not know, ` +
      `refusing the module: ${refusing.join(", ")}`);
  } else {
    console.log(`${name}: its policy lets every browser on the list compile the module` +
      (unknownToMdn.length > 0 ? ` (MDN's data does not know ${unknownToMdn.join(", ")})` : ""));
  }
}
process.exit(failed ? 1 : 0);
