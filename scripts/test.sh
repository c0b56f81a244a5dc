#!/usr/bin/env bash
# Installs what is missing, builds the modules for every CPython found, and
# runs the whole test suite under CTest. Extra arguments go to CMake's
# configure step (for example -DQUARVEL_REQUIRED_PYTHON_VERSIONS="3.7;3.9").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUARVEL_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
grep -E '^-- (Python|Integration)' "$build/configure.log" || true
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
cd "$build"
ctest --output-on-failure -j "$(nproc)"
