#!/usr/bin/env bash
# Checks a release made by packaging/make-release as the people who get it meet it,
# in sections, each of which runs alone, and again after it failed:
#   tests/package_test.sh [SECTION] path/to/packages path/to/program_tests [path/to/page path/to/site]
#   tests/package_test.sh --sections     (their names, one a line)
# Without a section, every one runs, each in a process of its own, and a
# failing one does not stop the others; the last line counts the checks of
# all. Each section cleans up what it installed or started, whether it
# passed or failed.
# The amd64 Debian package is installed on this machine, used, and removed
# again (needs root or sudo; section amd64-installed, which alone needs
# dpkg's lock); the packages for other processors are read and unpacked, and
# their programs run under QEMU's user mode with their own processor's C
# library; each static archive is unpacked and its program run with an empty
# environment, under QEMU for another processor; each ZIP is unpacked and its
# programs checked, the 64-bit one under Wine; each installer is installed
# under Wine, the 32-bit one in the emulated guest where this kernel cannot
# run 32-bit programs (section windows-installers). That the same commit
# gives the same bytes elsewhere is tests/reproducible_test.sh's to check.
# program_tests is this machine's own build of the program tests, pointed at
# each program in turn. The page and the site's folder, when given, are the
# ones the browser tests ran on: the released page and the files in the
# site's ZIP must be the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# In the order they run when all do.
sections=(files source-archive debian-packages debian-source amd64-installed static-archives rpm-packages
    version page windows-zips windows-installers)
if [ "${1:-}" = --sections ]; then printf '%s\n' "${sections[@]}"; exit 0; fi
# What a section killed from outside (SIGKILL, which no trap sees) left
# installed on this machine: the amd64 package, noted here while it is.
installed_mark=$here/../build/package-test-installed
if [ "${1:-}" = --remove-installed ]; then
    sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
    if [ -e "$installed_mark" ]; then
        ! dpkg -s confronto-date >/dev/null 2>&1 || $sudo dpkg -r confronto-date
        rm -f "$installed_mark"
        echo "package: the amd64 package a stopped test left installed is removed"
    else
        echo "package: no test left the amd64 package installed"
    fi
    exit 0
fi
need_packages=()
command -v lintian >/dev/null || need_packages+=(lintian)
command -v autopkgtest >/dev/null || need_packages+=(autopkgtest)
command -v rpm >/dev/null || need_packages+=(rpm)
command -v rpmlint >/dev/null || need_packages+=(rpmlint)
command -v cpio >/dev/null || need_packages+=(cpio)
command -v unzip >/dev/null || need_packages+=(unzip)
command -v man >/dev/null || need_packages+=(man-db)
command -v qemu-aarch64 >/dev/null || need_packages+=(qemu-user)
command -v msiinfo >/dev/null || need_packages+=(msitools)
command -v desktop-file-validate >/dev/null || need_packages+=(desktop-file-utils)
command -v appstreamcli >/dev/null || need_packages+=(appstream)
command -v gio >/dev/null || need_packages+=(libglib2.0-bin)
/usr/bin/python3 -c 'import pefile' 2>/dev/null || need_packages+=(python3 python3-pefile)
# ci/install installs what every step needs at once: it asks here.
if [ "${1:-}" = --missing ]; then for word in "${need_packages[@]}"; do echo "$word"; done; exit 0; fi
usage="usage: tests/package_test.sh [SECTION] PACKAGES PROGRAM_TESTS [PAGE SITE] | --sections | --missing | --remove-installed"
section=""
if [ $# -gt 0 ] && printf '%s\n' "${sections[@]}" | grep -qxF -- "$1"; then
    section=$1
    shift
elif [ $# -gt 0 ] && [ ! -d "$1" ]; then
    echo "package: no section $1 (and no folder of packages); the sections: ${sections[*]}" >&2
    echo "$usage" >&2
    exit 2
fi
[ $# = 2 ] || [ $# = 4 ] || { echo "$usage" >&2; exit 2; }
bash "$here/../ci/install-packages" "${need_packages[@]}"
packages=$(realpath "$1") program_tests=$(realpath "$2")
tested_page=${3:+$(realpath "$3")} tested_site=${4:+$(realpath "$4")}
version=$(bash "$here/../cmake/project-value" version)
copyright=$(bash "$here/../cmake/project-value" copyright)
app_id=$(bash "$here/../cmake/project-value" app-id)
# What a Linux desktop shows of the program, below a prefix's share/.
desktop_files="applications/$app_id.desktop
$(for size in $(/usr/bin/python3 "$here/../packaging/icons" sizes linux); do echo "icons/hicolor/${size}x$size/apps/$app_id.png"; done)
icons/hicolor/scalable/apps/$app_id.svg"
sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; passed=$((passed + 1)); }

# The processors of the release: Debian architecture, the archives' name for
# it, QEMU's, and the GNU triplet whose folder holds its C library here.
processors="amd64:x86_64:: i386:i686:i386:i686-linux-gnu arm64:aarch64:aarch64:aarch64-linux-gnu
armhf:armhf:arm:arm-linux-gnueabihf"
# The RPM packages' processors, and QEMU's name for each other one.
rpm_processors="x86_64: aarch64:aarch64 armv7hl:arm"
srpm=$packages/confronto_date-$version-1.src.rpm
dsc=$packages/confronto-date_${version}-1.dsc

# Runs the program tests against a command line that starts the program.
program_tests_against() { # command...
    (cd / && CONFRONTO_COMMAND="$*" "$program_tests" --gtest_brief=1 >"$work/program_tests.log" 2>&1) || {
        cat "$work/program_tests.log" >&2
        return 1
    }
}
# The name of the RPM recipe in the source RPM (its one file that rpm flags
# as the recipe).
recipe_name() {
    local srpm_files recipe
    srpm_files=$(rpm -qp --queryformat '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$srpm") || fail "rpm -qp cannot read $(basename "$srpm")"
    recipe=$(sed -n 's/^s //p' <<<"$srpm_files")
    [ "$(wc -w <<<"$recipe")" = 1 ] || fail "rpm -qp finds in $(basename "$srpm") these recipes: $recipe"
    echo "$recipe"
}

section_files() {
    # Exactly packaging/release-files' files and SHA256SUMS, which sums each
    # of them and no other.
    bash "$here/../packaging/list-release-files" --check "$packages" || fail "the release is not its list"
    ok "the release is packaging/release-files' $(bash "$here/../packaging/list-release-files" | wc -l) files and their SHA256SUMS"
}

section_source_archive() {
    local name archive recipe files expected owners readme_command
    name=confronto_date-$version
    archive=$packages/$name.tar.gz
    # The commit's files in one folder, with source-date-epoch and the finished
    # RPM recipe beside its template (named as the source RPM names its recipe),
    # owned by no one.
    recipe=$(recipe_name)
    files=$(tar -tzf "$archive" | grep -v '/$' | LC_ALL=C sort)
    expected=$({ git -C "$here/.." ls-tree -r --name-only HEAD; echo source-date-epoch; echo "packaging/rpm/$recipe"; } |
        sed "s|^|$name/|" | LC_ALL=C sort)
    [ "$files" = "$expected" ] || fail "$name.tar.gz holds: $(diff <(echo "$expected") <(echo "$files") | grep '^[<>]' | tr '\n' ' ')"
    owners=$(tar -tvzf "$archive" | awk '{print $2}' | sort -u)
    [ "$owners" = 0/0 ] || fail "$name.tar.gz's owners: $owners"
    mkdir "$work/source"
    tar -xzf "$archive" -C "$work/source"
    [ "$(cat "$work/source/$name/source-date-epoch")" = "$(git -C "$here/.." log -1 --format=%ct HEAD)" ] ||
        fail "$name/source-date-epoch is not the commit's time"
    ok "$name.tar.gz: the commit's $(($(wc -l <<<"$files") - 2)) files in one folder, its time in source-date-epoch and the finished RPM recipe"
    # Built as the README's first command builds it, with git missing: the
    # command must not need it. Its run of the program reads two dates.
    mkdir "$work/no-git"
    printf '#!/bin/sh\necho "git $*" >>"%s"\nexit 1\n' "$work/git-asked" >"$work/no-git/git"
    chmod +x "$work/no-git/git"
    readme_command=$(sed -n '/^```sh$/{n;p;q}' "$here/../README.md")
    [[ "$readme_command" == "cmake --preset release && "*" && build/release/confronto_date" ]] ||
        fail "README's first command is now: $readme_command"
    (cd "$work/source/$name" && printf '1 1 1970\n1 3 1970\n' |
        PATH="$work/no-git:$PATH" GIT_CEILING_DIRECTORIES="$work" bash -c "$readme_command" >"$work/readme.log" 2>&1) ||
        { tail -n 20 "$work/readme.log" >&2; fail "README's first command fails in the unpacked $name.tar.gz"; }
    [ "$(tail -n 1 "$work/readme.log")" = "Dai la prima data:  Dai la seconda data:  Le due date proposte differiscono per giorni:  59" ] ||
        fail "README's first command in the unpacked $name.tar.gz ends with: $(tail -n 3 "$work/readme.log")"
    (cd "$work/source/$name" && PATH="$work/no-git:$PATH" GIT_CEILING_DIRECTORIES="$work" \
        ctest --preset release -j "${CI_JOBS:-$(nproc 2>/dev/null || echo 2)}" >"$work/ctest.log" 2>&1) ||
        { tail -n 30 "$work/ctest.log" >&2; fail "the tests fail in the unpacked $name.tar.gz"; }
    [ ! -e "$work/git-asked" ] || fail "building $name.tar.gz asked git: $(cat "$work/git-asked")"
    ok "$name.tar.gz, unpacked, builds with README's first command and no git, runs, and passes its $(sed -n 's/.* tests failed out of //p' "$work/ctest.log") tests"
}

section_debian_packages() {
    local processor architecture qemu triplet deb findings fields files expected
    for processor in $processors; do
        IFS=: read -r architecture _ qemu triplet <<<"$processor"
        deb=$packages/confronto-date_${version}-1_$architecture.deb
        findings=$(lintian --fail-on none "$deb" 2>&1 | grep -E '^[EW]: ' || true)
        [ -z "$findings" ] || fail "lintian on the $architecture package: $findings"
        fields=$(dpkg-deb --field "$deb" Package Version Architecture Depends)
        [[ "$fields" =~ ^"Package: confronto-date
Version: ${version}-1
Architecture: $architecture
Depends: libc6 (>= "[0-9.]+")"$ ]] || fail "the $architecture package's fields: $fields"
        files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
        expected=$({ printf '%s\n' ./usr/bin/confronto_date ./usr/share/doc/confronto-date/changelog.Debian.gz \
            ./usr/share/doc/confronto-date/changelog.gz ./usr/share/doc/confronto-date/copyright \
            ./usr/share/lintian/overrides/confronto-date ./usr/share/man/man1/confronto_date.1.gz \
            "./usr/share/metainfo/$app_id.metainfo.xml"; sed 's|^|./usr/share/|' <<<"$desktop_files"; } | LC_ALL=C sort)
        [ "$files" = "$expected" ] || fail "the $architecture package holds: $(tr '\n' ' ' <<<"$files")"
        ok "the $architecture package: lintian clean, depends on the C library alone, holds its $(wc -l <<<"$files") files"
        [ "$architecture" != amd64 ] || continue
        dpkg-deb -x "$deb" "$work/$architecture"
        program_tests_against "$(command -v "qemu-$qemu")" -L "/usr/$triplet" "$work/$architecture/usr/bin/confronto_date" ||
            fail "the program of the $architecture package fails the program tests under qemu-$qemu"
        ok "the program of the $architecture package passes the program tests under qemu-$qemu"
    done
}

section_debian_source() {
    local findings file
    cmp -s "$packages/confronto-date_$version.orig.tar.gz" "$packages/confronto_date-$version.tar.gz" ||
        fail "confronto-date_$version.orig.tar.gz is not the source archive"
    findings=$(lintian --fail-on none "$dsc" 2>&1 | grep -E '^[EW]: ' || true)
    [ -z "$findings" ] || fail "lintian on $(basename "$dsc"): $findings"
    dpkg-source -x "$dsc" "$work/dsc" >"$work/dpkg-source.log" 2>&1 || { cat "$work/dpkg-source.log" >&2; fail "dpkg-source -x $dsc failed"; }
    for file in tests/control watch upstream/metadata; do
        [ -s "$work/dsc/debian/$file" ] || fail "$(basename "$dsc") has no debian/$file"
    done
    # Built again from what it unpacks to, in another folder, at another time:
    # the release's own amd64 package, byte for byte. Its tests ran when the
    # release was built from the same tree: not again here (nocheck, with the
    # rest of DEB_BUILD_OPTIONS as this run has it), which the same bytes
    # show changes nothing in the package.
    (cd "$work/dsc" && DEB_BUILD_OPTIONS="nocheck${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" \
        dpkg-buildpackage -b -us -uc >"$work/dsc-build.log" 2>&1) ||
        { tail -n 40 "$work/dsc-build.log" >&2; fail "dpkg-buildpackage -b from $(basename "$dsc") failed"; }
    cmp -s "$work/confronto-date_${version}-1_amd64.deb" "$packages/confronto-date_${version}-1_amd64.deb" ||
        fail "the amd64 package built from $(basename "$dsc") is not the release's (diffoscope shows how)"
    ok "$(basename "$dsc"): lintian clean, its .orig.tar.gz the source archive, its autopkgtest, watch and upstream metadata; dpkg-source -x and dpkg-buildpackage -b (nocheck) give the release's amd64 package byte for byte"
}

section_amd64_installed() {
    local deb answer version_text page rendered entry metainfo file findings newest changelog_date owned path summary
    deb=$packages/confronto-date_${version}-1_amd64.deb
    dpkg -s confronto-date >/dev/null 2>&1 &&
        fail "confronto-date is already installed here; this test installs and removes it"
    installed=yes
    mkdir -p "$(dirname "$installed_mark")" && touch "$installed_mark"
    $sudo dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
    answer=$(printf '1 1 1970\n1 3 1970\n' | /usr/bin/confronto_date) || fail "the installed program failed"
    [ "$answer" = "Programma che effettua un confronto tra date.
Dai la prima data:  Dai la seconda data:  Le due date proposte differiscono per giorni:  59" ] ||
        fail "the installed program answered: $answer"
    # The whole answer first, then its first line: head would end the pipe early.
    version_text=$(/usr/bin/confronto_date --version) || fail "the installed program's --version failed"
    [ "${version_text%%$'\n'*}" = "confronto_date $version" ] ||
        fail "the installed program's version: $version_text"
    ok "the installed program compares two dates and gives its version, $version"
    page=$(man -w confronto_date) || fail "man does not find confronto_date"
    [ "$page" = /usr/share/man/man1/confronto_date.1.gz ] || fail "man found $page"
    # Read whole before searching: grep -q would close the pipe on man mid-page.
    rendered=$(MANWIDTH=80 man confronto_date 2>/dev/null) || fail "man confronto_date failed"
    grep -q "STATO DI USCITA" <<<"$rendered" || fail "the page renders empty"
    ok "man confronto_date shows the page"
    # Where the applications menu and the software centres look, accepted by
    # their validators; then started from the menu's entry as a desktop does.
    entry=/usr/share/applications/$app_id.desktop
    metainfo=/usr/share/metainfo/$app_id.metainfo.xml
    for file in $desktop_files; do
        [ -s "/usr/share/$file" ] || fail "the installed package has no /usr/share/$file"
    done
    findings=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate $entry: $findings"
    [ -z "$findings" ] || fail "desktop-file-validate $entry: $findings"
    grep -qx 'Terminal=true' "$entry" && grep -qx 'Name=Confronto tra date' "$entry" && grep -qx "Icon=$app_id" "$entry" ||
        fail "$entry: $(cat "$entry")"
    # Valid, with the remarks packaging/linux/appstream-remarks allows alone.
    bash "$here/metainfo_check.sh" "$metainfo" || fail "the AppStream metadata $metainfo"
    newest=$(grep -o '<release version="[^"]*" date="[^"]*"/>' "$metainfo" | head -n 1)
    changelog_date=$(sed -n "s/^## $version - \([0-9-]*\)\$/\1/p" "$here/../CHANGELOG.md")
    [ "$newest" = "<release version=\"$version\" date=\"$changelog_date\"/>" ] || fail "$metainfo's newest release: $newest"
    ok "the menu entry, its $(($(wc -l <<<"$desktop_files") - 1)) icons and the AppStream metadata, where the menu and the software centres look, valid, release $version of $changelog_date"
    /usr/bin/python3 "$here/desktop_launch_test.py" "$entry" || fail "the menu entry does not run the program in a terminal"
    ok "started from its menu entry (gio launch), the program holds its dialogue in a terminal to the pause"
    mapfile -t owned < <(dpkg -L confronto-date | while read -r path; do [ -d "$path" ] || echo "$path"; done)
    $sudo dpkg -r confronto-date >/dev/null || fail "dpkg -r confronto-date failed"
    installed=no
    rm -f "$installed_mark"
    for path in "${owned[@]}"; do
        [ ! -e "$path" ] || fail "$path is left after dpkg -r"
    done
    dpkg -s confronto-date >/dev/null 2>&1 && fail "confronto-date is still installed after dpkg -r"
    ok "dpkg -r removes its ${#owned[@]} files again"

    # Debian's CI runs the source package's autopkgtest against the package it
    # built; here against the release's, installed on this machine first (null
    # runner, as root). Given the package itself, autopkgtest would publish it
    # as an apt source of its own and update every source of the machine's
    # after: a mirror's hiccup would fail the test, and a run killed midway
    # would leave apt a source that is gone.
    installed=yes
    mkdir -p "$(dirname "$installed_mark")" && touch "$installed_mark"
    $sudo dpkg -i "$deb" >/dev/null || fail "dpkg -i $(basename "$deb") failed before autopkgtest"
    $sudo autopkgtest --no-built-binaries "$dsc" -- null >"$work/autopkgtest.log" 2>&1 ||
        { cat "$work/autopkgtest.log" >&2; fail "autopkgtest on $(basename "$dsc") failed"; }
    summary=$(sed -n '/: @@@@@* summary$/,/^autopkgtest /{/^autopkgtest /!p}' "$work/autopkgtest.log")
    # Both tests of debian/tests/control ran, and passed.
    [ "$(grep -cE '^command[12] +PASS' <<<"$summary")" = 2 ] || fail "autopkgtest: $summary"
    $sudo dpkg -r confronto-date >/dev/null || fail "dpkg -r confronto-date failed after autopkgtest"
    installed=no
    rm -f "$installed_mark"
    ok "autopkgtest on $(basename "$dsc") with the amd64 package: $(tr -s ' \n' ' ' <<<"$summary")"
}

section_static_archives() {
    local processor name qemu archive listing expected folders program headers emulator
    for processor in $processors; do
        IFS=: read -r _ name qemu _ <<<"$processor"
        archive=confronto_date-$version-linux-$name
        listing=$(tar -tvzf "$packages/$archive.tar.gz" | awk '{print $1, $2, $6}' | grep -v '^d' | LC_ALL=C sort)
        expected=$({ printf '%s\n' "-rw-r--r-- 0/0 $archive/LEGGIMI" "-rw-r--r-- 0/0 $archive/LICENSE" \
            "-rwxr-xr-x 0/0 $archive/confronto_date" "-rw-r--r-- 0/0 $archive/confronto_date.1"
            sed "s|^|-rw-r--r-- 0/0 $archive/share/|" <<<"$desktop_files"; } | LC_ALL=C sort)
        [ "$listing" = "$expected" ] || fail "$archive.tar.gz holds: $listing"
        folders=$(tar -tvzf "$packages/$archive.tar.gz" | awk '/^d/ {print $1, $2}' | sort -u)
        [ "$folders" = "drwxr-xr-x 0/0" ] || fail "$archive.tar.gz's folders: $folders"
        mkdir "$work/$archive.unpacked"
        tar -xzf "$packages/$archive.tar.gz" -C "$work/$archive.unpacked"
        program=$work/$archive.unpacked/$archive/confronto_date
        headers=$(readelf --program-headers --dynamic "$program")
        ! grep -qE 'INTERP|NEEDED' <<<"$headers" || fail "$archive/confronto_date needs a loader or a shared library"
        emulator=()
        [ -z "$qemu" ] || emulator=("$(command -v "qemu-$qemu")")
        program_tests_against env -i "${emulator[@]}" "$program" ||
            fail "the program of $archive.tar.gz fails the program tests"
        ok "$archive.tar.gz: its four files, the menu entry and the icons, and a static program that passes the program tests with an empty environment${qemu:+ under qemu-$qemu}"
    done
}

section_rpm_packages() {
    local recipe findings rpm_files processor arch qemu rpm fields requires root files headers emulator left release_macros macro body program
    recipe=$(recipe_name)
    # The source RPM: the recipe, as the source archive carries it for
    # `rpmbuild -ta`, and the source archive itself, byte for byte.
    mkdir "$work/srpm" "$work/source"
    rpm2cpio "$srpm" | (cd "$work/srpm" && cpio -i -d --quiet) || fail "$(basename "$srpm") does not unpack"
    [ "$(cd "$work/srpm" && LC_ALL=C ls)" = "confronto_date-$version.tar.gz
$recipe" ] || fail "$(basename "$srpm") holds: $(cd "$work/srpm" && ls)"
    cmp -s "$work/srpm/confronto_date-$version.tar.gz" "$packages/confronto_date-$version.tar.gz" ||
        fail "$(basename "$srpm")'s source archive is not the release's"
    tar -xzf "$packages/confronto_date-$version.tar.gz" -C "$work/source" "confronto_date-$version/packaging/rpm/$recipe" ||
        fail "confronto_date-$version.tar.gz has no packaging/rpm/$recipe"
    cmp -s "$work/srpm/$recipe" "$work/source/confronto_date-$version/packaging/rpm/$recipe" ||
        fail "$(basename "$srpm")'s recipe is not the one in confronto_date-$version.tar.gz"
    # rpmbuild finds that recipe in the archive alone, as `rpmbuild -ta` does: it
    # stops where the archive holds more than one.
    mkdir "$work/from-archive"
    rpmbuild -ts --nodeps --define "_topdir $work/from-archive" "$packages/confronto_date-$version.tar.gz" \
        >"$work/from-archive.log" 2>&1 || fail "rpmbuild -ts confronto_date-$version.tar.gz: $(cat "$work/from-archive.log")"
    rpm2cpio "$work/from-archive/SRPMS/$(basename "$srpm")" | (cd "$work/from-archive" && cpio -i -d --quiet "$recipe") ||
        fail "rpmbuild -ts confronto_date-$version.tar.gz made no $(basename "$srpm") with a recipe: $(ls "$work/from-archive/SRPMS")"
    cmp -s "$work/from-archive/$recipe" "$work/srpm/$recipe" ||
        fail "rpmbuild -ts confronto_date-$version.tar.gz reads another recipe than $(basename "$srpm")'s"
    findings=$(rpmlint -c "$here/../packaging/rpm/rpmlint.toml" "$work/srpm/$recipe" "$packages"/*.rpm 2>&1) ||
        fail "rpmlint: $findings"
    grep -q ' 0 errors, 0 warnings, ' <<<"$findings" || fail "rpmlint: $findings"
    ok "$(basename "$srpm"): the recipe, the one in confronto_date-$version.tar.gz, which rpmbuild -ts finds there, and the source archive; rpmlint finds no error and no warning in the recipe, the source RPM and the RPM packages (its settings: packaging/rpm/rpmlint.toml)"
    rpm_files=$({ printf '%s\n' usr/bin/confronto_date usr/share/doc/confronto_date/CHANGELOG.md \
        usr/share/doc/confronto_date/README.md usr/share/licenses/confronto_date/LICENSE \
        usr/share/man/man1/confronto_date.1.gz "usr/share/metainfo/$app_id.metainfo.xml"
        sed 's|^|usr/share/|' <<<"$desktop_files"; } | LC_ALL=C sort)
    for processor in $rpm_processors; do
        IFS=: read -r arch qemu <<<"$processor"
        rpm=$packages/confronto_date-$version-1.$arch.rpm
        fields=$(rpm -qp --queryformat '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{LICENSE} %{SOURCERPM}' "$rpm")
        [ "$fields" = "confronto_date $version 1 $arch MIT $(basename "$srpm")" ] || fail "$(basename "$rpm")'s fields: $fields"
        # A static program: nothing of the system but rpm itself.
        requires=$(rpm -qp --requires "$rpm" | grep -v '^rpmlib(' || true)
        [ -z "$requires" ] || fail "$(basename "$rpm") requires: $requires"
        # Installed into an empty root of its own, where rpm refuses a package
        # that needs anything but rpm itself (--force-debian: Debian's rpm would otherwise warn that dpkg, not
        # rpm, manages this machine).
        root=$work/rpm-root-$arch
        $sudo rpm --root "$root" --initdb
        $sudo rpm --force-debian --root "$root" --ignorearch -i "$rpm" || fail "rpm -i $(basename "$rpm") failed"
        files=$(cd "$root" && find usr -type f | LC_ALL=C sort)
        [ "$files" = "$rpm_files" ] || fail "$(basename "$rpm") installs: $(tr '\n' ' ' <<<"$files")"
        headers=$(readelf --program-headers --dynamic "$root/usr/bin/confronto_date")
        ! grep -qE 'INTERP|NEEDED' <<<"$headers" || fail "the program of $(basename "$rpm") needs a loader or a shared library"
        emulator=()
        [ -z "$qemu" ] || emulator=("$(command -v "qemu-$qemu")")
        program_tests_against env -i "${emulator[@]}" "$root/usr/bin/confronto_date" ||
            fail "the program of $(basename "$rpm") fails the program tests${qemu:+ under qemu-$qemu}"
        $sudo rpm --force-debian --root "$root" -e confronto_date || fail "rpm -e confronto_date failed"
        left=$(cd "$root" && find usr -type f)
        [ -z "$left" ] || fail "rpm -e leaves: $left"
        # Made by root where rpm ran through sudo.
        $sudo rm -rf "$root"
        ok "$(basename "$rpm"): from $(basename "$srpm"), needs nothing but rpm, installs its $(wc -l <<<"$files") files in a root of its own, whose static program passes the program tests${qemu:+ under qemu-$qemu}, and rpm -e removes them"
    done
    # The release's RPMs are packaging/make-release's rebuilds of the source RPM (their
    # %check ran there), made again in another clone by tests/reproducible_test.sh.
    # Here, the distributions' ordinary build, `--without static`, with its tests
    # and validators in its %check: a program linked against the system's C
    # library, which passes the program tests here, and the automatic
    # requirements that come with it.
    release_macros=()
    while read -r macro body; do release_macros+=(--define "${macro#%} $body"); done < <(grep '^%' "$here/../packaging/rpm/release.macros")
    rebuild() { # folder rpmbuild-options...
        local folder=$1
        shift
        rpmbuild --rebuild --nodeps "${release_macros[@]}" --define "_topdir $work/$folder" \
            --define "_rpmdir $work/$folder/out" "$@" "$srpm" >"$work/$folder.log" 2>&1 ||
            { tail -n 40 "$work/$folder.log" >&2; fail "rpmbuild --rebuild $(basename "$srpm") $* failed (whole log: $work/$folder.log)"; }
    }
    rpm=confronto_date-$version-1.x86_64.rpm
    rebuild rpm-shared --without static
    [ "$(grep -c '^100% tests passed' "$work/rpm-shared.log")" = 1 ] && grep -q '^AppStream metadata valid: ' "$work/rpm-shared.log" ||
        fail "the --without static build ran no tests or no validation: $(tail -n 30 "$work/rpm-shared.log")"
    mkdir "$work/rpm-shared/unpacked"
    rpm2cpio "$work/rpm-shared/out/$rpm" | (cd "$work/rpm-shared/unpacked" && cpio -i -d --quiet) ||
        fail "the --without static $rpm does not unpack"
    program=$work/rpm-shared/unpacked/usr/bin/confronto_date
    grep -q 'NEEDED.*libc\.so\.6' <(readelf --dynamic "$program") || fail "the --without static program is not linked against the C library"
    requires=$(rpm -qp --requires "$work/rpm-shared/out/$rpm")
    grep -q '^libc\.so\.6(GLIBC_' <<<"$requires" || fail "the --without static $rpm requires: $requires"
    program_tests_against "$program" || fail "the program of the --without static $rpm fails the program tests"
    ok "rpmbuild --rebuild --without static: its tests and validators pass, its program links the C library ($(grep -c '^libc\.so' <<<"$requires") requirements on it) and passes the program tests"
}

section_version() {
    # The version is project()'s alone: every place that states it again.
    local stated expected processor arch qemu rpm emulator text
    dpkg-source -x "$dsc" "$work/dsc" >"$work/dpkg-source.log" 2>&1 || { cat "$work/dpkg-source.log" >&2; fail "dpkg-source -x $dsc failed"; }
    stated=$(
        echo "the source archive's folder: $(tar -tzf "$packages/confronto_date-$version.tar.gz" | sed -n '1s|/$||p')"
        echo "the .dsc: confronto_date-$(sed -n 's/^Version: \(.*\)-1$/\1/p' "$dsc")"
        echo "the Debian changelog: confronto_date-$(dpkg-parsechangelog -l "$work/dsc/debian/changelog" -S Version | sed 's/-1$//')"
        echo "the source RPM's recipe: confronto_date-$(rpm -qp --queryformat '%{VERSION}' "$srpm")"
        for processor in $rpm_processors; do
            IFS=: read -r arch qemu _ <<<"$processor"
            rpm=$packages/confronto_date-$version-1.$arch.rpm
            echo "the $arch RPM's recipe: confronto_date-$(rpm -qp --queryformat '%{VERSION}' "$rpm")"
            echo "its changelog: confronto_date-$(rpm -qp --changelog "$rpm" | sed -n '1s/.* - \(.*\)-1$/\1/p')"
            rm -rf "$work/rpm-program"
            mkdir "$work/rpm-program"
            rpm2cpio "$rpm" | (cd "$work/rpm-program" && cpio -i -d --quiet ./usr/bin/confronto_date)
            emulator=()
            [ -z "$qemu" ] || emulator=("$(command -v "qemu-$qemu")")
            text=$("${emulator[@]}" "$work/rpm-program/usr/bin/confronto_date" --version)
            echo "its program's --version: $(tr ' ' - <<<"${text%%$'\n'*}")"
        done
    )
    expected=$(sed "s/: .*/: confronto_date-$version/" <<<"$stated")
    [ "$stated" = "$expected" ] || fail "a version other than project()'s $version: $(diff <(echo "$expected") <(echo "$stated") | grep '^>')"
    ok "project()'s version, $version, is the source archive's, the .dsc's, the Debian changelog's, the source RPM's, each RPM recipe's and changelog's, and what each RPM's program says"
}

section_page() {
    local page size site found kept files
    page=$packages/confronto_date-$version-web.html
    size=$(stat -c %s "$page")
    [ "$size" -le 100000 ] || fail "the page is $size bytes, over 100 kB"
    if [ -n "$tested_page" ]; then
        cmp -s "$page" "$tested_page" || fail "the released page is not the one the browser tests ran on ($tested_page)"
        ok "the page: $size bytes, the same as the one the browser tests ran on"
    else
        ok "the page: $size bytes"
    fi
    site=confronto_date-$version-site
    mkdir "$work/site"
    (cd "$work/site" && unzip -q "$packages/$site.zip") || fail "$site.zip does not unpack"
    found=$(cd "$work/site" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
    # Its folder, with the worker and every file the worker keeps, and nothing else.
    [ -f "$work/site/$site/sw.js" ] || fail "$site.zip has no $site/sw.js"
    kept=$( (echo sw.js; sed -n 's/^{"url": "\([^"]*\)", "revision": "[0-9a-f]\{64\}", .*/\1/p' "$work/site/$site/sw.js") |
        sed "s|^|./$site/|" | LC_ALL=C sort | tr '\n' ' ')
    [ "$found" = "./$site $kept" ] || fail "$site.zip unpacks to: $found, its worker keeps: $kept"
    files=$(($(wc -w <<<"$kept")))
    if [ -n "$tested_site" ]; then
        diff -r "$work/site/$site" "$tested_site" >/dev/null || fail "the files in $site.zip are not the ones the browser tests served ($tested_site)"
        ok "$site.zip: its folder of $files files, all that its worker keeps, the ones the browser tests served"
    else
        ok "$site.zip: its folder of $files files, all that its worker keeps"
    fi
    moved=confronto_date-$version-moved
    (cd "$work/site" && unzip -q "$packages/$moved.zip") || fail "$moved.zip does not unpack"
    found=$(cd "$work/site" && find "./$moved" | LC_ALL=C sort | tr '\n' ' ')
    [ "$found" = "./$moved ./$moved/sw.js " ] || fail "$moved.zip unpacks to: $found"
    cmp -s "$work/site/$moved/sw.js" "$here/../web/moved-sw.js" || fail "$moved.zip's sw.js is not web/moved-sw.js"
    ok "$moved.zip: the worker for a moved site alone, web/moved-sw.js"
}

section_windows_zips() {
    local flavour name found text file lines crlf_lines leggimi exe checked size
    for flavour in win32:x86 win64:x64; do
        name=confronto_date-$version-${flavour%%:*}
        mkdir "$work/$name.unzipped"
        (cd "$work/$name.unzipped" && unzip -q "$packages/$name.zip") || fail "$name.zip does not unpack"
        found=$(cd "$work/$name.unzipped" && find . -mindepth 1 | sort | tr '\n' ' ')
        [ "$found" = "./$name ./$name/LEGGIMI.txt ./$name/LICENSE.txt ./$name/confronto_date.exe " ] ||
            fail "$name.zip unpacks to: $found"
        for text in LEGGIMI.txt LICENSE.txt; do
            file=$work/$name.unzipped/$name/$text
            lines=$(wc -l <"$file")
            crlf_lines=$(grep -c $'\r$' "$file" || true)
            [ "$lines" -gt 0 ] && [ "$lines" = "$crlf_lines" ] && [ "$(tail -c 2 "$file" | od -An -c | tr -d ' ')" = '\r\n' ] ||
                fail "$name/$text: $crlf_lines of $lines lines end in CR LF"
            ! grep -q $'\r\r' "$file" || fail "$name/$text has doubled CRs"
        done
        leggimi=$work/$name.unzipped/$name/LEGGIMI.txt
        [ "$(head -c 3 "$leggimi" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "$name/LEGGIMI.txt has no UTF-8 byte order mark"
        iconv -f UTF-8 -t UTF-8 "$leggimi" >/dev/null 2>&1 || fail "$name/LEGGIMI.txt is not UTF-8"
        grep -q 'Proprietà' "$leggimi" || fail "$name/LEGGIMI.txt lost its accented letters"
        grep -q "certutil -hashfile $name.zip SHA256" "$leggimi" || fail "$name/LEGGIMI.txt does not name its own ZIP"
        ok "$name.zip unpacks into its one folder of three files, the texts with CR LF, LEGGIMI.txt in UTF-8 with its mark"
        exe=$work/$name.unzipped/$name/confronto_date.exe
        checked=$(bash "$here/windows_exe_check.sh" "${flavour#*:}" "$exe") || exit 1
        size=$(stat -c %s "$exe")
        [ "$size" -le 65536 ] || fail "$name/confronto_date.exe is $size bytes, over 64 kB"
        ok "$name.zip: ${checked#ok: "$exe": }"
        /usr/bin/python3 "$here/windows_resources_check.py" "$exe" "$version" "$copyright" >/dev/null || exit 1
        ok "$name.zip: the program ($size bytes), its icon, version resource and manifest"
    done
    bash "$here/wine_test.sh" x64 --program "$work/confronto_date-$version-win64.unzipped/confronto_date-$version-win64/confronto_date.exe" \
        "$program_tests" --gtest_brief=1 || fail "the program from the win64 ZIP fails its tests under Wine"
    ok "the program from the win64 ZIP passes the program tests under Wine"
}

section_windows_installers() {
    local upgrade_codes flavour name platform msi properties summary msi_win32_status
    upgrade_codes=()
    for flavour in win32:Intel win64:x64; do
        IFS=: read -r name platform <<<"$flavour"
        msi=$packages/confronto_date-$version-$name.msi
        properties=$(msiinfo export "$msi" Property | tr -d '\r')
        value() { awk -F '\t' -v name="$1" '$1 == name { print $2 }' <<<"$properties"; }
        [ "$(value ProductName)" = confronto_date ] && [ "$(value ProductVersion)" = "$version" ] &&
            [ "$(value ProductLanguage)" = 1040 ] && [[ "$copyright" == *" $(value Manufacturer). "* ]] ||
            fail "$name.msi's properties: $properties"
        upgrade_codes+=("$(value UpgradeCode)")
        summary=$(msiinfo suminfo "$msi")
        grep -qx "Template: $platform;1040" <<<"$summary" || fail "$name.msi's summary: $summary"
        msiinfo export "$msi" Shortcut |
            grep -q $'^StartMenuEntry\tProgramMenuFolder\tCONFRONT|Confronto tra date\tStartMenuEntry\t\[INSTALLDIR\]confronto_date.exe\t\tConta i giorni tra due date\t\tconfronto_date.ico\t' ||
            fail "$name.msi has no Start menu entry for the program with its icon"
        # The icon: in the Icon table, named by the entry, and by ARPPRODUCTICON
        # for the list of installed apps; the same bytes as the program's own.
        # A table with a binary column exports its streams into a folder in the
        # current one: into the test's own folder, never the source tree.
        (cd "$work" && msiinfo export "$msi" Icon) | grep -q $'^confronto_date.ico\tIcon.confronto_date.ico' ||
            fail "$name.msi has no icon in its Icon table"
        [ "$(value ARPPRODUCTICON)" = confronto_date.ico ] || fail "$name.msi's ARPPRODUCTICON: $(value ARPPRODUCTICON)"
        msiinfo extract "$msi" Icon.confronto_date.ico >"$work/$name-msi.ico"
        /usr/bin/python3 "$here/../packaging/icons" windows "$work/$name-drawn.ico"
        cmp -s "$work/$name-msi.ico" "$work/$name-drawn.ico" || fail "$name.msi's icon is not the program's"
        msiinfo export "$msi" LaunchCondition | grep -q $'^NOT WIX_DOWNGRADE_DETECTED\tÈ già installata una versione più recente di confronto_date.' ||
            fail "$name.msi does not refuse an older version with its message"
        ok "$(basename "$msi"): confronto_date $version in Italian by the authors, its Start menu entry and the installed apps list with the program's icon, its message for an older version"
    done
    [ "${upgrade_codes[0]}" != "${upgrade_codes[1]}" ] || fail "both installers have the upgrade code ${upgrade_codes[0]}"
    # The 32-bit installer may run in the emulated guest, on one core for a few
    # minutes: it runs beside the 64-bit one, and is waited for after it.
    bash "$here/wine_test.sh" x86 bash "$here/msi_test.sh" "$packages/confronto_date-$version-win32.msi" \
        >"$work/msi-win32.log" 2>&1 &
    msi_win32=$!
    bash "$here/wine_test.sh" x64 bash "$here/msi_test.sh" "$packages/confronto_date-$version-win64.msi" ||
        fail "confronto_date-$version-win64.msi fails under Wine"
    ok "confronto_date-$version-win64.msi installs, upgrades and uninstalls under Wine"

    msi_win32_status=0
    wait "$msi_win32" || msi_win32_status=$?
    msi_win32=""
    cat "$work/msi-win32.log"
    [ "$msi_win32_status" = 0 ] || fail "confronto_date-$version-win32.msi fails under Wine"
    ok "confronto_date-$version-win32.msi installs, upgrades and uninstalls under Wine"
}

# One section, in this process, with a folder of its own; what it installed
# or started is undone however it ends.
run_section() { # name
    passed=0
    installed=no
    msi_win32=""
    work=$(mktemp -d)
    trap clean_up EXIT
    # A signal ends the section through its clean-up, too (once the command
    # it runs has ended).
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    "section_${1//-/_}"
    echo "package $1: $passed checks passed"
}
clean_up() {
    [ "$installed" = no ] || { $sudo dpkg -r confronto-date >/dev/null 2>&1 && rm -f "$installed_mark"; } || true
    # A failure before the end leaves the 32-bit installer's test running.
    if [ -n "$msi_win32" ]; then pkill -P "$msi_win32" 2>/dev/null || true; kill "$msi_win32" 2>/dev/null || true; fi
    $sudo rm -rf "$work"
}

if [ -n "$section" ]; then
    run_section "$section"
    exit 0
fi
# Every section, each in a process of its own (with errexit of its own,
# which a subshell on the left of || would lose): a failing one ends there,
# and the others still run; a signal stops the run after the section it
# reached.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
failed=() total=0
for section in "${sections[@]}"; do
    echo "== package $section"
    if bash "$here/$(basename "${BASH_SOURCE[0]}")" "$section" "$@" | tee "$logs/$section"; then
        total=$((total + $(sed -n "s/^package $section: \([0-9]*\) checks passed\$/\1/p" "$logs/$section")))
    else
        failed+=("$section")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAIL: package: sections failed: ${failed[*]} (tests/package_test.sh SECTION ... runs one alone); $total checks passed in the others" >&2
    exit 1
fi
echo "package: $total checks passed"
