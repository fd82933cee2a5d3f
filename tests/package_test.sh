#!/usr/bin/env bash
# Checks a release made by scripts/package as the people who get it meet it:
#   tests/package_test.sh path/to/packages path/to/program_tests
# The Debian package is installed on this machine, used, and removed again
# (needs root or sudo); each ZIP is unpacked and its programs checked, the
# 64-bit one under Wine; then the same commit is packaged again in another
# clone, in another folder, and must give the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=$(realpath "$1") program_tests=$(realpath "$2")
version=$(sed -n 's/^project(confronto_date VERSION \([0-9.]*\) .*/\1/p' "$here/../CMakeLists.txt")
passed=0
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; passed=$((passed + 1)); }
sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
work=$(mktemp -d)
installed=no
clean_up() {
    [ "$installed" = no ] || $sudo dpkg -r confronto-date >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap clean_up EXIT

need_packages=()
command -v lintian >/dev/null || need_packages+=(lintian)
command -v unzip >/dev/null || need_packages+=(unzip)
command -v man >/dev/null || need_packages+=(man-db)
/usr/bin/python3 -c 'import pefile' 2>/dev/null || need_packages+=(python3 python3-pefile)
bash "$here/../scripts/install-packages" "${need_packages[@]}"

expected_files="SHA256SUMS
confronto-date_${version}-1_amd64.deb
confronto_date-${version}-win32.zip
confronto_date-${version}-win64.zip"
[ "$(LC_ALL=C ls "$packages")" = "$expected_files" ] || fail "$packages holds: $(LC_ALL=C ls "$packages" | tr '\n' ' ')"
(cd "$packages" && sha256sum --check --quiet SHA256SUMS) || fail "SHA256SUMS does not match the files"
ok "the release is three files and their SHA256SUMS"

echo "== the Debian package"
deb=$packages/confronto-date_${version}-1_amd64.deb
findings=$(lintian --fail-on none "$deb" 2>&1 | grep -E '^[EW]: ' || true)
[ -z "$findings" ] || fail "lintian: $findings"
ok "lintian reports no error and no warning"

dpkg -s confronto-date >/dev/null 2>&1 &&
    fail "confronto-date is already installed here; this test installs and removes it"
installed=yes
$sudo dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
answer=$(printf '1 1 1970\n1 3 1970\n' | /usr/bin/confronto_date) || fail "the installed program failed"
[ "$answer" = "Programma che effettua un confronto tra date.
Dai la prima data:  Dai la seconda data:  Le due date proposte differiscono per giorni:  59" ] ||
    fail "the installed program answered: $answer"
# The whole answer first, then its first line: head would end the pipe early.
version_text=$(/usr/bin/confronto_date --version) || fail "the installed program's --version failed"
[ "${version_text%%$'\n'*}" = "confronto_date $version" ] ||
    fail "the installed program's version: $version_text"
ok "the installed program compares two dates and gives its version, $version"
page=$(man -w confronto_date) || fail "man does not find confronto_date"
[ "$page" = /usr/share/man/man1/confronto_date.1.gz ] || fail "man found $page"
# Read whole before searching: grep -q would close the pipe on man mid-page.
rendered=$(MANWIDTH=80 man confronto_date 2>/dev/null) || fail "man confronto_date failed"
grep -q "STATO DI USCITA" <<<"$rendered" || fail "the page renders empty"
ok "man confronto_date shows the page"
mapfile -t owned < <(dpkg -L confronto-date | while read -r path; do [ -d "$path" ] || echo "$path"; done)
$sudo dpkg -r confronto-date >/dev/null || fail "dpkg -r confronto-date failed"
installed=no
for path in "${owned[@]}"; do
    [ ! -e "$path" ] || fail "$path is left after dpkg -r"
done
dpkg -s confronto-date >/dev/null 2>&1 && fail "confronto-date is still installed after dpkg -r"
ok "dpkg -r removes its ${#owned[@]} files again"

echo "== the Windows ZIPs"
for flavour in win32:x86 win64:x64; do
    name=confronto_date-$version-${flavour%%:*}
    mkdir "$work/$name.unzipped"
    (cd "$work/$name.unzipped" && unzip -q "$packages/$name.zip") || fail "$name.zip does not unpack"
    found=$(cd "$work/$name.unzipped" && find . -mindepth 1 | sort | tr '\n' ' ')
    [ "$found" = "./$name ./$name/LEGGIMI.txt ./$name/LICENSE.txt ./$name/confronto_date.exe " ] ||
        fail "$name.zip unpacks to: $found"
    for text in LEGGIMI.txt LICENSE.txt; do
        file=$work/$name.unzipped/$name/$text
        lines=$(wc -l <"$file")
        crlf_lines=$(grep -c $'\r$' "$file" || true)
        [ "$lines" -gt 0 ] && [ "$lines" = "$crlf_lines" ] && [ "$(tail -c 2 "$file" | od -An -c | tr -d ' ')" = '\r\n' ] ||
            fail "$name/$text: $crlf_lines of $lines lines end in CR LF"
        ! grep -q $'\r\r' "$file" || fail "$name/$text has doubled CRs"
    done
    ok "$name.zip unpacks into its one folder of three files, the texts with CR LF"
    exe=$work/$name.unzipped/$name/confronto_date.exe
    checked=$(bash "$here/windows_exe_check.sh" "${flavour#*:}" "$exe") || exit 1
    ok "$name.zip: ${checked#ok: "$exe": }"
    copyright=$(sed -n 's/^set(CONFRONTO_COPYRIGHT "\(.*\)")$/\1/p' "$here/../CMakeLists.txt")
    /usr/bin/python3 "$here/windows_resources_check.py" "$exe" "$version" "$copyright" >/dev/null || exit 1
    ok "$name.zip: the program's version resource and manifest"
done
bash "$here/wine_test.sh" x64 "$program_tests" "$work/confronto_date-$version-win64.unzipped/confronto_date-$version-win64/confronto_date.exe" \
    --gtest_brief=1 || fail "the program from the win64 ZIP fails its tests under Wine"
ok "the program from the win64 ZIP passes the program tests under Wine"

echo "== the same release, made again elsewhere"
git clone -q "$here/.." "$work/elsewhere/confronto_date"
(cd "$work/elsewhere/confronto_date" && git checkout -q "$(git -C "$here/.." rev-parse HEAD)" &&
    bash scripts/package >"$work/again.log" 2>&1) || { tail -n 20 "$work/again.log" >&2; fail "the second packaging run failed"; }
if ! cmp -s "$packages/SHA256SUMS" "$work/elsewhere/confronto_date/build/packages/SHA256SUMS"; then
    diff "$packages/SHA256SUMS" "$work/elsewhere/confronto_date/build/packages/SHA256SUMS" >&2 || true
    echo "diffoscope on two files shows what differs (Debian package diffoscope)" >&2
    fail "a second packaging run gives other bytes"
fi
ok "a second packaging run in another clone gives the same SHA256SUMS"
echo "package: $passed checks passed"
