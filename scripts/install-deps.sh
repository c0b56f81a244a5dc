#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need; with
# --toolkit-venvs (the tests), also gives pyenv's supported interpreters the
# real toolkit and its peers (toolkit-venvs.sh: minutes once per machine).
# Idempotent, and silent when everything is already there.
set -euo pipefail

packages=(
  cmake g++ make pybind11-dev python3-dev
  python3-pyramid python3-onelogin-saml2 python3-webtest python3-pytest
  python3-pysaml2 xmlsec1 openssl python3-waitress python3-hypothesis
  chromium chromium-driver python3-selenium redis-server python3-redis
  python3-wheel python3-venv
  # Building lxml, python-xmlsec and cffi for pyenv's interpreters, and the
  # pure-Python packages their tests import there besides the above.
  dpkg-dev pkg-config libxml2-dev libxslt1-dev libxmlsec1-dev libffi-dev python3-wheel-whl
  python3-pkgconfig python3-setuptools-scm python3-importlib-metadata python3-tomli
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

install_missing() {
  [[ ${#missing[@]} -eq 0 ]] && return
  local as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "install-deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_missing
if [[ "${1:-}" == --toolkit-venvs ]]; then
  "$(dirname "$0")/toolkit-venvs.sh"
fi
