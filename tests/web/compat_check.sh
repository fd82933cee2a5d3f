#!/usr/bin/env bash
# Holds the page against the browsers it is made for (web/.browserslistrc):
# the script and the service worker as built by eslint (the calls by
# eslint-plugin-compat, the language by eslint-plugin-es-x), the style by
# stylelint-no-unsupported-browser-features, the module and the page's policy
# for it by tests/web/compat_module.cjs with binaryen's wasm-opt; and
# README's oldest versions by tests/web/browser_list_test.mjs.
#     tests/web/compat_check.sh [BUILD_FOLDER]     (build/web by default)
# Needs `npm ci --prefix tests/web` and the web build. Runs every check, names
# each call, feature and browser that fails, and exits 1 if any does.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/web}
version=$(bash cmake/project-value version)
tools=tests/web/node_modules/.bin
# The data is the lockfile's on purpose: the list moves only when it does.
export BROWSERSLIST_IGNORE_OLD_DATA=1

status=0
echo "-- the list: $(grep -v '^#' web/.browserslistrc)"
(cd web && "../$tools/browserslist" --coverage=IT) | sed "s/^/   /"
echo "-- README's oldest browsers"
node --test-reporter=dot tests/web/browser_list_test.mjs || status=1
site_worker=$build/confronto_date-$version-site/sw.js
echo "-- web/page.js, and the site's worker as built ($site_worker: web/sw.js with Workbox in it)"
"$tools/eslint" --config tests/web/eslint.config.mjs web/page.js web/moved-sw.js || status=1
# The worker as published, Workbox's code and all, under the rules for
# web/*.js.
"$tools/eslint" --config tests/web/eslint.config.mjs --no-inline-config --stdin --stdin-filename web/sw.js \
    <"$site_worker" || status=1
echo "-- web/page.css"
"$tools/stylelint" --config tests/web/stylelint.config.mjs web/page.css || status=1
echo "-- the module and the page's policy"
node tests/web/compat_module.cjs "$build/confronto_date.wasm" \
    "$build/confronto_date-$version-web.html" "$build/confronto_date-$version-site/index.html" || status=1
[ "$status" = 0 ] && echo "web compatibility: every check passed" || echo "web compatibility: FAILED" >&2
exit "$status"
