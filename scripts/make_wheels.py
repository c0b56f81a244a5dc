"""Packs the built modules of each interpreter into a wheel of its own:
python3 scripts/make_wheels.py BUILT_TREE OUT_DIR. BUILT_TREE is the build's
importable tree (build/python); each wheel holds the three modules at their
module paths under quarvel/ and no __init__.py of ours: the package is the
server's."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
NAME = "quarvel_saml"
MODULES = ("quarvel/auth/saml", "quarvel/views/login/portal", "quarvel/journal")
SUMMARY = "SAML 2.0 single sign-on (service-provider side) for the quarvel web data-API server"


def version():
    """The project's version, as CMakeLists.txt states it."""
    return re.search(r"project\(\w+ VERSION ([\d.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


def wheel_tag(suffix):
    """The wheel tag of an extension suffix: ".cpython-39-x86_64-linux-gnu.so"
    gives "cp39-cp39-linux_x86_64"."""
    found = re.fullmatch(r"\.cpython-(\d+)(m?)-(\w+)-linux-gnu\.so", suffix)
    if found is None:
        raise SystemExit("make_wheels: unexpected extension suffix " + suffix)
    python, abi_flags, machine = found.groups()
    return "cp{0}-cp{0}{1}-linux_{2}".format(python, abi_flags, machine)


def suffixes(built):
    return sorted(path.name[len("saml"):] for path in (built / "quarvel" / "auth").glob("saml.cpython-*.so"))


def pack(built, suffix, out):
    tag = wheel_tag(suffix)
    python_version = re.match(r"cp(\d)(\d+)", tag).groups()
    with tempfile.TemporaryDirectory() as staging:
        staging = pathlib.Path(staging)
        for module in MODULES:
            target = staging / (module + suffix)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(built / (module + suffix), target)
        info = staging / "{}-{}.dist-info".format(NAME, version())
        info.mkdir()
        (info / "METADATA").write_text(
            "Metadata-Version: 2.1\nName: quarvel-saml\nVersion: {}\nSummary: {}\nLicense: Proprietary\n"
            "Requires-Python: =={}.{}.*\nRequires-Dist: python3-saml\n".format(version(), SUMMARY, *python_version))
        (info / "WHEEL").write_text("Wheel-Version: 1.0\nGenerator: quarvel make_wheels\nRoot-Is-Purelib: false\n"
                                    "Tag: {}\n".format(tag))
        subprocess.run([sys.executable, "-m", "wheel", "pack", str(staging), "-d", str(out)], check=True,
                       stdout=subprocess.DEVNULL)
    return out / "{}-{}-{}.whl".format(NAME, version(), tag)


def main(built, out):
    built, out = pathlib.Path(built), pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    for suffix in suffixes(built):
        print(pack(built, suffix, out))


if __name__ == "__main__":
    main(*sys.argv[1:])
