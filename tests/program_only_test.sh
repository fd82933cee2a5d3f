#!/usr/bin/env bash
# A person who only wants the program has a compiler and CMake, not the test
# libraries: the program builds without them, and installs and runs.
#   tests/program_only_test.sh WORK_FOLDER
set -euo pipefail
[ $# = 1 ] || { echo "usage: tests/program_only_test.sh WORK_FOLDER" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$1"
cmake -S "$source_dir" -B "$1" -DCONFRONTO_WERROR=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$1" -j "${CI_JOBS:-$(nproc)}"
bash "$source_dir/tests/install_test.sh" "$1"
