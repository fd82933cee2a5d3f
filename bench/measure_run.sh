#!/usr/bin/env bash
# What one run of the program costs, beside its peers, all measured in this
# one run so that every figure shares the machine and the environment:
#   - instructions of whole runs on piped input (callgrind): a minimal C
#     reader (six scanf("%d"), one printf) linked statically and dynamically,
#     the static release program, the packaged program (the one in the .deb)
#     and ddiff of Debian's dateutils for the same two dates;
#   - wall-clock time of the packaged program, the dynamic C reader and ddiff
#     (hyperfine, many runs);
#   - peak memory of the release program on 64 MiB of zeros before a date;
#   - the size of each confronto_date.exe in the release ZIPs.
# Then it checks the targets and exits 1 if one is missed:
#   the static program at most 1.10x the static C reader; the packaged one at
#   most 1.10x the dynamic C reader and below ddiff; each exe at most 64 KiB;
#   no more memory on the long input than on a plain one (1 MiB of slack).
# Instruction counts do not depend on the machine's load, so they repeat; they
# do depend a little on the size of the environment, which the C library reads
# at start, the same for every program here.
#   usage: bench/measure_run.sh [static program] [release folder]
#   (defaults: build/release/confronto_date, build/packages from packaging/make-release)
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/release/confronto_date}")
packages=$(realpath "${2:-build/packages}")
fail() { echo "measure_run: $*" >&2; exit 1; }
[ -x "$program" ] || fail "no program at $program (cmake --preset release && cmake --build --preset release)"
debs=("$packages"/confronto-date_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no .deb in $packages (bash packaging/make-release)"

need_packages=()
command -v valgrind >/dev/null || need_packages+=(valgrind)
command -v hyperfine >/dev/null || need_packages+=(hyperfine)
command -v dateutils.ddiff >/dev/null || need_packages+=(dateutils)
command -v unzip >/dev/null || need_packages+=(unzip)
[ -x /usr/bin/time ] || need_packages+=(time)
bash ci/install-packages "${need_packages[@]}" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "${debs[0]}" "$work/deb"
packaged=$work/deb/usr/bin/confronto_date

cat >"$work/reader.c" <<'C'
#include <stdio.h>
int main(void) {
    int a, b, c, d, e, f;
    if (scanf("%d", &a) != 1 || scanf("%d", &b) != 1 || scanf("%d", &c) != 1 ||
        scanf("%d", &d) != 1 || scanf("%d", &e) != 1 || scanf("%d", &f) != 1)
        return 1;
    printf("Le due date proposte differiscono per giorni:  %d\n", d + e + f - a - b - c);
    return 0;
}
C
gcc -O2 -static -o "$work/reader-static" "$work/reader.c"
gcc -O2 -o "$work/reader-dynamic" "$work/reader.c"

dates="1 1 1970 1 3 1970"
printf '%s\n' "$dates" >"$work/dates"
instructions() { # input-file program [argument...]
    local input=$1
    shift
    # A run that ends with status 1 (a bad date) is measured all the same.
    { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" <"$input" 2>&1 >/dev/null || true; } |
        sed -n 's/.*Collected : //p'
}
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
missed=0
target() { # description holds
    if [ "$2" = 1 ]; then echo "target met:    $1"; else echo "TARGET MISSED: $1"; missed=1; fi
}
at_most() { awk "BEGIN { exit !($1 <= $2) }" && echo 1 || echo 0; }

echo "== instructions for one whole run (callgrind; $(env | wc -l) environment variables)"
reader_static=$(instructions "$work/dates" "$work/reader-static")
reader_dynamic=$(instructions "$work/dates" "$work/reader-dynamic")
static=$(instructions "$work/dates" "$program")
package=$(instructions "$work/dates" "$packaged")
ddiff=$(instructions /dev/null dateutils.ddiff 1970-01-01 1970-03-01)
row() { printf '%-48s %10d %8s\n' "$1" "$2" "$3"; }
printf '%-48s %10s %8s\n' "run: $dates" instructions ratio
row "C reader, static" "$reader_static" 1.00
row "confronto_date, static (release build)" "$static" "$(ratio "$static" "$reader_static")"
row "C reader, dynamic" "$reader_dynamic" 1.00
row "confronto_date, packaged (dynamic)" "$package" "$(ratio "$package" "$reader_dynamic")"
row "ddiff 1970-01-01 1970-03-01 (dateutils)" "$ddiff" "$(ratio "$ddiff" "$reader_dynamic")"
for input in "1 1 -32768 28 12 32767" "200 256 67506 127 127 32767" "15/03/1970"; do
    printf '%s\n' "$input" >"$work/other"
    count=$(instructions "$work/other" "$program")
    row "static, $input" "$count" "$(ratio "$count" "$reader_static")"
done

echo "== wall-clock time (hyperfine)"
hyperfine --warmup 50 --runs 1000 --style basic --export-markdown "$work/times.md" \
    -n "confronto_date, packaged" "$packaged <$work/dates" \
    -n "C reader, dynamic" "$work/reader-dynamic <$work/dates" \
    -n "ddiff (dateutils)" "dateutils.ddiff 1970-01-01 1970-03-01 <$work/dates" >"$work/hyperfine.log" 2>&1 ||
    { cat "$work/hyperfine.log" >&2; fail "hyperfine failed"; }
cat "$work/times.md"
sed -n '/^Summary/,$p' "$work/hyperfine.log"

echo "== peak memory of the release program (kB)"
peak_memory() { # input-file
    /usr/bin/time -f %M "$program" <"$1" 2>&1 >/dev/null | tail -n 1
}
{ head -c $((64 << 20)) /dev/zero | tr '\0' '0'; printf '1 1 1970 1 3 1970\n'; } >"$work/long"
plain_memory=$(peak_memory "$work/dates")
long_memory=$(peak_memory "$work/long")
echo "plain dialogue: $plain_memory; 64 MiB of zeros before the first day: $long_memory"
rm -f "$work/long"

echo "== release files (bytes)"
exe_sizes=()
for zip in "$packages"/*.zip; do
    size=$(unzip -Z -l "$zip" | awk '$NF ~ /confronto_date\.exe$/ { print $4 }')
    exe_sizes+=("$size")
    printf '%-48s %10d   confronto_date.exe inside: %d\n' "$(basename "$zip")" "$(stat -c %s "$zip")" "$size"
done
printf '%-48s %10d\n' "$(basename "${debs[0]}")" "$(stat -c %s "${debs[0]}")"
echo "Depends: $(dpkg-deb -f "${debs[0]}" Depends)"
echo "NEEDED: $(readelf -d "$packaged" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

echo "== targets"
target "static program at most 1.10x the static C reader ($(ratio "$static" "$reader_static")x)" \
    "$(at_most "$static" "$reader_static * 1.10")"
target "packaged program at most 1.10x the dynamic C reader ($(ratio "$package" "$reader_dynamic")x)" \
    "$(at_most "$package" "$reader_dynamic * 1.10")"
target "packaged program below ddiff ($package < $ddiff instructions)" "$(at_most "$package" "$ddiff - 1")"
for size in "${exe_sizes[@]}"; do
    target "confronto_date.exe at most 64 KiB ($size bytes)" "$(at_most "$size" 65536)"
done
target "no more memory on 64 MiB of input ($long_memory kB against $plain_memory kB)" \
    "$(at_most "$long_memory" "$plain_memory + 1024")"
exit "$missed"
