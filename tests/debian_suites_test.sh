#!/usr/bin/env bash
# Tries the release's Debian packages where Debian is now: in clean systems
# of Debian 12 (bookworm), 13 (trixie) and unstable (sid), made by mmdebstrap
# from the mirror this machine's own apt uses.
#   tests/debian_suites_test.sh systems [SUITE...]
#       makes each suite's two systems under build/debian-suites: one to
#       build in (build-essential alone), one to test in (minbase: what
#       every Debian system has); needs nothing from a build, so it can
#       start beside them
#   tests/debian_suites_test.sh test PACKAGES [SUITE...]
#       in each suite's systems, from PACKAGES (packaging/make-release's folder):
#       the source package's Build-Depends installed by apt-get build-dep,
#       the package built with its tests (dh_auto_test), its autopkgtests
#       run by the suite's own autopkgtest in a copy of the minbase system,
#       each test in a fresh one, and the release's amd64 .deb installed
#       there with apt and run; then the systems are removed
#   tests/debian_suites_test.sh all PACKAGES [SUITE...]
#       both
# SUITE: bookworm, trixie, sid (default: all three). Needs root, for
# mmdebstrap's own mode and the chroots; each chroot runs in a mount
# namespace of its own, so no mount outlives it. apt's downloads are kept in
# build/debian-suites/apt-cache, one folder per suite, for every system and
# every apt-get of the run. Prints one "ok:" line per check and, last,
# "debian suites: N checks passed".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
[ "${1:-}" != --list ] || { printf "%s\n" bookworm trixie sid; exit 0; }
phase=${1:?usage: tests/debian_suites_test.sh systems|test|all [PACKAGES] [SUITE...]}
shift
packages=""
if [ "$phase" != systems ]; then
    packages=$(realpath "${1:?the packages folder}")
    shift
fi
suites=("$@")
[ "${#suites[@]}" -gt 0 ] || suites=(bookworm trixie sid)
top=$source_dir/build/debian-suites
# Each step's log, kept when the systems are removed.
logs=$top/logs
passed=0
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; passed=$((passed + 1)); }
[ "$(id -u)" = 0 ] || fail "needs root (mmdebstrap's root mode, chroot)"
case $phase in systems | test | all) ;; *) fail "unknown phase $phase" ;; esac
command -v mmdebstrap >/dev/null || bash "$source_dir/ci/install-packages" mmdebstrap

# The mirror of this machine's own apt: the one its Debian 12 lists come from,
# in its deb822 sources or its one-line ones.
mirror=$({
    awk 'BEGIN { RS = "" } /(^|\n)Types:[^\n]*deb([ \t\n]|$)/ && /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t\n]|$)/ &&
        match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/) { uri = substr($0, RSTART, RLENGTH); sub(/.*URIs:[ \t]*/, "", uri); print uri }' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    sed 's/\[[^]]*\]//' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" && $3 == "bookworm" { print $2 }' || true
} | sed -n 1p)
[ -n "$mirror" ] || fail "/etc/apt/sources.list, /etc/apt/sources.list.d: no Debian 12 (bookworm) source"

# How long each step took, with the load then.
timed() { # what command...
    local what=$1 start status=0
    shift
    start=$(date +%s)
    "$@" || status=$?
    echo "time: $what $(($(date +%s) - start)) s, load $(cut -d ' ' -f 1-3 /proc/loadavg)"
    return "$status"
}

# A command in a system, as root, in a mount and process namespace of its own
# with /proc, /dev and the suite's apt cache, and, when given, a second
# system at /testbed with its own /proc and /dev (autopkgtest's chroot).
in_system() { # system apt-cache testbed|"" command...
    local system=$1 cache=$2 testbed=$3
    shift 3
    unshare --mount --pid --fork --propagation private -- bash -euc '
        system=$1 cache=$2 testbed=$3
        shift 3
        devices() {
            mount -t proc proc "$1/proc"
            mount --bind /dev "$1/dev"
            mount --bind /dev/pts "$1/dev/pts"
        }
        devices "$system"
        mount --bind "$cache" "$system/var/cache/apt/archives"
        if [ -n "$testbed" ]; then
            mkdir -p "$system/testbed"
            mount --bind "$testbed" "$system/testbed"
            devices "$system/testbed"
            mount --bind "$cache" "$system/testbed/var/cache/apt/archives"
        fi
        exec chroot "$system" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
    ' in_system "$system" "$cache" "$testbed" "$@"
}

# A step's output goes to its log, shown on a failure with the file and the
# checker that failed.
step() { # log what... -- command...
    local log=$1 what=()
    shift
    while [ "$1" != -- ]; do what+=("$1"); shift; done
    shift
    "$@" >"$log" 2>&1 || {
        tail -n 60 "$log" >&2
        fail "${what[*]} (whole log: $log)"
    }
}

make_systems() { # suite
    local suite=$1 dir=$top/$1 cache=$top/apt-cache/$1 variant options
    rm -rf "$dir"
    mkdir -p "$dir" "$cache" "$logs"
    # The archive may be a dated copy: unstable's Release is then past its
    # Valid-Until. The downloads are kept in the suite's cache, both ways.
    options=(--aptopt='Acquire::Check-Valid-Until "false"' --skip=essential/unlink --skip=cleanup/apt/lists
        --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\""
        --setup-hook="sync-in '$cache' /var/cache/apt/archives/"
        --customize-hook="sync-out /var/cache/apt/archives '$cache'")
    [ ! -d /usr/share/mmdebstrap/hooks/eatmydata ] ||
        options+=(--hook-dir=/usr/share/mmdebstrap/hooks/eatmydata)
    # mmdebstrap in a mount namespace of its own: its mounts in the system
    # end with it, even when the run is ended in the middle.
    for variant in buildd minbase; do
        timed "$suite: mmdebstrap --variant=$variant" step "$logs/$suite-mmdebstrap-$variant.log" \
            "$suite: mmdebstrap --variant=$variant $suite ($mirror) failed" -- \
            unshare --mount --propagation private -- \
            mmdebstrap --mode=root --variant="$variant" "${options[@]}" "$suite" "$dir/$variant" "$mirror"
        ok "$suite: a clean $variant system made by mmdebstrap from $mirror"
    done
}

test_suite() { # suite
    local suite=$1 dir=$top/$1 cache=$top/apt-cache/$1 version dsc deb build test name
    version=$(bash "$source_dir/cmake/project-value" version)
    dsc=confronto-date_$version-1.dsc
    deb=confronto-date_${version}-1_amd64.deb
    build=$dir/buildd
    [ -d "$build" ] && [ -d "$dir/minbase" ] ||
        fail "$suite: no systems in $dir: make them first (tests/debian_suites_test.sh systems $suite)"
    for file in "$dsc" "confronto-date_$version.orig.tar.gz" "confronto-date_${version}-1.debian.tar.xz" "$deb"; do
        [ -f "$packages/$file" ] || fail "$packages/$file: missing (made by packaging/make-release)"
    done
    mkdir -p "$build/srv/packages" "$build/srv/build" "$logs"
    cp "$packages/$dsc" "$packages/confronto-date_$version.orig.tar.gz" \
        "$packages/confronto-date_${version}-1.debian.tar.xz" "$packages/$deb" "$build/srv/packages/"

    # The source package's own Build-Depends, on build-essential alone.
    timed "$suite: apt-get build-dep" step "$logs/$suite-build-dep.log" \
        "$suite: $packages/$dsc: apt-get build-dep failed" -- \
        in_system "$build" "$cache" "" apt-get build-dep -y "/srv/packages/$dsc"
    ok "$suite: apt-get build-dep $dsc installs its Build-Depends"
    # Built with its tests, as a buildd builds it.
    timed "$suite: dpkg-buildpackage" step "$logs/$suite-dpkg-buildpackage.log" \
        "$suite: $packages/$dsc: dpkg-source -x or dpkg-buildpackage (with dh_auto_test) failed" -- \
        in_system "$build" "$cache" "" bash -ec "cd /srv/build && dpkg-source -x /srv/packages/$dsc source >/dev/null &&
            cd source && dpkg-buildpackage -b -us -uc"
    grep -q '100% tests passed' "$logs/$suite-dpkg-buildpackage.log" ||
        fail "$suite: $packages/$dsc: dpkg-buildpackage ran no tests (dh_auto_test; log: $logs/$suite-dpkg-buildpackage.log)"
    ok "$suite: dpkg-buildpackage builds $dsc and its tests pass (dh_auto_test: $(grep -o '[0-9]* tests failed out of [0-9]*' "$logs/$suite-dpkg-buildpackage.log" | tail -n 1))"

    # The suite's own autopkgtest, each test in a fresh copy of the minbase
    # system (its chroot backend neither copies nor reverts).
    timed "$suite: apt-get install autopkgtest" step "$logs/$suite-autopkgtest-install.log" \
        "$suite: apt-get install autopkgtest failed" -- \
        in_system "$build" "$cache" "" apt-get install -y --no-install-recommends autopkgtest
    for test in command1 command2; do
        rm -rf "$dir/testbed"
        cp -a "$dir/minbase" "$dir/testbed"
        timed "$suite: autopkgtest $test" step "$logs/$suite-autopkgtest-$test.log" \
            "$suite: $packages/$dsc: autopkgtest --test-name=$test (debian/tests/control) failed" -- \
            in_system "$build" "$cache" "$dir/testbed" autopkgtest --test-name="$test" \
            /srv/build/confronto-date_${version}-1_amd64.deb "/srv/packages/$dsc" -- chroot /testbed
        name=$(sed -n "s/^$test *PASS.*/&/p" "$logs/$suite-autopkgtest-$test.log")
        [ -n "$name" ] || fail "$suite: $packages/$dsc: autopkgtest did not pass $test (log: $logs/$suite-autopkgtest-$test.log)"
        ok "$suite: autopkgtest's $test of debian/tests/control passes on minbase with its Depends alone"
    done

    # The release's own package, on a fresh minbase system, with apt.
    rm -rf "$dir/testbed"
    cp -a "$dir/minbase" "$dir/testbed"
    cp "$packages/$deb" "$dir/testbed/tmp/"
    timed "$suite: apt-get install $deb" step "$logs/$suite-release-deb.log" \
        "$suite: $packages/$deb: apt-get install or the installed program failed" -- \
        in_system "$dir/testbed" "$cache" "" bash -ec "apt-get install -y /tmp/$deb
            confronto_date --version
            answer=\$(printf '1 1 1970 1 3 1970\n' | confronto_date)
            echo \"\$answer\"
            [ \"\${answer##*:  }\" = 59 ]"
    ok "$suite: the release's $deb installs with apt and its program compares two dates"
    rm -rf "$dir/testbed"
}

# The systems are made once per run, and removed once tested or on failure.
status=0
clean_up() {
    [ "$status" = 0 ] && [ "$phase" = systems ] && return
    for suite in "${suites[@]}"; do rm -rf "${top:?}/$suite"; done
}
trap 'status=$?; clean_up' EXIT
for suite in "${suites[@]}"; do
    case $suite in bookworm | trixie | sid) ;; *) fail "unknown suite $suite" ;; esac
    [ "$phase" = test ] || make_systems "$suite"
done
if [ "$phase" != systems ]; then
    for suite in "${suites[@]}"; do test_suite "$suite"; done
fi
echo "debian suites: $passed checks passed"
