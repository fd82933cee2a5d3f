#!/usr/bin/env bash
# Installs, upgrades and removes a Windows installer of the program under
# Wine, as a person or a school's deployment would with msiexec:
#   tests/wine_test.sh x86|x64 bash path/to/tests/msi_test.sh path/to/confronto_date-VERSION-win32|win64.msi
# (wine_test.sh gives it the loader and a fresh prefix). The package of a
# higher version that it installs over the first is made here, from the same
# source, with packaging/windows/make-msi.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
package=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
wine=$WINE_LOADER
name=$(basename "$package" .msi)              # confronto_date-1.1.0-win64
flavour=${name##*-} version=${name#confronto_date-}
version=${version%-*}
[[ "$flavour" =~ ^win(32|64)$ ]] || fail "not a package name: $name"
# Both install into Program Files: the 32-bit package is tested in a 32-bit
# prefix, whose only one it is.
drive=$WINEPREFIX/drive_c
folder="$drive/Program Files/confronto_date"
# The Start menu's programs folder: all users' on Windows; Wine's msiexec
# puts a per-machine package's entries in the user's.
start_menu_entries() { find "$drive" -path '*/Start Menu/Programs/*' -name '*.lnk' | sort; }
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$package" "$work/older.msi"

# A version one patch level higher, from the package's own files.
msiextract -C "$work/files" "$package" >/dev/null
files=$(find "$work/files" -name confronto_date.exe -printf '%h')
IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))
SOURCE_DATE_EPOCH=$(date +%s) bash "$here/../packaging/windows/make-msi" "$flavour" "$newer" "$files" "$work/newer.msi"

# The uninstall entries whose DisplayName is confronto_date, as
# "DisplayVersion Publisher" lines.
entries() {
    "$wine" reg query "$uninstall" /s 2>/dev/null | tr -d '\r' | awk '
        /^HKEY_/ { if (name == "confronto_date") print version " " publisher; name = version = publisher = "" }
        $1 == "DisplayName" { name = $3 }
        $1 == "DisplayVersion" { version = $3 }
        $1 == "Publisher" { $1 = $2 = ""; sub(/^ +/, ""); publisher = $0 }
        END { if (name == "confronto_date") print version " " publisher }'
}
msiexec() { "$wine" msiexec "$@" </dev/null >"$work/msiexec.log" 2>&1; }
publisher=$(bash "$here/../cmake/project-value" publisher)

msiexec /i "$work/older.msi" /qn || fail "msiexec /i $name.msi failed: $(cat "$work/msiexec.log")"
found=$(cd "$folder" && ls | tr '\n' ' ')
[ "$found" = "LEGGIMI.txt LICENSE.txt confronto_date.exe " ] || fail "$folder holds: $found"
shortcut=$(start_menu_entries)
[ "$(basename "$shortcut")" = "Confronto tra date.lnk" ] || fail "the Start menu holds: $shortcut"
grep -aq 'confronto_date\\confronto_date.exe' "$shortcut" || fail "the Start menu entry does not start the program"
[ "$(entries)" = "$version $publisher" ] || fail "the installed apps list: $(entries)"
answer=$(printf '1 1 1970 1 3 1970\r\n' | "$wine" 'C:\Program Files\confronto_date\confronto_date.exe' 2>&1 | tr -d '\r')
grep -q 'differiscono per giorni:  59' <<<"$answer" || fail "the installed program answered: $answer"
ok "$name.msi installs into Program Files\\confronto_date, with a Start menu entry "Confronto tra date", listed as confronto_date $version by $publisher; the installed program answers 59"

msiexec /i "$work/newer.msi" /qn || fail "installing $newer over $version failed: $(cat "$work/msiexec.log")"
[ "$(entries)" = "$newer $publisher" ] || fail "after the upgrade the installed apps list: $(entries)"
[ -f "$folder/confronto_date.exe" ] && [ -f "$shortcut" ] || fail "the upgrade lost the program or its entry"
if msiexec /i "$work/older.msi" /qn; then fail "$version installed over $newer"; fi
[ "$(entries)" = "$newer $publisher" ] || fail "after the refused downgrade the installed apps list: $(entries)"
ok "$newer installs over $version in place, one entry; $version over $newer is refused"

msiexec /x "$work/newer.msi" /qn || fail "msiexec /x failed: $(cat "$work/msiexec.log")"
[ ! -e "$folder" ] || fail "$folder is left after msiexec /x: $(ls "$folder")"
[ -z "$(start_menu_entries)" ] || fail "the Start menu still holds: $(start_menu_entries)"
[ -z "$(entries)" ] || fail "the installed apps list still has: $(entries)"
! "$wine" reg query 'HKLM\Software\confronto_date' >/dev/null 2>&1 || fail "HKLM\\Software\\confronto_date is left"
ok "msiexec /x leaves no file, folder, Start menu entry or registry key"
