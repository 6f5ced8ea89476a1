#!/usr/bin/env bash
# Cross-compiles Abacor.exe for Windows x64 with MinGW-w64 against the
# libraries scripts/windows/deps.sh built (build/windows-deps/prefix), into
# build/windows. With `tests`, also the test executable (tests/windows/).
# Usage: scripts/windows/build.sh [tests]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
WIN_ROOT="${WIN_ROOT:-$ROOT/build/windows-deps}"
export WIN_PREFIX="${WIN_PREFIX:-$WIN_ROOT/prefix}"
OUT="${WIN_BUILD_DIR:-$ROOT/build/windows}"
JOBS="${JOBS:-$(nproc)}"
mkdir -p "$OUT"

# pkg-config must see only the Windows .pc files, never the host's.
export PKG_CONFIG_LIBDIR="$WIN_PREFIX/lib/pkgconfig"
unset PKG_CONFIG_PATH

# The exe's icon is the drawn tray icon, encoded by a small program built
# for this machine from the same source (desktop/icon.cpp).
icon="$OUT/abacor.ico"
if [ ! -f "$icon" ] || [ "$ROOT/desktop/icon.cpp" -nt "$icon" ]; then
  g++ -std=c++20 -O1 -I"$ROOT/desktop" "$ROOT/desktop/icon.cpp" \
    "$ROOT/packaging/windows/make_icon.cpp" -o "$OUT/make_icon"
  "$OUT/make_icon" "$icon"
fi

cmake -S "$ROOT/tests/windows" -B "$OUT" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DWIN_PREFIX="$WIN_PREFIX" -DCMAKE_PREFIX_PATH="$WIN_PREFIX" \
  -DBoost_INCLUDE_DIR="$WIN_PREFIX/include" -DBoost_NO_BOOST_CMAKE=ON \
  -DOPENSSL_ROOT_DIR="$WIN_PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCMAKE_CXX_FLAGS="-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00" \
  -DCMAKE_EXE_LINKER_FLAGS="-static" \
  -DCMAKE_CXX_STANDARD_LIBRARIES="-lws2_32 -lmswsock -lcrypt32 -lbcrypt -lole32 -luser32 -ladvapi32" \
  -DABACOR_WINDOWS_ICON="$icon" \
  -DABACOR_WINDOWS_TESTS="$([ "${1:-}" = tests ] && echo ON || echo OFF)" >/dev/null
targets=(abacor)
[ "${1:-}" = tests ] && targets+=(abacor_tests abacor_test_tools)
cmake --build "$OUT" -j "$JOBS" --target "${targets[@]}"
