#!/usr/bin/env bash
# Installs what is missing, builds the modules for every CPython found, and
# lays them into PREFIX (default: ./dist) as the tree quarvel/auth/saml*.so,
# quarvel/views/login/portal*.so, quarvel/journal*.so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath -m "${1:-$root/dist}")
"$root/scripts/build-modules.sh"
cmake --install "${QUARVEL_BUILD_DIR:-$root/build}" --prefix "$prefix" >/dev/null
echo "Installed into $prefix:"
(cd "$prefix" && find quarvel -name '*.so' | sort)
