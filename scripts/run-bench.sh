#!/usr/bin/env bash
# Runs every benchmark executable of a Release build folder and prints its
# figures. Usage: scripts/run-bench.sh BUILD_DIR [NAME...]
set -euo pipefail
build="${1:-build}"
shift || true
cd "$(dirname "$0")/.."
if [ "$#" -gt 0 ]; then
  names=("$@")
else
  mapfile -t names < <(find "$build/bench" -maxdepth 1 -type f -name 'bench_*' -perm -u+x -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
  echo "== ${name}"
  "$build/bench/${name}"
done
