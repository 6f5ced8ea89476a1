#!/usr/bin/env bash
# `make windows`: the libraries (cached in build/windows-deps), Abacor.exe
# (build/windows), the zip and the installer (dist/), then the smoke test
# under Wine. With `tests` (what `make test` runs), also the launcher test
# (launcher-wine.sh) and the test executable, run under Wine through CTest. The tools come from
# scripts/install-deps.sh (`make deps`).
# Usage: scripts/windows/make.sh [tests]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
stamp() { echo "windows: $* [$(date +%T)]"; }
t0=$(date +%s)
stamp "libraries"; "$HERE/deps.sh"
stamp "Abacor.exe${1:+ and the tests}"; "$HERE/build.sh" "${1:-}"
stamp "packages"; "$ROOT/packaging/windows/package.sh"
stamp "smoke test under Wine"
VERSION="$(sed -n 's/^project(abacor VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
"$HERE/smoke-wine.sh" "$ROOT/build/windows/package/Abacor" "$ROOT/tests/fixtures/claude/session.jsonl" \
  "$ROOT/dist/Abacor-$VERSION-setup.exe"
if [ "${1:-}" = tests ]; then
  stamp "launcher test under Wine and Xvfb"; "$HERE/launcher-wine.sh"
  stamp "tests under Wine"; "$HERE/run-tests.sh"
fi
stamp "done in $(( $(date +%s) - t0 )) s"
