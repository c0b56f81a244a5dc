#!/usr/bin/env bash
# Installs what is missing, then configures and builds the modules for every
# CPython found into BUILD_DIR (default ./build). Extra arguments go to
# CMake's configure step. Shared by build.sh and test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUARVEL_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
grep -E '^-- (Python|Integration|Browser)' "$build/configure.log" || true
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
