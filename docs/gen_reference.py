#!/usr/bin/env python3
"""Write docs/reference.md from the built module's doc strings and src/_ldap.pyi.

    python3 docs/gen_reference.py [--build-dir build/release] [--output FILE]

The signatures come from the stub, the texts from the doc strings of the
compiled module, the constants' values from the module itself. Without
--build-dir the module is imported from LDAP_TEST_BUILD_DIR, else from the
installed package. tests/test_docs.py renders the page in memory and fails
when docs/reference.md differs, so the page cannot drift from the module.
"""

from __future__ import annotations

import argparse
import ast
import importlib
import os
import re
import sys
import textwrap
from types import ModuleType

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STUB = os.path.join(ROOT, "src", "_ldap.pyi")
OUTPUT = os.path.join(HERE, "reference.md")

# The session attributes have no doc strings of their own: they are served by
# the type's attribute slot. render() refuses a stub that names others.
SESSION_ATTRIBUTES = {
    "lberoptions": "The LBER options byte, kept beside the session. Set 0 to 127.",
    "deref": "How searches dereference aliases: DEREF_NEVER, DEREF_SEARCHING, "
    "DEREF_FINDING or DEREF_ALWAYS.",
    "timelimit": "The time limit in seconds that searches ask of the server; "
    "0 (NO_LIMIT) for none.",
    "sizelimit": "The most entries that searches ask the server for; 0 (NO_LIMIT) for none.",
    "refhoplimit": "The most referrals followed in a row for one request "
    "(DEFAULT_REFHOPLIMIT at first).",
    "options": "The option bits: OPT_REFERRALS (follow referrals, on at first) and "
    "OPT_RESTART. Set 0 to 4.",
    "errno": "The result code of the last operation, in the classic numbering "
    "(81 to 90 for the client-side errors).",
    "error": "The diagnostic text of the last operation, or None.",
    "matched": "The matched DN of the last operation, or None.",
    "valid": "1 while the connection can be used, 0 after unbind() or a failed start_tls_s().",
}

MODULE_ATTRIBUTES = {
    "__version__": "The module's version string.",
    "__author__": "The module's authors.",
    "_reverse": "Maps each result type code to its RES_* name (0 to None).",
    "_forward": "Maps each RES_* name to its result type code.",
}

INTRODUCTION = """\
`_ldap` gives Python programs LDAP directory access over OpenLDAP's libldap.
The functions and the classic methods take their arguments by position only
(a keyword argument raises `TypeError`); the LDAPv3 forms (`*_ext`,
`rename`, `extop`, `passwd`, `cancel`, `result_ext`) and `search_iter` take
keywords too, and `inspect.signature` reads every one's parameters. Text
arguments (host, DN, RDN, filter, attribute name, bind DN, password, URL)
are `str`, sent as UTF-8, or `bytes`, sent as they are; attribute values are
`bytes`, or `str` sent as UTF-8. DNs, attribute names and error texts come
back as `str` (decoded as UTF-8 with `surrogateescape`), attribute values as
`bytes`.

The signatures below are those of the type stub `_ldap.pyi`, which is
installed beside the module; the texts are the module's own doc strings.
"""


class Stub:
    """What the stub declares, in its order."""

    def __init__(self, source: str) -> None:
        self.source = source
        self.tree = ast.parse(source)
        self.aliases: dict[str, ast.expr] = {}
        self.functions: dict[str, ast.FunctionDef] = {}
        self.classes: dict[str, ast.ClassDef] = {}
        self.constants: list[str] = []
        self.hex_constants: set[str] = set()
        self.comments: dict[str, str] = {}  # constant -> the comment of its group
        for node in self.tree.body:
            if isinstance(node, ast.FunctionDef):
                self.functions[node.name] = node
            elif isinstance(node, ast.ClassDef):
                self.classes[node.name] = node
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                name = node.target.id
                if ast.unparse(node.annotation) == "TypeAlias" and node.value is not None:
                    self.aliases[name] = node.value
                elif ast.unparse(node.annotation) == "Final":
                    self.constants.append(name)
                    literal = ast.get_source_segment(source, node.value) if node.value else ""
                    if literal and literal.lower().startswith("0x"):
                        self.hex_constants.add(name)
        group = ""
        lines = source.splitlines()
        for node in self.tree.body:
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                above = lines[node.lineno - 2] if node.lineno >= 2 else ""
                if above.startswith("# ") and not above.startswith("# ---"):
                    group = above[2:].strip()
                self.comments[node.target.id] = group

    def connection(self) -> ast.ClassDef:
        return self.classes["LDAP"]


def shown(expr: ast.AST | None) -> str:
    """An annotation as the page shows it: the stub's private aliases without '_'."""
    if expr is None:
        return ""
    return re.sub(r"\b_([A-Z]\w*)", r"\1", ast.unparse(expr))


def signature(func: ast.FunctionDef, method: bool, prefix: str = "", width: int = 0) -> list[str]:
    """The stub's signature of func: one line, or one parameter a line when it
    is longer than width (0: never wrapped)."""
    args = func.args
    positional = list(args.posonlyargs) + list(args.args)
    if method:
        positional = positional[1:]  # self
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = []
    for arg, default in zip(positional, defaults):
        part = arg.arg + ": " + shown(arg.annotation)
        if default is not None:
            part += " = " + ast.unparse(default)
        parts.append(part)
    if parts and args.posonlyargs:
        parts.append("/")
    head = prefix + func.name
    tail = ") -> " + shown(func.returns)
    line = head + "(" + ", ".join(parts) + tail
    if not width or len(line) <= width:
        return [line]
    return [head + "("] + ["    %s," % part for part in parts] + [tail]


def cell(text: str) -> str:
    """Text for a table cell: a '|' would end the cell."""
    return text.replace("|", "\\|")


def doc_block(doc: str | None) -> list[str]:
    if not doc:
        return ["*(no doc string)*", ""]
    text = textwrap.dedent(doc.expandtabs(4)).strip("\n")
    return ["```text", *(line.rstrip() for line in text.splitlines()), "```", ""]


def methods_of(cls: ast.ClassDef) -> list[ast.FunctionDef]:
    """The class's methods, one per name (the last overload), dunders and properties left out."""
    seen: dict[str, ast.FunctionDef] = {}
    for node in cls.body:
        if not isinstance(node, ast.FunctionDef) or node.name.startswith("__"):
            continue
        if any(ast.unparse(d) == "property" for d in node.decorator_list):
            continue
        seen[node.name] = node
    return list(seen.values())


def attributes_of(cls: ast.ClassDef) -> list[tuple[str, str, bool]]:
    """(name, type, writable) for the class's attributes and properties."""
    found = []
    for node in cls.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            found.append((node.target.id, shown(node.annotation), True))
        elif isinstance(node, ast.FunctionDef) and any(
            ast.unparse(d) == "property" for d in node.decorator_list
        ):
            found.append((node.name, shown(node.returns), False))
    return found


def grouped_by_doc(items: list[tuple[str, str]], docs: dict[str, str | None]) -> list[list[str]]:
    """Names in order, those that share one doc string (search, search_s, ...) together."""
    groups: list[list[str]] = []
    index: dict[str | None, list[str]] = {}
    for name, _ in items:
        doc = docs[name]
        if doc and doc in index:
            index[doc].append(name)
            continue
        group = [name]
        groups.append(group)
        if doc:
            index[doc] = group
    return groups


def anchor(title: str) -> str:
    return "".join(c for c in title.lower().replace(" ", "-") if c.isalnum() or c in "-_")


def render(module: ModuleType, stub_source: str) -> str:
    """The page, as text."""
    stub = Stub(stub_source)
    conn = connection_type(module)
    out = ["# `_ldap` reference", ""]
    out += [
        "<!-- Generated by docs/gen_reference.py from the module's doc strings and",
        "     src/_ldap.pyi; tests/test_docs.py checks it. Do not edit by hand. -->",
        "",
    ]
    out += INTRODUCTION.splitlines() + [""]
    out += [
        "- [Functions](#functions)",
        "- [The connection: `LDAP`](#the-connection-ldap)",
        "- [Session attributes](#session-attributes)",
        "- [Exceptions](#exceptions)",
        "- [Constants](#constants)",
        "- [Module attributes](#module-attributes)",
        "- [Types in the signatures](#types-in-the-signatures)",
        "",
    ]

    out += ["## Functions", ""]
    for func in stub.functions.values():
        out += ["### `%s`" % signature(func, method=False)[0], ""]
        out += doc_block(getattr(module, func.name).__doc__)

    out += ["## The connection: `LDAP`", ""]
    out += [
        "`open()` and `initialize()` return a connection, of type `_ldap.LDAP` (bound for",
        "`isinstance()` and annotations; `LDAP()` cannot be called). A connection is a",
        "context manager: leaving `with _ldap.initialize(uri) as l:` unbinds `l` (unless it",
        "was unbound already), and an exception leaving the block goes on as it was raised.",
        "Its methods:",
        "",
    ]
    methods = methods_of(stub.connection())
    by_name = {m.name: m for m in methods}
    docs = {m.name: getattr(conn, m.name).__doc__ for m in methods}
    for group in grouped_by_doc([(m.name, "") for m in methods], docs):
        out += ["### " + ", ".join("`%s`" % name for name in group), ""]
        out += ["```python"]
        for name in group:
            out += signature(by_name[name], method=True, prefix="LDAP.", width=88)
        out += ["```", ""]
        out += doc_block(docs[group[0]])

    out += ["### The iterator of `search_iter`", ""]
    out += [
        "`search_iter()` returns a `SearchIterator` (`_ldap.SearchIterator`, which cannot be",
        "called either); each step gives the next `(dn, attrs)` entry. Besides iterating:",
        "",
    ]
    iterator = stub.classes["SearchIterator"]
    for method in methods_of(iterator):
        out += ["```python"]
        out += signature(method, method=True, prefix="SearchIterator.", width=88)
        out += ["```", ""]
        out += doc_block(getattr(module.SearchIterator, method.name).__doc__)

    out += ["## Session attributes", ""]
    out += [
        "Read and set as attributes of a connection; setting one checks its range",
        "(`ValueError`) and type (`TypeError`).",
        "",
        "| Attribute | Type | Access | Meaning |",
        "|---|---|---|---|",
    ]
    attributes = attributes_of(stub.connection())
    names = {name for name, _, _ in attributes}
    if names != set(SESSION_ATTRIBUTES):
        raise SystemExit(
            "gen_reference.py: the stub's session attributes %s differ from the described %s"
            % (sorted(names), sorted(SESSION_ATTRIBUTES))
        )
    for name, typ, writable in attributes:
        out.append(
            "| `%s` | `%s` | %s | %s |"
            % (name, cell(typ), "read, set" if writable else "read-only", SESSION_ATTRIBUTES[name])
        )
    out.append("")

    out += ["## Exceptions", ""]
    out += [
        "Every error is an `LDAPError` (also bound as `error`). An error with a result",
        'code raises the class of that code, whose `args[0]` is a dict with `"desc"`',
        '(the library\'s text for the code) and, when the server sent them, `"matched"`',
        'and `"info"`. A failure that the system reports (a refused connection, a DN',
        "that cannot be parsed) raises `LDAPError` with `(errno, text)`.",
        "",
        "A failure that the client finds itself (a filter it cannot encode, a time limit,",
        'a dropped connection) carries no `"matched"` or `"info"` of an earlier response.',
        "Every class pickles, with its arguments and attributes, and unpickles to the",
        "same class through `_exception()`, so no module `ldap` is needed there: an",
        "exception raised in a process pool's worker reaches the parent as it was raised.",
        "",
    ]
    classes = []
    for name, node in stub.classes.items():
        value = getattr(module, name, None)
        if isinstance(value, type) and issubclass(value, BaseException):
            bases = ", ".join(ast.unparse(b) for b in node.bases)
            classes.append((name, bases))
    roots = [name for name, bases in classes if bases != "LDAPError"]
    out += ["`%s` derives from `%s`." % (name, bases) for name, bases in classes if name in roots]
    out += [
        "",
        "Its subclasses, one per result code, in the order of the codes (0 to 123, with",
        "libldap's client-side codes -1 to -10 as 81 to 90):",
        "",
    ]
    out += textwrap.wrap(
        ", ".join("`%s`" % name for name, bases in classes if bases == "LDAPError") + ".", 88
    )
    out.append("")

    out += ["## Constants", ""]
    group = None
    for name in stub.constants:
        if stub.comments[name] != group:
            group = stub.comments[name]
            if out[-1] != "":
                out.append("")
            out += ["**%s**" % group.rstrip("."), "", "| Name | Value |", "|---|---|"]
        value = getattr(module, name)
        # The module's value, in hex where the stub writes it so (tags, options).
        text = "0x%02X" % value if name in stub.hex_constants else repr(value)
        out.append("| `%s` | `%s` |" % (name, text))
    out.append("")

    out += ["## Module attributes", "", "| Name | Meaning |", "|---|---|"]
    for name, meaning in MODULE_ATTRIBUTES.items():
        getattr(module, name)  # fails loudly if the module lost it
        out.append("| `%s` | %s |" % (name, meaning))
    out.append("")

    out += ["## Types in the signatures", ""]
    out += ["Names the stub uses for the shapes of arguments and results:", ""]
    out += ["```python"]
    for name, value in stub.aliases.items():
        out.append("%s = %s" % (shown(ast.Name(id=name)), shown(value)))
    out += ["```", ""]
    return "\n".join(out)


def connection_type(module: ModuleType) -> type:
    """_ldap.LDAP, the connection type."""
    cls = module.LDAP
    assert isinstance(cls, type)
    return cls


def load_module(build_dir: str | None) -> ModuleType:
    build_dir = build_dir or os.environ.get("LDAP_TEST_BUILD_DIR")
    if build_dir:
        sys.path.insert(0, os.path.abspath(build_dir))
    return importlib.import_module("_ldap")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", help="folder holding the built _ldap module")
    parser.add_argument("--output", default=OUTPUT, help="default: docs/reference.md")
    args = parser.parse_args()
    module = load_module(args.build_dir)
    with open(STUB, encoding="utf-8") as f:
        page = render(module, f.read())
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(page)
    print("wrote %s from %s" % (os.path.relpath(args.output), module.__file__))
    return 0


if __name__ == "__main__":
    sys.exit(main())
