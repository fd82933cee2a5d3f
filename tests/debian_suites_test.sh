#!/usr/bin/env bash
# Tries the release's Debian packages where Debian is now: in clean systems
# of each suite in packaging/debian-suites, made by mmdebstrap from the
# mirror this machine's own apt uses. Each phase takes one suite or more
# (default: every suite listed) and can run alone, and again after it failed.
#   tests/debian_suites_test.sh --list
#       prints the suites' names, one a line
#   tests/debian_suites_test.sh systems [SUITE...]
#       makes each suite's two systems under build/debian-suites/SUITE: one
#       to build in (buildd: build-essential), one to test in (minbase: what
#       every Debian system has, apt among it); each is made under a
#       temporary name and named buildd or minbase only once made and
#       checked. Needs nothing from a build.
#   tests/debian_suites_test.sh test PACKAGES [SUITE...]
#       in copies of each suite's systems, from PACKAGES (packaging/make-release's
#       folder): the source package's Build-Depends installed by apt-get
#       build-dep, the package built with its tests (dh_auto_test), its
#       autopkgtests run by the suite's own autopkgtest, each test in a fresh
#       copy of the minbase system, and the release's amd64 .deb installed
#       there with apt and run. The systems themselves stay as made, passed
#       or failed, so the phase can run again without remaking them.
#   tests/debian_suites_test.sh clean [SUITE...]
#       removes each suite's systems; with CONFRONTO_KEEP_DEBIAN_SYSTEMS=1
#       keeps them (and says so)
#   tests/debian_suites_test.sh all PACKAGES [SUITE...]
#       systems, test, then clean once the test passed
# Needs root, for mmdebstrap's own mode and the chroots. mmdebstrap and each
# chroot run in a mount namespace of their own, so no mount outlives them,
# even when the run is stopped in the middle. apt's downloads are kept in
# build/debian-suites/apt-cache, one folder per suite, and each step's log in
# build/debian-suites/logs. Prints one "ok:" line per check and, last,
# "debian suites: N checks passed".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
suites_file=$source_dir/packaging/debian-suites
usage="usage: tests/debian_suites_test.sh --list | systems [SUITE...] | test PACKAGES [SUITE...] | clean [SUITE...] | all PACKAGES [SUITE...]"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The suites, in their file's order: "codename release" lines.
known_suites=()
declare -A release_of=()
while read -r name release rest; do
    case $name in '' | '#'*) continue ;; esac
    [ -n "$release" ] && [ -z "$rest" ] || fail "$suites_file: \"$name $release $rest\": not \"codename release\""
    known_suites+=("$name")
    release_of[$name]=$release
done <"$suites_file"
[ ${#known_suites[@]} -gt 0 ] || fail "$suites_file: no suite"

phase=${1:?$usage}
shift
if [ "$phase" = --list ]; then
    printf '%s\n' "${known_suites[@]}"
    exit 0
fi
case $phase in systems | test | clean | all) ;; *) fail "unknown phase $phase; $usage" ;; esac
packages=""
if [ "$phase" = test ] || [ "$phase" = all ]; then
    [ $# -gt 0 ] || fail "$phase: the packages folder is missing; $usage"
    [ -d "$1" ] || fail "$1: no such folder (packaging/make-release makes it)"
    packages=$(realpath "$1")
    shift
fi
suites=("$@")
[ "${#suites[@]}" -gt 0 ] || suites=("${known_suites[@]}")
for suite in "${suites[@]}"; do
    [ -n "${release_of[$suite]:-}" ] || fail "unknown suite $suite: $suites_file lists ${known_suites[*]}"
done
top=$source_dir/build/debian-suites
logs=$top/logs
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
[ "$(id -u)" = 0 ] || fail "needs root (mmdebstrap's root mode, chroot)"
mkdir -p "$logs"
# A signal ends the run through its exit trap.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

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

# A suite's folder is used by one run at a time: a second waits.
lock_suite() { # suite
    exec {lock}>"$top/.$1.lock"
    flock -n "$lock" || {
        echo "$1: another run is using $top/$1; waiting for it"
        flock "$lock"
    }
}
remove() { rm -rf --one-file-system "$@"; }

# What each variant must have, as a package and a command it brings:
# autopkgtest and the release's package are installed with apt in minbase,
# the package is built in buildd.
must_have() { # variant
    echo apt usr/bin/apt-get
    [ "$1" != buildd ] || echo build-essential usr/bin/dpkg-buildpackage
}

# The mirror of this machine's own apt: the one its own suite's lists come
# from, in its deb822 sources or its one-line ones.
host_mirror() {
    local host_suite
    host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$host_suite" ] || fail "/etc/os-release: no VERSION_CODENAME (this machine's Debian suite)"
    mirror=$({
        awk -v suite="$host_suite" 'BEGIN { RS = "" } /(^|\n)Types:[^\n]*deb([ \t\n]|$)/ &&
            $0 ~ "(^|\n)Suites:[^\n]*[ \t]" suite "([ \t\n]|$)" &&
            match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/) { uri = substr($0, RSTART, RLENGTH); sub(/.*URIs:[ \t]*/, "", uri); print uri }' \
            /etc/apt/sources.list.d/*.sources 2>/dev/null || true
        sed 's/\[[^]]*\]//' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            awk -v suite="$host_suite" '$1 == "deb" && $3 == suite { print $2 }' || true
    } | sed -n 1p)
    [ -n "$mirror" ] || fail "/etc/apt/sources.list, /etc/apt/sources.list.d: no source of this machine's suite ($host_suite)"
}

make_systems() { # suite
    local suite=$1 dir=$top/$1 cache=$top/apt-cache/$1 variant options log package command names
    remove "$dir"
    mkdir -p "$dir" "$cache"
    # The archive may be a dated copy: unstable's Release is then past its
    # Valid-Until. The downloads are kept in the suite's cache, both ways.
    options=(--verbose --aptopt='Acquire::Check-Valid-Until "false"' --skip=essential/unlink --skip=cleanup/apt/lists
        --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\""
        --setup-hook="sync-in '$cache' /var/cache/apt/archives/"
        --customize-hook="sync-out /var/cache/apt/archives '$cache'")
    [ ! -d /usr/share/mmdebstrap/hooks/eatmydata ] ||
        options+=(--hook-dir=/usr/share/mmdebstrap/hooks/eatmydata)
    # The eatmydata hook's apt-get runs without mmdebstrap's apt settings,
    # among them pkgCacheGen::ForceEssential ",": when it finds the system's
    # package cache out of date (as when this machine's own apt was upgraded
    # since mmdebstrap made it) it makes it again with apt flagged essential,
    # and mmdebstrap's later choice of the priority-required packages that
    # are not essential leaves apt out. The cache goes once the hooks ran,
    # so mmdebstrap's own apt makes it again.
    options+=(--extract-hook='rm -f "$1"/var/cache/apt/pkgcache.bin "$1"/var/cache/apt/srcpkgcache.bin')
    for variant in buildd minbase; do
        log=$logs/$suite-mmdebstrap-$variant.log
        # mmdebstrap in a mount namespace of its own: its mounts in the system
        # end with it, even when the run is ended in the middle.
        timed "$suite: mmdebstrap --variant=$variant" step "$log" \
            "$suite: mmdebstrap --variant=$variant $suite ($mirror) failed" -- \
            unshare --mount --propagation private -- \
            mmdebstrap --mode=root --variant="$variant" "${options[@]}" "$suite" "$dir/$variant.part" "$mirror"
        names=""
        while read -r package command; do
            names+="${names:+ and }$package"
            [ "$(dpkg-query --admindir="$dir/$variant.part/var/lib/dpkg" -W -f '${db:Status-Status}' "$package" 2>/dev/null)" = installed ] &&
                [ -x "$dir/$variant.part/$command" ] ||
                fail "$suite: the $variant system mmdebstrap made lacks $package (/$command), which every $variant system has: see what it installed in $log"
        done < <(must_have "$variant")
        ok "$suite: a clean $variant system made by mmdebstrap from $mirror, with $names"
    done
    # Named as whole only now: a run stopped earlier leaves *.part alone.
    for variant in buildd minbase; do mv "$dir/$variant.part" "$dir/$variant"; done
}

test_suite() { # suite
    local suite=$1 dir=$top/$1 cache=$top/apt-cache/$1 version dsc deb build test name
    version=$(bash "$source_dir/cmake/project-value" version)
    dsc=confronto-date_$version-1.dsc
    deb=confronto-date_${version}-1_amd64.deb
    if [ ! -d "$dir/buildd" ] || [ ! -d "$dir/minbase" ]; then
        compgen -G "$dir/*.part" >/dev/null &&
            fail "$suite: only half-made systems in $dir, from a run stopped while making them: make them again (tests/debian_suites_test.sh systems $suite)"
        fail "$suite: no systems in $dir: make them first (tests/debian_suites_test.sh systems $suite)"
    fi
    for file in "$dsc" "confronto-date_$version.orig.tar.gz" "confronto-date_${version}-1.debian.tar.xz" "$deb"; do
        [ -f "$packages/$file" ] || fail "$packages/$file: missing (made by packaging/make-release)"
    done
    mkdir -p "$cache"
    # The build in a copy of the buildd system, the one made stays clean.
    build=$dir/build
    remove "$build" "$dir/testbed"
    cp -a "$dir/buildd" "$build"
    mkdir -p "$build/srv/packages" "$build/srv/build"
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
        remove "$dir/testbed"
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
    remove "$dir/testbed"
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
    # The copies go once passed; a failure leaves them to look into.
    remove "$build" "$dir/testbed"
}

clean_suite() { # suite
    if [ "${CONFRONTO_KEEP_DEBIAN_SYSTEMS:-}" = 1 ]; then
        echo "$1: kept its systems in $top/$1 (CONFRONTO_KEEP_DEBIAN_SYSTEMS=1)"
    else
        remove "${top:?}/$1"
        echo "$1: removed its systems from $top/$1"
    fi
}

# A run that fails or is stopped while making a suite's systems leaves no
# part of them under their own names; whatever it left goes with them.
making=""
trap 'status=$?; [ "$status" = 0 ] || [ -z "$making" ] || remove "$top/$making"/*.part' EXIT
for suite in "${suites[@]}"; do
    lock_suite "$suite"
    echo "== $suite (Debian ${release_of[$suite]})"
    case $phase in
        systems | all)
            [ -n "${mirror:-}" ] || host_mirror
            command -v mmdebstrap >/dev/null || bash "$source_dir/ci/install-packages" mmdebstrap
            making=$suite
            make_systems "$suite"
            making=""
            ;;
    esac
    case $phase in test | all) test_suite "$suite" ;; esac
    case $phase in clean | all) clean_suite "$suite" ;; esac
done
echo "debian suites: $passed checks passed"
