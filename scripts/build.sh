#!/usr/bin/env bash
# Installs what is missing, builds the modules for every CPython found, and
# lays them into PREFIX (default: ./dist) as the tree quarvel/auth/saml*.so,
# quarvel/views/login/portal*.so, quarvel/journal*.so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUARVEL_BUILD_DIR:-$root/build}"
prefix=$(realpath -m "${1:-$root/dist}")

"$root/scripts/install-deps.sh"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
grep -E '^-- Python' "$build/configure.log" || true
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "Installed into $prefix:"
(cd "$prefix" && find quarvel -name '*.so' | sort)
