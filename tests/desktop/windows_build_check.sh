#!/bin/sh
# Compiles the Windows platform layer with MinGW-w64 and links it into a
# small program, so that a Windows-only mistake fails `make test` here.
# Exit 77 (reported as skipped) only when the cross compiler is missing.
set -eu
src="$1"
stub="$2"
cxx="${ABACOR_MINGW_CXX:-x86_64-w64-mingw32-g++}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "skipped: $cxx not found (Debian package g++-mingw-w64-x86-64)"
  exit 77
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
flags="-std=c++20 -Wall -Wextra -Werror -I$src"
for f in platform_windows.cpp icon.cpp browser_candidates.cpp; do
  "$cxx" $flags -c "$src/$f" -o "$out/${f%.cpp}.o"
done
"$cxx" $flags -c "$stub" -o "$out/stub.o"
"$cxx" -o "$out/check.exe" "$out"/*.o -static -luser32 -lshell32 -lgdi32 -lws2_32 -lole32
echo "Windows platform layer compiles and links with $cxx"
