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
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$prefix" "$prefix.home"; }
trap cleanup EXIT
# Wine links the prefix's Desktop, Documents and the like to the host's
# home: a home of its own keeps the host's untouched (the installer puts a
# shortcut on the desktop).
export HOME="$prefix.home"
mkdir -p "$HOME"
wineboot -i >/dev/null 2>&1
cd "$BUILD"
# Cases that cannot pass under Wine, though they would on Windows: Wine
# turns the owner-only access list (OWNER RIGHTS, full access) into Unix
# mode 0000, which reads as a read-only file that cannot be deleted, so a
# test deleting or overwriting an owner-only file fails there. And the
# OpenCode case whose database is changed in place between two scans: under
# Wine the second scan does not see the new rows, since a file's state is its
# time in whole seconds and its size, and there the file does not grow.
UNDER_WINE_ONLY='^(ConnectionsApi\.AKeyFileLostOrDamagedAsksForTheKeysAgainAndKeepsTheTokens|CheckpointService\.ABulkWriterCommitsWithoutTheCopyAndTheServiceMakesItAfter|ScanAndCatchUp/MoreSources\.OpenCodeSchemaDatabasesCountEachCallOnceAcrossForksScansAndNewRows/.*)$'
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300 -E "$UNDER_WINE_ONLY" "$@"
