#!/usr/bin/env bash
# Lays out the portable Windows package: Abacor.exe with resources/static
# (the UI) and resources/tokenizer (the cl100k_base rank table) beside it,
# the "frozen" layout core/abacor/paths.cpp recognises; zips it into
# dist/Abacor-<version>-win64.zip and makes the per-user installer
# dist/Abacor-<version>-setup.exe from abacor.nsi.
# Usage: packaging/windows/package.sh [BUILD_DIR [DIST_DIR]]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/windows}" && pwd)"
DIST="${2:-$ROOT/dist}"
VERSION="$(sed -n 's/^project(abacor VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"

# The UI's vendored assets and the tokenizer table come from node_modules.
"$ROOT/scripts/copy-ui-assets.sh"

STAGE_ROOT="$BUILD/package"
STAGE="$STAGE_ROOT/Abacor"
rm -rf "$STAGE_ROOT"
mkdir -p "$STAGE/resources" "$DIST"
x86_64-w64-mingw32-strip -o "$STAGE/Abacor.exe" "$BUILD/abacor/Abacor.exe"
cp -r "$ROOT/web/static" "$STAGE/resources/static"
cp -r "$ROOT/desktop/tokenizer" "$STAGE/resources/tokenizer"
# Development data of the web UI is not shipped.
rm -rf "$STAGE/resources/static/data"
cp "$BUILD/abacor.ico" "$STAGE_ROOT/abacor.ico"

zip_file="$DIST/Abacor-$VERSION-win64.zip"
rm -f "$zip_file"
(cd "$STAGE_ROOT" && zip -qr "$zip_file" Abacor)
makensis -V2 -DVERSION="$VERSION" -DSTAGE="$STAGE" -DOUTFILE="$DIST/Abacor-$VERSION-setup.exe" \
  "$HERE/abacor.nsi"
echo "package: $zip_file ($(du -k "$zip_file" | cut -f1) KB), $DIST/Abacor-$VERSION-setup.exe ($(du -k "$DIST/Abacor-$VERSION-setup.exe" | cut -f1) KB)"
