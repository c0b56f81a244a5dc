#!/usr/bin/env bash
# Installs what is missing, builds the modules, and runs the benchmarks: ours
# against the plain-Python baseline, on Debian's python3 (everything) and on
# Python 3.9 (the scan and the log filter; it lacks Pyramid and the toolkit).
# Arguments go to the benchmark (--rounds N, --smoke).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUARVEL_BUILD_DIR:-$root/build}"
"$root/scripts/build-modules.sh" >/dev/null
cd "$root"
export PYTHONPATH="$build/python"
/usr/bin/python3 -m bench "$@"
python39=$(command -v python3.9 || ls "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.9.*/bin/python3.9 2>/dev/null | head -1 || true)
if [[ -x "$python39" ]]; then
  PYTHONPATH="$PYTHONPATH:$root/tests/standins" "$python39" -m bench "$@"
else
  echo "bench: Python 3.9 not found, its rows skipped"
fi
