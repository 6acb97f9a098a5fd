#!/usr/bin/env bash
# Builds the C libraries the Windows DLL links statically and Debian packages only for Linux:
# libsamplerate, from Debian's own source package, cross-compiled with the project's mingw-w64 toolchain
# file and installed into a prefix of its own that the toolchain file searches (/opt/ferrox-mingw, or
# FERROX_MINGW_PREFIX). Called by scripts/install-deps.sh (as root); does nothing when it is there.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
prefix=${FERROX_MINGW_PREFIX:-/opt/ferrox-mingw}
if [ -f "$prefix/lib/libsamplerate.a" ] && [ -f "$prefix/lib/cmake/SampleRate/SampleRateConfig.cmake" ]; then
    exit 0
fi
echo "building libsamplerate for mingw-w64 into $prefix"
if [ "$(id -u)" -ne 0 ] && ! mkdir -p "$prefix" 2>/dev/null; then
    echo "mingw-deps: run as root, or set FERROX_MINGW_PREFIX to a folder you can write" >&2
    exit 1
fi

# apt-get source needs a deb-src entry; the machine's sources may list binary packages only.
if ! grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "mingw-deps: apt has no deb-src entry; run as root once to add it" >&2
        exit 1
    fi
    cat >/etc/apt/sources.list.d/ferrox-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update -qq
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt's download user cannot write a private temporary folder; it then downloads as the caller, which
# it says in a warning that is of no concern here.
(cd "$work" && apt-get source -qq libsamplerate0 2>&1 | grep -v 'unsandboxed' || true)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libsamplerate-*' | head -n 1)
[ -n "$src" ] || { echo "mingw-deps: apt-get source libsamplerate0 gave no source folder" >&2; exit 1; }

# A plain C build: no shared library, examples, tests, sndfile or ALSA.
cmake -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DLIBSAMPLERATE_EXAMPLES=OFF -DLIBSAMPLERATE_INSTALL=ON -DCMAKE_DISABLE_FIND_PACKAGE_SndFile=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_ALSA=ON >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; exit 1; }
cmake --install "$work/build" >/dev/null
cp "$src/COPYING" "$prefix/COPYING.libsamplerate"
echo "libsamplerate for mingw-w64 installed in $prefix"
