#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what lands there:
#   tests/install_test.sh path/to/build [emulator [its options]]
# A program for another processor runs behind the emulator given.
set -euo pipefail
build=$1
shift
emulator=("$@")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
program=$prefix/bin/confronto_date
page=$prefix/share/man/man1/confronto_date.1
[ -x "$program" ] || fail "no program at $program"
[ -f "$page" ] || fail "no manual page at $page"

answer=$(printf '1 1 1970 1 3 1970\n' | "${emulator[@]}" "$program") || fail "the installed program failed"
[ "$answer" = "Programma che effettua un confronto tra date.
Dai la prima data:  Dai la seconda data:  Le due date proposte differiscono per giorni:  59" ] ||
    fail "the installed program answered: $answer"

if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
    # Read whole before searching: grep -q would close the pipe on man mid-page.
    rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null) || fail "man -l $page failed"
    grep -q "STATO DI USCITA" <<<"$rendered" || fail "the manual page renders empty"
fi
echo "ok: installed $program and $page"
