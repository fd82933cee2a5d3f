#!/usr/bin/env bash
# Counts the instructions of whole runs of the program on piped input with
# callgrind, next to the floor: a minimal static C program that reads six
# numbers with scanf and prints one line. Instruction counts do not depend on
# the machine's load, so the figures repeat; they do depend a little on the
# size of the environment (the C library's start-up reads it), the same for
# both programs, so both run in the caller's environment.
#   usage: bench/measure_run.sh [path/to/confronto_date]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/release/confronto_date}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/floor.c" <<'C'
#include <stdio.h>
int main(void) {
    int a, b, c, d, e, f;
    if (scanf("%d %d %d %d %d %d", &a, &b, &c, &d, &e, &f) != 6) return 1;
    printf("Le due date proposte differiscono per giorni:  %d\n", d + e + f - a - b - c);
    return 0;
}
C
gcc -O2 -static -o "$work/floor" "$work/floor.c"

instructions() { # program input
    { printf '%s\n' "$2" | valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null || true; } |
        sed -n 's/.*Collected : //p'
}

floor=$(instructions "$work/floor" "1 1 1970 1 3 1970")
printf '%-42s %10s %6s\n' "run (piped input)" instructions "x floor"
printf '%-42s %10d %6s\n' "C floor: scanf + printf, static" "$floor" "1.00"
for input in "1 1 1970 1 3 1970" "1 1 -32768 28 12 32767" "200 256 67506 127 127 32767" "15/03/1970"; do
    count=$(instructions "$program" "$input")
    printf '%-42s %10d %6s\n' "confronto_date: $input" "$count" "$(awk "BEGIN{printf \"%.2f\", $count/$floor}")"
done
