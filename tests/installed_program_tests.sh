#!/usr/bin/env bash
# Runs the program tests, built here from this source tree, against the
# installed program instead of a build's own:
#   tests/installed_program_tests.sh [work folder] [program]
# (defaults: $AUTOPKGTEST_TMP or a temporary folder; /usr/bin/confronto_date).
# The Debian source package's second autopkgtest; it needs CMake, a C++
# compiler and GoogleTest, and builds nothing but the tests.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-${AUTOPKGTEST_TMP:-}}
program=${2:-/usr/bin/confronto_date}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$program" ] || fail "no program at $program"
build=$work/program-tests
# Compiler remarks go to the log, shown whole on a failure: autopkgtest
# takes anything on stderr for a failure.
{
    cmake -S "$source_dir" -B "$build" -DCONFRONTO_STATIC=OFF -DCONFRONTO_BENCHMARKS=OFF \
        -DCONFRONTO_REQUIRE_TESTS=ON &&
        cmake --build "$build" --target program_tests terminal_tests -j "$(nproc)"
} >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the program tests (log above)"; }
for tests in program_tests terminal_tests; do
    CONFRONTO_COMMAND=$program "$build/$tests" --gtest_brief=1 || fail "$tests against $program"
    echo "ok: $tests against $program"
done
