"""Links Debian's pure-Python distributions that the tests need, each with its
metadata (pkg_resources looks for it), into a folder for another
interpreter's path. Debian's metadata drops install_requires, so the list is
written out: the toolkit, Pyramid, WebTest, waitress, pytest, hypothesis,
redis and pysaml2 with what they import, and what python-xmlsec's build reads.

Run by Debian's python3: debian_pure_tree.py FOLDER
"""
import importlib.metadata
import os
import pathlib
import re
import shutil
import sys

DISTRIBUTIONS = [
    "python3-saml", "isodate", "six",
    "pyramid", "WebOb", "zope.interface", "zope.deprecation", "venusian", "translationstring", "plaster",
    "plaster-pastedeploy", "PasteDeploy", "hupper",
    "WebTest", "beautifulsoup4", "soupsieve", "waitress",
    "pytest", "pluggy", "iniconfig", "packaging", "attrs", "exceptiongroup", "tomli", "py",
    "importlib-metadata", "zipp", "more-itertools", "typing-extensions",
    "hypothesis", "sortedcontainers",
    "redis", "async-timeout", "Deprecated", "wrapt",
    "pysaml2", "cryptography", "pycparser", "pyOpenSSL", "defusedxml", "requests", "urllib3", "idna",
    "charset-normalizer", "chardet", "certifi", "python-dateutil", "xmlschema", "elementpath",
    "importlib-resources",
    "setuptools-scm", "pkgconfig",
]
DEBIAN_TREE = pathlib.Path("/usr/lib/python3/dist-packages")


def top_level_entries(distribution):
    """Its metadata folder and the top-level modules and packages it installed."""
    entries = {pathlib.Path(distribution._path).name}
    listed = distribution.read_text("top_level.txt")
    paths = listed.split() if listed else [str(path) for path in distribution.files or []]
    for name in {path.split("/")[0] for path in paths}:
        for candidate in (name, name + ".py"):
            if (DEBIAN_TREE / candidate).exists():
                entries.add(candidate)
    return entries


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def main(folder):
    folder = pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    # Debian's own tree only: not what a user installed elsewhere under the same name.
    installed = {normalized(distribution.metadata["Name"]): distribution
                 for distribution in importlib.metadata.distributions(path=[str(DEBIAN_TREE)])}
    for name in DISTRIBUTIONS:
        distribution = installed.get(normalized(name))
        if distribution is None:
            sys.exit(f"debian_pure_tree: {name} is not installed (install-deps.sh installs its Debian package)")
        for entry in top_level_entries(distribution):
            if not (folder / entry).exists():
                os.symlink(DEBIAN_TREE / entry, folder / entry)


if __name__ == "__main__":
    main(*sys.argv[1:])
