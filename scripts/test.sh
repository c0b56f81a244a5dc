#!/usr/bin/env bash
# Installs what is missing (with the venvs that give pyenv's 3.7, 3.8 and 3.9
# the real toolkit), builds the modules for every CPython found, and runs the
# whole test suite under CTest. Extra arguments go to CMake's
# configure step (for example -DQUARVEL_REQUIRED_PYTHON_VERSIONS="3.7;3.9").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --toolkit-venvs
"$root/scripts/build-modules.sh" "$@"
cd "${QUARVEL_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "$(nproc)"
