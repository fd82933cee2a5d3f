#!/usr/bin/env bash
# Checks that a release made by packaging/make-release is made again, byte for byte,
# from the same commit in another clone and another folder, with a change
# left uncommitted there (packaged is the commit, never the change), and
# without the tests that the first packaging ran (--nocheck, as the
# reproducible-builds project's Debian rebuilds have made their second build):
#   tests/reproducible_test.sh path/to/packages
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Compared through SHA256SUMS: it must sum every file of packaging/release-files
# and no other, and match the files, or a release file would escape the
# comparison.
bash "$here/../packaging/list-release-files" --check "$packages" || fail "the release is not its list"

git clone -q "$here/.." "$work/elsewhere/confronto_date"
(cd "$work/elsewhere/confronto_date" && git checkout -q "$(git -C "$here/.." rev-parse HEAD)" &&
    echo "an uncommitted line" >>README.md && bash packaging/make-release --nocheck >"$work/again.log" 2>&1) ||
    { tail -n 20 "$work/again.log" >&2; fail "the second packaging run failed"; }
grep -qx "package: packaging the last commit; uncommitted changes are left out" "$work/again.log" ||
    fail "packaging a tree with an uncommitted change gives no warning"
if ! cmp -s "$packages/SHA256SUMS" "$work/elsewhere/confronto_date/build/packages/SHA256SUMS"; then
    diff "$packages/SHA256SUMS" "$work/elsewhere/confronto_date/build/packages/SHA256SUMS" >&2 || true
    echo "diffoscope on two files shows what differs (Debian package diffoscope)" >&2
    fail "a second packaging run gives other bytes"
fi
echo "ok: a second packaging run in another clone, with an uncommitted change and without the tests the first ran, warns and gives the same SHA256SUMS, the sums of packaging/release-files' $(wc -l <<<"$release_files") files"
