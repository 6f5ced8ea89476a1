#!/bin/sh
# The Windows build, checked here with MinGW-w64 so that a Windows-only
# mistake fails `make test`:
#  - the platform layer is compiled and linked into a small program;
#  - every source of the core and the desktop program is compiled against
#    the same library headers (syntax only: those libraries have no Windows
#    build on this machine).
# Exit 77 (reported as skipped) only when the cross compiler is missing.
set -eu
root="$1"
stub="$2"
src="$root/desktop"
cxx="${ABACOR_MINGW_CXX:-x86_64-w64-mingw32-g++}"
cxx_threads="${ABACOR_MINGW_CXX_POSIX:-x86_64-w64-mingw32-g++-posix}"
for c in "$cxx" "$cxx_threads"; do
  if ! command -v "$c" >/dev/null 2>&1; then
    echo "skipped: $c not found (Debian package g++-mingw-w64-x86-64)"
    exit 77
  fi
done
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
flags="-std=c++20 -Wall -Wextra -Werror -I$src"
for f in platform_windows.cpp icon.cpp browser_candidates.cpp; do
  "$cxx" $flags -c "$src/$f" -o "$out/${f%.cpp}.o"
done
"$cxx" $flags -c "$stub" -o "$out/stub.o"
"$cxx" -o "$out/check.exe" "$out"/*.o -static -luser32 -lshell32 -lgdi32 -lws2_32 -lole32
echo "Windows platform layer compiles and links with $cxx"

# Only the libraries' own headers are offered, never the host's C library.
inc="$out/include"
mkdir -p "$inc"
for h in CLI SQLiteCpp boost fmt nlohmann spdlog httplib.h simdjson.h sqlite3.h pcre2.h; do
  ln -s "/usr/include/$h" "$inc/$h"
done
for d in /usr/include/curl /usr/include/*-linux-gnu/curl; do
  if [ -d "$d" ]; then ln -s "$d" "$inc/curl"; break; fi
done
# OpenSSL's headers are split between the common folder and the
# architecture's (its configuration); both are offered as one folder.
mkdir -p "$inc/openssl"
for f in /usr/include/openssl/*.h /usr/include/*-linux-gnu/openssl/*.h; do
  [ -e "$f" ] && ln -sf "$f" "$inc/openssl/$(basename "$f")"
done
# The core and the program use std::thread, which needs the POSIX thread
# model of MinGW-w64.
cd "$root"
ls core/abacor/*.cpp core/abacor/*/*.cpp desktop/main.cpp desktop/launcher.cpp desktop/cli_commands.cpp |
  xargs -P "$(nproc)" -n 8 "$cxx_threads" -std=c++20 -Wall -Wextra -Werror -fsyntax-only \
    -Icore -Idesktop -isystem "$inc"
echo "core and desktop program compile for Windows with $cxx_threads"
