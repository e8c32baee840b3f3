"""docs/reference.md is what docs/gen_reference.py makes of the built module."""

import difflib
import importlib.util
import os
import pydoc
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(ROOT, "docs", "gen_reference.py")
PAGE = os.path.join(ROOT, "docs", "reference.md")


@pytest.fixture(scope="module")
def gen_reference():
    found = importlib.util.spec_from_file_location("gen_reference", GENERATOR)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_reference_page_matches_the_module(ldap_module, gen_reference):
    with open(gen_reference.STUB, encoding="utf-8") as f:
        expected = gen_reference.render(ldap_module, f.read())
    with open(PAGE, encoding="utf-8") as f:
        actual = f.read()
    if actual != expected:
        diff = "".join(
            list(
                difflib.unified_diff(
                    actual.splitlines(keepends=True),
                    expected.splitlines(keepends=True),
                    "docs/reference.md",
                    "as generated",
                )
            )[:60]
        )
        pytest.fail(
            "docs/reference.md is out of date; run "
            "python3 docs/gen_reference.py --build-dir <build folder>\n" + diff,
            pytrace=False,
        )


def test_every_function_and_method_has_a_doc_string(ldap_module, gen_reference):
    # The page shows each one's doc string under its stub signature.
    with open(gen_reference.STUB, encoding="utf-8") as f:
        stub = gen_reference.Stub(f.read())
    conn_type = gen_reference.connection_type(ldap_module)
    undocumented = [name for name in stub.functions if not getattr(ldap_module, name).__doc__]
    undocumented += [
        "LDAP." + m.name
        for m in gen_reference.methods_of(stub.connection())
        if not getattr(conn_type, m.name).__doc__
    ]
    assert undocumented == []


def flowed(page):
    """The text of a help page as one line: the class gutters ("|") and line
    breaks gone, and no space inside a signature's parentheses. Later 3.13
    releases and 3.14 put a long signature one parameter a line."""
    text = " ".join(re.sub(r"^\s*\|?\s*", "", line) for line in page.splitlines())
    text = re.sub(r"\s+", " ", text)
    return re.sub(r"\( ", "(", re.sub(r" \)", ")", text))


def test_help_shows_the_description_and_the_signatures(ldap_module):
    page = flowed(pydoc.render_doc(ldap_module, renderer=pydoc.plaintext))
    assert "LDAP directory access over OpenLDAP's libldap." in page
    assert "explode_dn(dn, notypes=0, /)" in page
    assert "add_s(self, dn, modlist, /)" in page
    assert (
        "search_iter(self, /, base, scope, filter, attrlist=None, attrsonly=0,"
        " serverctrls=None, timeout=-1)" in page
    )


PACKAGES_GENERATOR = os.path.join(ROOT, "docs", "gen_packages.py")
PACKAGES_PAGE = os.path.join(ROOT, "docs", "packages.md")


@pytest.fixture(scope="module")
def gen_packages(ldap_module):
    found = importlib.util.spec_from_file_location("gen_packages", PACKAGES_GENERATOR)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_packages_page_matches_the_packages(gen_packages):
    modules = [importlib.import_module(name) for name in gen_packages.MODULES]
    expected = gen_packages.render(modules)
    with open(PACKAGES_PAGE, encoding="utf-8") as f:
        actual = f.read()
    diff = "".join(
        list(difflib.unified_diff(actual.splitlines(True), expected.splitlines(True)))[:60]
    )
    assert actual == expected, (
        "docs/packages.md is out of date; run python3 docs/gen_packages.py\n" + diff
    )


def test_every_public_name_of_the_packages_has_a_doc_string(gen_packages):
    undocumented = []
    for name in gen_packages.MODULES:
        module = importlib.import_module(name)
        for public in getattr(module, "__all__", []):
            value = getattr(module, public)
            if (isinstance(value, type) or callable(value)) and not value.__doc__:
                undocumented.append("%s.%s" % (name, public))
    assert undocumented == []
