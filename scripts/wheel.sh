#!/usr/bin/env bash
# Installs what is missing, builds the modules, and packs one wheel per
# interpreter into OUT_DIR (default ./dist/wheels):
# pip install --no-deps quarvel_saml-VERSION-cp39-cp39-linux_x86_64.whl
#
#   scripts/wheel.sh [--python X.Y]... [OUT_DIR]
#
# Without --python, for every CPython found (in BUILD_DIR, default ./build);
# with it, for those versions only, each required, built in their own tree
# (BUILD_DIR, default ./build-wheels) so that the test build keeps its set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
versions=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --python)
      [[ $# -ge 2 && "$2" =~ ^3\.[0-9]+$ ]] || { echo "usage: scripts/wheel.sh [--python X.Y]... [OUT_DIR]" >&2; exit 2; }
      versions+=("$2")
      shift 2 ;;
    -h|--help)
      echo "usage: scripts/wheel.sh [--python X.Y]... [OUT_DIR]"; exit 0 ;;
    *) break ;;
  esac
done
out=$(realpath -m "${1:-$root/dist/wheels}")
if [[ ${#versions[@]} -eq 0 ]]; then
  build="${QUARVEL_BUILD_DIR:-$root/build}"
  "$root/scripts/build-modules.sh" >/dev/null
else
  build="${QUARVEL_BUILD_DIR:-$root/build-wheels}"
  list=$(IFS=';'; echo "${versions[*]}")
  QUARVEL_BUILD_DIR="$build" "$root/scripts/build-modules.sh" -DQUARVEL_PYTHON_VERSIONS="$list" \
    -DQUARVEL_REQUIRED_PYTHON_VERSIONS="$list" >/dev/null
  # A tree configured before with other versions may still hold their modules.
  find "$build/python" -name '*.so' | while read -r module; do
    keep=false
    for version in "${versions[@]}"; do
      [[ "$module" == *".cpython-${version/./}-"* ]] && keep=true
    done
    $keep || rm -f "$module"
  done
fi
/usr/bin/python3 "$root/scripts/make_wheels.py" "$build/python" "$out"
