#!/usr/bin/env bash
# Installs what is missing, builds the modules for every CPython found, and
# packs one wheel per interpreter into OUT_DIR (default ./dist/wheels):
# pip install --no-deps quarvel_saml-VERSION-cp39-cp39-linux_x86_64.whl
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/dist/wheels}")
build="${QUARVEL_BUILD_DIR:-$root/build}"
"$root/scripts/build-modules.sh" >/dev/null
/usr/bin/python3 "$root/scripts/make_wheels.py" "$build/python" "$out"
