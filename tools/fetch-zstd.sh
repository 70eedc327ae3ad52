#!/bin/bash
# Fetch Debian's source package of libzstd and unpack it for the build.
#
#   tools/fetch-zstd.sh DEST
#
# DEST receives the unpacked source tree (Debian's patches applied). The
# downloaded files are kept in ${VARNU_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/varnu}
# so that a second configure neither downloads nor asks apt anything. apt runs
# with a private sources list and private state, so the machine's own apt
# set-up is neither needed nor touched; only the Debian archive is reached.
# Several runs may share the cache at once (two build trees configured side
# by side, or a build by hand while CI runs): they take turns through a lock
# on the cache, and each download keeps its apt state in a directory of its
# own, so no run removes files that another one is still using.
# Needs apt, dpkg-dev (dpkg-source) and flock.
set -euo pipefail

readonly package=libzstd
readonly version=1.5.4+dfsg2-5          # the version Debian 12 (bookworm) ships
readonly suite=bookworm
readonly archive=http://deb.debian.org/debian
readonly keyring=/usr/share/keyrings/debian-archive-keyring.gpg

die() { echo "fetch-zstd: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: $0 DEST"
dest=$1
case $dest in /*) ;; *) dest=$PWD/$dest ;; esac

cache=${VARNU_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varnu}/zstd-source
dsc=${package}_${version}.dsc
stamp=$dest/.varnu-fetched

# Already unpacked at this version: nothing to do.
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
    exit 0
fi

command -v dpkg-source >/dev/null || die "dpkg-source not found (apt-get install dpkg-dev)"

# Every file that the .dsc names must be present in the cache.
have_all_files() {
    [ -f "$cache/$dsc" ] || return 1
    local f
    for f in $(awk '/^Files:/{on=1;next} /^[^ ]/{on=0} on{print $3}' "$cache/$dsc"); do
        [ -f "$cache/$f" ] || return 1
    done
}

download() {
    command -v apt-get >/dev/null || die "apt-get not found"
    [ -r "$keyring" ] || die "$keyring missing (apt-get install debian-archive-keyring)"
    apt_dir=$(mktemp -d "$cache/.apt.XXXXXX")
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    echo "deb-src [signed-by=$keyring] $archive $suite main" >"$apt_dir/sources.list"
    apt_opts=(
        -o "Dir::Etc::SourceList=$apt_dir/sources.list"
        -o "Dir::Etc::SourceParts=/dev/null"
        -o "Dir::State::Lists=$apt_dir/lists"
        -o "Dir::Cache=$apt_dir/cache"
        -o "APT::Sandbox::User=$(id -un)"
    )
    echo "fetch-zstd: downloading ${package} ${version} source from the Debian archive" >&2
    apt-get -q "${apt_opts[@]}" update >&2 || die "apt-get update failed (no network to the Debian archive?)"
    (cd "$cache" && apt-get -q "${apt_opts[@]}" source --download-only "${package}=${version}") >&2 ||
        die "apt-get source ${package}=${version} failed"
    rm -rf "$apt_dir"
    have_all_files || die "download incomplete: $cache"
}

# One run at a time past this point: the check, a download and the unpack
# all read or write the shared cache. The lock ends with the process.
command -v flock >/dev/null || die "flock not found (apt-get install util-linux)"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
# State of a download that was cut short (a killed configure); no other run
# is in one now.
rm -rf "$cache"/.apt.*

have_all_files || download

# Unpack into a scratch directory beside DEST and move it into place, so an
# interrupted run never leaves a half-unpacked tree that looks complete.
parent=$(dirname "$dest")
mkdir -p "$parent"
scratch=$(mktemp -d "$parent/.zstd-unpack.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# dpkg-source checks the files against the checksums in the .dsc; files
# damaged in the cache are fetched once more. It also tries the uploader's
# signature on the .dsc, which no keyring here holds; the .dsc's own hash was
# checked at download against the archive's index, which apt verified with the
# archive key, so gpgv's "Can't check signature" and dpkg-source's warning
# about it are expected and kept out of the output.
unpack() {
    echo "fetch-zstd: unpacking $dsc (checked against the Debian archive's signed index when downloaded)" >&2
    (cd "$scratch" && rm -rf src && dpkg-source --no-copy -x "$cache/$dsc" src) 2>&1 |
        { grep -v -e '^gpgv: ' -e '^dpkg-source: warning: cannot verify inline signature' || true; } >&2
}
if ! unpack; then
    echo "fetch-zstd: the cached source does not unpack; downloading it again" >&2
    rm -f "$cache"/${package}_*
    download
    unpack || die "dpkg-source could not unpack $cache/$dsc"
fi
echo "$version" >"$scratch/src/.varnu-fetched"
rm -rf "$dest"
mv "$scratch/src" "$dest"
