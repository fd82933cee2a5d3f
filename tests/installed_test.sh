#!/usr/bin/env bash
# Checks the installed program as the people who installed it meet it:
#   tests/installed_test.sh [program]          (default: /usr/bin/confronto_date)
# its dialogue through a pipe, a date it cannot read, --version, --help, its
# manual page, its menu entry, icons and AppStream metadata under /usr/share.
# The Debian source package's autopkgtest runs it against the installed
# package; it reads the version and the id from this source tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-/usr/bin/confronto_date}
version=$(bash "$here/../cmake/project-value" version)
copyright=$(bash "$here/../cmake/project-value" copyright)
app_id=$(bash "$here/../cmake/project-value" app-id)
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the program writes for an input, and its status: input|stdout|stderr|status.
banner='Programma che effettua un confronto tra date.
Dai la prima data:  '
runs=(
    "1 1 1970 1 3 1970|${banner}Dai la seconda data:  Le due date proposte differiscono per giorni:  59||0"
    "1 3 1970 1 1 1970|${banner}Dai la seconda data:  Le due date proposte differiscono per giorni:  -59||0"
    "x|${banner}|Errore: non riesco a leggere il giorno della prima data. Scrivi tre numeri interi separati da spazi, giorno mese anno, per esempio: 15 3 1970|1"
    "1 1 1970 15/03/1970|${banner}Dai la seconda data:  |Errore: non riesco a leggere il mese della seconda data. Scrivi tre numeri interi separati da spazi, giorno mese anno, per esempio: 15 3 1970|1"
)
for run in "${runs[@]}"; do
    IFS='|' read -r -d '' input expected_out expected_err expected_status <<<"$run" || true
    expected_status=${expected_status%$'\n'}
    status=0
    printf '%s\n' "$input" | "$program" >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out") err=$(cat "$work/err")
    [ "$out" = "$expected_out" ] || fail "for '$input' the program wrote: $out"
    [ "$err" = "$expected_err" ] || fail "for '$input' the program's errors: $err"
    [ "$status" = "$expected_status" ] || fail "for '$input' the program ended with status $status"
    ok "'$input' through a pipe: the exact texts and status $status"
done

# The whole answer first, then its lines: head would end the pipe early.
text=$("$program" --version) || fail "--version failed"
[ "$text" = "confronto_date $version
$copyright" ] || fail "--version wrote: $text"
ok "--version: confronto_date $version and the copyright"
text=$("$program" --help) || fail "--help failed"
[ "${text%%$'\n'*}" = "Uso: confronto_date [opzione]" ] && grep -q -- '--version' <<<"$text" ||
    fail "--help wrote: $text"
ok "--help: the usage and the options"

page=$(man -w confronto_date 2>/dev/null) || fail "man does not find confronto_date"
[ "$page" = /usr/share/man/man1/confronto_date.1.gz ] || fail "man found $page"
# Read whole before searching: grep -q would close the pipe on man mid-page.
rendered=$(MANWIDTH=80 man confronto_date 2>/dev/null) || fail "man confronto_date failed"
grep -q "STATO DI USCITA" <<<"$rendered" || fail "the manual page renders empty"
ok "man confronto_date shows the page"

entry=/usr/share/applications/$app_id.desktop
findings=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate $entry: $findings"
[ -z "$findings" ] || fail "desktop-file-validate $entry: $findings"
grep -qx "Exec=confronto_date" "$entry" && grep -qx 'Terminal=true' "$entry" && grep -qx "Icon=$app_id" "$entry" ||
    fail "$entry: $(cat "$entry")"
for icon in /usr/share/icons/hicolor/48x48/apps/$app_id.png /usr/share/icons/hicolor/scalable/apps/$app_id.svg; do
    [ -s "$icon" ] || fail "no $icon"
done
metainfo=/usr/share/metainfo/$app_id.metainfo.xml
# Valid, with the remarks packaging/linux/appstream-remarks allows alone.
bash "$here/metainfo_check.sh" "$metainfo" || fail "the AppStream metadata $metainfo"
ok "the menu entry, valid, runs confronto_date in a terminal with its icon; the AppStream metadata, valid"
