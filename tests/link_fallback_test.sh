#!/usr/bin/env bash
# The program builds and runs with a toolchain whose linker takes no GNU ld
# option and cannot link statically, as Apple's: a wrapper around g++ that
# refuses -static and every -Wl,-- option stands in for it.
#   tests/link_fallback_test.sh WORK_FOLDER
set -euo pipefail
[ $# = 1 ] || { echo "usage: tests/link_fallback_test.sh WORK_FOLDER" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$1"
mkdir -p "$1"
work=$(cd "$1" && pwd)
cat >"$work/c++" <<'WRAPPER'
#!/bin/sh
for argument; do
    case $argument in
    -static | -static-* | -Wl,--*) echo "c++: unknown option $argument" >&2; exit 1 ;;
    esac
done
exec g++ "$@"
WRAPPER
chmod +x "$work/c++"
fail() { echo "FAIL: $*" >&2; exit 1; }
for static in ON OFF; do
    build=$work/static-$static
    cmake -S "$source_dir" -B "$build" -DCMAKE_CXX_COMPILER="$work/c++" -DCONFRONTO_STATIC=$static -DCONFRONTO_WERROR=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$build.log" 2>&1 ||
        fail "configuring with CONFRONTO_STATIC=$static: $(tail -5 "$build.log")"
    notices=$(grep -c 'Linking the program dynamically' "$build.log" || true)
    [ "$notices" = "$([ $static = ON ] && echo 1 || echo 0)" ] ||
        fail "CONFRONTO_STATIC=$static: $notices lines saying it links dynamically"
    cmake --build "$build" >>"$build.log" 2>&1 || fail "building with CONFRONTO_STATIC=$static: $(tail -5 "$build.log")"
    readelf -l "$build/confronto_date" | grep -q 'Requesting program interpreter' ||
        fail "CONFRONTO_STATIC=$static: the program is not dynamically linked"
    output=$(printf '1 1 1970\n1 3 1970\n' | "$build/confronto_date")
    case $output in
    *"differiscono per giorni:  59") ;;
    *) fail "CONFRONTO_STATIC=$static: the program wrote: $output" ;;
    esac
done
echo "ok: with a linker that refuses -static and GNU ld's options, the program builds dynamically and runs"
