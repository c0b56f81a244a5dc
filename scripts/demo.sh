#!/usr/bin/env bash
# Installs what is missing, builds the modules, and runs the demo: a Pyramid
# host with the quarvel SAML modules and its own IdP, on loopback, until
# Ctrl-C. Arguments go to the demo (--port, --idp-port, --state).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUARVEL_BUILD_DIR:-$root/build}"
"$root/scripts/build-modules.sh"
cd "$root"
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 -m demo "$@"
