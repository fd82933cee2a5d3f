#!/usr/bin/env bash
# Runs a test under Wine, in a Wine prefix of its own:
#   tests/wine_test.sh x86|x64 [--program path/to/confronto_date.exe] TEST [ARGUMENT...]
# TEST is given by absolute path: the program tests (path/to/program_tests
# [gtest options]) or the console test (tests/wine_console_test.py) against
# the program named, which they start with the command in CONFRONTO_COMMAND,
# and where the pause is the real command interpreter's PAUSE; or the
# installer test (tests/msi_test.sh). Each finds the loader in WINE_LOADER
# and the prefix in WINEPREFIX.
# The 64-bit program runs under wine64. The 32-bit one runs under the 32-bit
# Wine here when this machine's kernel executes 32-bit programs, and otherwise
# inside the emulated guest of scripts/guest, where it does: one boot and one
# Wine prefix for the whole run. A missing Wine is a failure, never a skip.
set -euo pipefail
arch=$1
shift
exe=""
if [ "${1:-}" = --program ]; then exe=$(realpath "$2"); shift 2; fi
fail() { echo "FAIL: $*" >&2; exit 1; }

case $arch in
    x64) loader=/usr/lib/wine/wine64 winearch=win64 package=wine64 ;;
    x86) loader=/usr/lib/wine/wine winearch=win32 package="wine32 (architecture i386)" ;;
    *) fail "unknown processor '$arch'" ;;
esac
[ -x "$loader" ] || fail "$loader is missing (Debian package $package)"
if [ "$arch" = x86 ] && ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    echo "wine_test: this kernel cannot execute 32-bit programs: running in the emulated guest"
    exec bash "$(dirname "$0")/../scripts/guest/run" --time-limit 1200 \
        bash "$(realpath "$0")" "$arch" ${exe:+--program "$exe"} "$@"
fi
echo "wine_test: running $arch under $loader, kernel $(uname -r)"

export WINEDEBUG=-all WINEARCH=$winearch WINE_LOADER=$loader
# Start menu entries stay in the prefix: none on this machine's desktop.
export WINEDLLOVERRIDES=winemenubuilder.exe=d
work=$(mktemp -d)
export WINEPREFIX=$work/prefix
stop_wine() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap stop_wine EXIT

# One prefix for the whole run, and one server kept alive across the runs of
# the program; both started with no terminal or pipe of ours left open.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
"$loader" wineboot --init </dev/null >/dev/null 2>&1
# A Windows process that lives as long as this script keeps Wine's services
# up between the runs, instead of starting them again for each: it waits on
# a pipe that only closes when this script ends.
mkfifo "$work/hold"
"$loader" cmd /c pause <"$work/hold" >/dev/null 2>&1 &
exec 3>"$work/hold"

if [ -n "$exe" ]; then
    # Wine maps the program from its file: a local copy reads back as written
    # even where the build folder is a network share (as in the guest).
    cp "$exe" "$work/confronto_date.exe"
    export CONFRONTO_COMMAND="$loader $work/confronto_date.exe" CONFRONTO_CRLF=1 CONFRONTO_INTERPRETER_PAUSE=1
fi
"$@"
