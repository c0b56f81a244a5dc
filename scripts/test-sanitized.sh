#!/usr/bin/env bash
# The whole test suite on Debian's python3 and on 3.9 (whose scan reads
# records its own way), with the modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in BUILD_DIR (default ./build-sanitize). Any
# finding aborts the test that made it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QUARVEL_BUILD_DIR="${QUARVEL_BUILD_DIR:-$root/build-sanitize}"
"$root/scripts/test.sh" -DQUARVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DQUARVEL_PYTHON_VERSIONS=3.9;3.11" "$@"
