#!/usr/bin/env bash
# Fetches the peer tool the catch-up benchmark is measured against (the
# native Linux build of ccusage, from npm) into build/peer/ (git-ignored).
# Silent when it is already there; a failure only leaves the peer out.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PEER="$ROOT/build/peer"
PACKAGE="@ccusage/ccusage-linux-x64@20.0.24"
if [ -x "$PEER/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage" ]; then exit 0; fi
mkdir -p "$PEER"
npm install --silent --no-save --no-audit --no-fund --prefix "$PEER" "$PACKAGE" >/dev/null
# The package ships the executable without its execute bit.
chmod +x "$PEER/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage"
