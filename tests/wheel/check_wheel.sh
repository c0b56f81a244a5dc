#!/usr/bin/env bash
# Installs the wheel for PYTHON from WHEEL_DIR, with that interpreter's pip
# and nothing from an index, into a fresh venv in WORK_DIR that already holds
# a stand-in of the server's own quarvel package, and runs the contract tests
# against the installed modules.
set -euo pipefail
python=$1 wheels=$2 work=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
"$python" -m venv "$work/venv"
venv_python="$work/venv/bin/python"
site=$("$venv_python" -c "import sysconfig; print(sysconfig.get_paths()['platlib'])")
for package in quarvel quarvel/auth quarvel/views quarvel/views/login; do
  mkdir -p "$site/$package"
  echo "# the server's own package" > "$site/$package/__init__.py"
done
tag=$("$venv_python" -c "import sys; print('cp{}{}'.format(*sys.version_info[:2]))")
wheel=$(ls "$wheels"/quarvel_saml-*-"$tag"-*.whl)
"$venv_python" -m pip install --quiet --disable-pip-version-check --no-deps --no-index "$wheel"
cd "$root"
PYTHONPATH="$root/tests/standins" "$venv_python" -c "
import sys
from quarvel import journal
from quarvel.auth import saml
from quarvel.views.login import portal
for module in (journal, saml, portal):
    assert module.__file__.startswith(sys.prefix), module.__file__
print('installed:', saml.__file__)"
"$venv_python" -m unittest discover -s tests/contract -t "$root"
