#!/usr/bin/env bash
# Checks the header and the imports of a Windows build of the program:
#   tests/windows_exe_check.sh x86|x64 path/to/confronto_date.exe
# The program must be a console program for the expected processor, and must
# start on a bare Windows machine: no DLL but the system's own.
set -euo pipefail
arch=$1 exe=$2
objdump=${OBJDUMP:-objdump}
fail() { echo "FAIL: $exe: $*" >&2; exit 1; }

[ -f "$exe" ] || fail "not built"
headers=$("$objdump" -p "$exe")
case $arch in
    x86) format="pei-i386" magic="010b	(PE32)" machine="architecture: i386," ;;
    x64) format="pei-x86-64" magic="020b	(PE32+)" machine="architecture: i386:x86-64," ;;
    *) fail "unknown processor '$arch'" ;;
esac
grep -qF "file format $format" <<<"$headers" || fail "not $format"
grep -qF "Magic			$magic" <<<"$headers" || fail "not $magic"
"$objdump" -f "$exe" | grep -qF "$machine" || fail "not built for ${machine#architecture: }"
grep -qE 'Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)' <<<"$headers" || fail "not a console program"

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
[ -n "$imports" ] || fail "no imports found"
while read -r dll; do
    case ${dll,,} in
        kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-*.dll) ;;
        *) fail "needs $dll, which a bare Windows machine lacks" ;;
    esac
done <<<"$imports"
echo "ok: $exe: $format console program, imports $(tr '\n' ' ' <<<"$imports")"
