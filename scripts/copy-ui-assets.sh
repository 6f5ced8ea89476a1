#!/usr/bin/env bash
# Copies the user interface's third-party assets from node_modules/ (installed
# by install-deps.sh from the locked npm packages) into web/static/vendor/,
# which is git-ignored: the interface works offline, without a CDN.
# Silent and idempotent: a file is copied only when it differs.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
VENDOR="$ROOT/web/static/vendor"

ASSETS=(
  "chart.js/dist/chart.umd.min.js:chart.umd.min.js"
)

mkdir -p "$VENDOR"
for entry in "${ASSETS[@]}"; do
  src="$ROOT/node_modules/${entry%%:*}"
  dst="$VENDOR/${entry##*:}"
  if [ ! -f "$src" ]; then
    echo "copy-ui-assets: $src is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
  if ! cmp -s "$src" "$dst"; then
    cp "$src" "$dst"
  fi
done
