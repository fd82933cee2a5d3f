#!/usr/bin/env bash
# Runs the program tests against a Windows build under Wine, where the pause
# is the real command interpreter's PAUSE:
#   tests/wine_test.sh path/to/program_tests path/to/confronto_date.exe
# Only 64-bit programs can run here (no 32-bit support in the kernel), so the
# exe given is the x64 one. A missing Wine is a failure, never a skip.
set -euo pipefail
program_tests=$1 exe=$(realpath "$2")
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || { echo "FAIL: $loader is missing (Debian package wine64)" >&2; exit 1; }

export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d)/prefix
export WINEPREFIX
stop_wine() { wineserver -k 2>/dev/null || true; rm -rf "$(dirname "$WINEPREFIX")"; }
trap stop_wine EXIT

# One prefix for the whole run, and one server kept alive across the runs of
# the program; both started with no terminal or pipe of ours left open.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
"$loader" wineboot --init </dev/null >/dev/null 2>&1

CONFRONTO_COMMAND="$loader $exe" CONFRONTO_CRLF=1 CONFRONTO_INTERPRETER_PAUSE=1 "$program_tests"
