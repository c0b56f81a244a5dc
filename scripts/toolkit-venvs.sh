#!/usr/bin/env bash
# Gives each supported interpreter that is not Debian's own a venv in which
# the real toolkit, Pyramid, pysaml2 and the test tools import, so that whole
# logins are tested there too: Debian packages them for its python3 only.
#
# The native parts (lxml, python-xmlsec, and cffi, which Debian's
# cryptography needs beside its abi3 modules) are built from Debian's source
# packages for each interpreter; everything else is Debian's pure-Python code,
# put on the venv's path through a folder of links (Debian's tree as a whole
# also holds extensions built for its own python3 only).
#
# Once per machine: each venv is kept in .toolkit/ (ignored by git) and a
# rerun that finds it complete does nothing. Run by install-deps.sh --toolkit-venvs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=$(realpath -m "${QUARVEL_TOOLKIT_DIR:-$root/.toolkit}")
versions=(${QUARVEL_TOOLKIT_PYTHONS:-3.7 3.8 3.9})
mkdir -p "$cache"
# One run at a time per folder: a second waits, then finds the work done.
exec 9>"$cache/.lock"
flock 9

# Source packages: lxml and cffi as Debian 12 has them; python-xmlsec from
# Debian 13, whose 1.3.14 the archive still serves (12's orig tarball is gone).
# Built in this order: python-xmlsec builds against the lxml built first.
sources=(lxml/bookworm python-cffi/bookworm python-xmlsec/trixie python-tz/trixie)
# Each build: the wheel's project name = its folder in the extracted sources.
builds=(lxml=lxml-4.9.2 cffi=python-cffi-1.15.1 xmlsec=python-xmlsec-1.3.14 pytz=python-tz-2025.2/src)
# Debian patches pytz to read the system's zones through zoneinfo (3.9 on), so
# pytz is built from its upstream source, unpatched, with the system's zones
# copied in where its build expects its own.
unpatched_sources=(python-tz)
stamp_text="${sources[*]}"

interpreter_for() {
  local version=$1
  [[ -x /usr/bin/python$version ]] && { echo "/usr/bin/python$version"; return; }
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  local found
  found=$(ls -d "$pyenv_root"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V | tail -n 1)
  [[ -n "$found" ]] && echo "$found"
  return 0
}

# apt-get with a state folder of its own holding deb-src lines, so that the
# system's sources and lists are left as they are.
private_apt() {
  local state="$cache/apt"
  if [[ ! -f "$state/sources.list" ]]; then
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
    printf 'deb-src http://deb.debian.org/debian %s main\n' bookworm trixie >"$state/sources.list.new"
    mv "$state/sources.list.new" "$state/sources.list"
  fi
  apt-get -q -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache" -o Debug::NoLocking=1 "$@"
}

fetch_sources() {
  local folder="$cache/src"
  [[ -f "$folder/.complete" && "$(cat "$folder/.complete")" == "$stamp_text" ]] && return
  # Wheels built from other sources go with them.
  rm -rf "$folder" "$cache"/python*/wheels && mkdir -p "$folder"
  private_apt update >/dev/null
  (cd "$folder" && private_apt source --download-only "${sources[@]}" >"$folder/fetch.log" 2>&1) \
    || { cat "$folder/fetch.log" >&2; exit 1; }
  local description name
  for description in "$folder"/*.dsc; do
    name=$(basename "$description")
    name=${name%%_*}
    if [[ " ${unpatched_sources[*]} " == *" $name "* ]]; then
      tar -xf "$folder/$name"_*.orig.tar.* -C "$folder"
    else
      (cd "$folder" && dpkg-source -x "$description" >>"$folder/fetch.log" 2>&1) \
        || { cat "$folder/fetch.log" >&2; exit 1; }
    fi
  done
  echo "$stamp_text" >"$folder/.complete"
}

# The links to Debian's pure-Python code, shared by every venv; made again
# only when their list changes.
link_debian_tree() {
  local stamp
  stamp=$(sha256sum <"$root/scripts/debian_pure_tree.py" | cut -d' ' -f1)
  [[ -f "$cache/debian/.complete" && "$(cat "$cache/debian/.complete")" == "$stamp" ]] && return
  rm -rf "$cache/debian.new"
  /usr/bin/python3 -I "$root/scripts/debian_pure_tree.py" "$cache/debian.new"
  echo "$stamp" >"$cache/debian.new/.complete"
  rm -rf "$cache/debian" && mv "$cache/debian.new" "$cache/debian"
}

# What a complete venv of `python` records: the sources and the interpreter.
venv_stamp() {
  echo "$stamp_text $("$1" -c 'import sys; print(sys.version.split()[0])')"
}

# The import of the toolkit and its peers that makes a venv complete.
peers_import() {
  "$1" -c "import lxml.etree, xmlsec, onelogin.saml2.auth, pyramid, webtest, pytest, hypothesis, redis, saml2.server, cryptography.hazmat.bindings._openssl"
}

# Complete, and still finding its parts: a moved folder breaks its .pth.
venv_is_complete() {
  local venv="$cache/python$1/venv"
  [[ -f "$venv/.complete" && "$(cat "$venv/.complete")" == "$(venv_stamp "$2")" ]] &&
    "$venv/bin/python" -c "import lxml.etree, xmlsec, pyramid, onelogin" 2>/dev/null
}

build_venv() {
  local version=$1 python=$2
  local home="$cache/python$version"
  local venv="$home/venv"
  # Wheels already built are kept: only what is missing is built again.
  rm -rf "$venv" && mkdir -p "$home/wheels"
  "$python" -m venv "$venv"
  local pip=("$venv/bin/python" -m pip -q --disable-pip-version-check)
  "${pip[@]}" install --no-index /usr/share/python-wheels/wheel-*.whl
  echo "$cache/debian" >"$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/debian-pure.pth"
  # Each build in a copy of its own: builds in one source tree break each other.
  local build project folder
  for build in "${builds[@]}"; do
    project=${build%%=*}
    folder=${build#*=}
    if ! ls "$home/wheels/$project"-*.whl >/dev/null 2>&1; then
      rm -rf "$home/src" && mkdir -p "$home/src" && cp -a "$cache/src/${folder%%/*}" "$home/src/"
      [[ $project == pytz ]] && rm "$home/src/$folder/pytz/zoneinfo" && cp -a /usr/share/zoneinfo "$home/src/$folder/pytz/"
      "${pip[@]}" wheel --no-build-isolation --no-deps --no-index -w "$home/wheels" "$home/src/$folder" \
        >"$home/build-$project.log" 2>&1 || { tail -n 40 "$home/build-$project.log" >&2; exit 1; }
    fi
    "${pip[@]}" install --no-deps --no-index "$home/wheels/$project"-*.whl >/dev/null
  done
  rm -rf "$home/src"
  peers_import "$venv/bin/python" ||
    { echo "toolkit-venvs: the venv of $python does not import the toolkit and its peers" >&2; exit 1; }
  venv_stamp "$python" >"$venv/.complete"
}

missing=()
for version in "${versions[@]}"; do
  python=$(interpreter_for "$version")
  if [[ -z "$python" ]]; then
    echo "toolkit-venvs: no Python $version found, skipped"
  elif ! venv_is_complete "$version" "$python"; then
    missing+=("$version=$python")
  fi
done
link_debian_tree
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "toolkit-venvs: building lxml, python-xmlsec, cffi and pytz for ${missing[*]#*=} (a few minutes, once)"
fetch_sources
# One interpreter's builds run one after the other; interpreters side by side.
builders=()
for found in "${missing[@]}"; do
  build_venv "${found%%=*}" "${found#*=}" &
  builders+=($!)
done
failed=0
for builder in "${builders[@]}"; do
  wait "$builder" || failed=1
done
exit $failed
