#!/usr/bin/env bash
# Runs the Windows test executable (scripts/windows/build.sh tests) under
# Wine through CTest, one case per process, in a Wine prefix of its own
# that is removed afterwards. Extra arguments go to ctest (-R, -E, ...).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${WIN_BUILD_DIR:-$ROOT/build/windows}"
prefix="$(mktemp -d /tmp/abacor-wine-tests.XXXXXX)"
export WINEPREFIX="$prefix" WINEDEBUG=-all
# winemenubuilder off: otherwise Wine writes menu entries into the host $HOME.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$prefix"; }
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
cd "$BUILD"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300 "$@"
