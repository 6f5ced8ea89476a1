#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, and nothing else.
# Idempotent: silent when everything is present. Debian packages need root
# (or sudo); npm packages land in node_modules/ of the source tree.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential cmake pkg-config ccache
  libsqlite3-dev libsqlitecpp-dev
  libboost-dev libcpp-httplib-dev libcurl4-openssl-dev
  nlohmann-json3-dev libsimdjson-dev
  libssl-dev libpcre2-dev zlib1g-dev
  libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64 xvfb libayatana-appindicator3-dev
  nodejs chromium fonts-wqy-microhei sqlite3
  # The Windows build (scripts/windows/): tcl makes SQLite's amalgamation,
  # dpkg-dev unpacks Debian's source packages, wine64 runs the exe and its
  # tests, nsis makes the installer.
  ninja-build tcl dpkg-dev wine wine64 nsis zip curl python3 util-linux
)

# `install-deps.sh fuzz`: also clang and its libFuzzer runtime, for `make fuzz`.
if [ "${1:-}" = "fuzz" ]; then
  DEBIAN_PACKAGES+=(clang libclang-rt-14-dev)
fi

# The Windows build compiles its libraries from Debian's own source
# packages, so apt needs deb-src entries beside the machine's deb entries.
SRC_LIST=/etc/apt/sources.list.d/abacor-deb-src.sources
need_update=false
if [ ! -f "$SRC_LIST" ] && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ &&
   ! grep -qs '^deb-src' /etc/apt/sources.list; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: adding deb-src entries ($SRC_LIST)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types: deb$' "$f" && sed 's/^Types: deb$/Types: deb-src/' "$f" && echo
  done | $SUDO tee "$SRC_LIST" >/dev/null
  need_update=true
fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Some Node.js builds carry npm themselves and conflict with Debian's npm
# package, so npm is only asked for when the command is missing.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ "${#missing[@]}" -gt 0 ] || $need_update; then
  $SUDO apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages (exact versions from package-lock.json) into node_modules/.
# `npm ci` runs only when the installed tree differs from the lock file.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$ROOT/package-lock.json" ] &&
   ! cmp -s "$ROOT/package-lock.json" "$ROOT/node_modules/.abacor-lock" 2>/dev/null; then
  echo "install-deps: installing npm packages"
  (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$ROOT/package-lock.json" "$ROOT/node_modules/.abacor-lock"
fi
