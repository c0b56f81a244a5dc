#!/usr/bin/env bash
# Installs what is missing, builds the modules, and runs the benchmarks: ours
# against the plain-Python baseline, on Debian's python3 (everything) and on
# Python 3.9 (the scan and the log filter; it lacks Pyramid and the toolkit).
# Arguments go to the benchmark (--rounds N, --smoke). Exits non-zero when a
# goal is missed.
# --http: whole logins over real HTTP instead (bench/http_logins.py), on
# Debian's python3 only: waitress on loopback with one redis-server as the
# replay store, one process of four threads against four single-thread
# processes, ours and the yardstick; exits non-zero when a login fails or
# signs in another user. About 2 minutes on 15 cores; --http --smoke, seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUARVEL_BUILD_DIR:-$root/build}"
"$root/scripts/build-modules.sh" >/dev/null
cd "$root"
export PYTHONPATH="$build/python"
if [[ " $* " == *" --http "* ]]; then
  exec /usr/bin/python3 -m bench "$@"
fi
status=0
/usr/bin/python3 -m bench "$@" || status=$?
# Real interpreters only: pyenv's shims answer for versions that are not active.
python39=$(ls /usr/bin/python3.9 /usr/local/bin/python3.9 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.9.*/bin/python3.9 \
  2>/dev/null | head -1 || true)
if [[ -x "$python39" ]]; then
  PYTHONPATH="$PYTHONPATH:$root/tests/standins" "$python39" -m bench "$@" || status=$?
else
  echo "bench: Python 3.9 not found, its rows skipped"
fi
exit $status
