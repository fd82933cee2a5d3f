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
# inside the emulated guest of tests/guest, where it does: one boot and one
# Wine prefix for the whole run. A missing Wine is a failure, never a skip.
# Each step before TEST says what failed and shows what Wine printed.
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
    exec bash "$(dirname "$0")/../tests/guest/run" --time-limit 1200 \
        bash "$(realpath "$0")" "$arch" ${exe:+--program "$exe"} "$@"
fi
echo "wine_test: running $arch under $loader, kernel $(uname -r)"

# The tests compare what the program writes: no Wine messages there.
export WINEDEBUG=-all WINEARCH=$winearch WINE_LOADER=$loader
# Start menu entries stay in the prefix: none on this machine's desktop.
export WINEDLLOVERRIDES=winemenubuilder.exe=d
work=$(mktemp -d)
export WINEPREFIX=$work/prefix
# What Wine prints outside the tests (its server, the prefix's making, the
# services it starts), in a file: a pipe would stay open as long as they run.
log=$work/wine.log
: >"$log"
show_log() {
    echo "wine_test: what Wine printed outside the tests:" >&2
    sed 's/^/    /' "$log" >&2
}
step_failed() { # what, status
    echo "FAIL: wine_test: $1 (status $2)" >&2
    show_log
    exit 1
}

# The processes of this prefix: Wine's server and every Windows process
# started in it carry WINEPREFIX (the searching commands do not).
prefix_processes() {
    env -u WINEPREFIX grep -lzxF "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null |
        env -u WINEPREFIX sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p' || true
}
stop_wine() {
    local status=$? waited=0
    # -k returns once the server has let its lock go or was killed; the
    # Windows processes end after it. Only then is the prefix removed, so
    # that its folder's inode, which names the server's socket, is never
    # taken by another test's prefix while this server still lives.
    wineserver -k >>"$log" 2>&1 || true
    wineserver -w >>"$log" 2>&1 || true
    while [ -n "$(prefix_processes)" ] && [ "$waited" -lt 60 ]; do
        sleep 1
        waited=$((waited + 1))
    done
    if [ -n "$(prefix_processes)" ]; then
        echo "wine_test: Wine processes still running after 60 s: $(prefix_processes | tr '\n' ' ')" >&2
    fi
    rm -rf "$work" || echo "wine_test: cannot remove $work" >&2
    exit "$status"
}
trap stop_wine EXIT

# One prefix for the whole run, and one server kept alive across the runs of
# the program; both started with no terminal or pipe of ours left open.
mkdir -p "$WINEPREFIX"
status=0
wineserver -p </dev/null >>"$log" 2>&1 || status=$?
# Status 2: a server already holds this prefix's lock.
[ "$status" = 0 ] || step_failed "cannot start the Wine server" "$status"

# The first Windows process started here makes the prefix: it starts
# wineboot and waits for it, but only five minutes; then it goes on as if
# the prefix were ready, and says so only among Wine's errors. A slow
# machine (an emulated guest under load) takes longer than that, so the
# wait goes on here for as long as wineboot makes progress, that is, as
# long as the prefix's files changed over the last five minutes. The first
# process is not `wineboot --init` itself: in a new prefix that boots Wine
# twice, the second boot's service manager starting and ending services
# beside the first one's while the tests run; and after those five minutes
# the second boot runs in a prefix still being made, and may fail there.
progress() {
    find "$WINEPREFIX" -printf '%s %T@ %p\n' 2>/dev/null | md5sum
}
started=$SECONDS
before=$(progress)
while :; do
    attempt=$work/attempt.log
    status=0
    WINEDEBUG=fixme-all "$loader" cmd /c exit 0 </dev/null >"$attempt" 2>&1 || status=$?
    cat "$attempt" >>"$log"
    grep -q 'boot event wait timed out' "$attempt" || break
    now=$(progress)
    [ "$now" != "$before" ] ||
        step_failed "the Wine prefix's making made no progress for five minutes" "$status"
    before=$now
    echo "wine_test: the Wine prefix is still being made after $((SECONDS - started)) s"
done
[ "$status" = 0 ] || step_failed "the first Windows process in the new prefix failed" "$status"
echo "wine_test: the Wine prefix was made in $((SECONDS - started)) s"

# A Windows process that lives as long as this script keeps Wine's services
# up between the runs, instead of starting them again for each: it waits on
# a pipe that only closes when this script ends.
mkfifo "$work/hold"
"$loader" cmd /c pause <"$work/hold" >>"$log" 2>&1 &
exec 3>"$work/hold"

if [ -n "$exe" ]; then
    # Wine maps the program from its file: a local copy reads back as written
    # even where the build folder is a network share (as in the guest).
    cp "$exe" "$work/confronto_date.exe"
    export CONFRONTO_COMMAND="$loader $work/confronto_date.exe" CONFRONTO_CRLF=1 CONFRONTO_INTERPRETER_PAUSE=1
fi
status=0
"$@" || status=$?
if [ "$status" != 0 ]; then
    echo "wine_test: the test ended with status $status" >&2
    show_log
fi
exit "$status"
