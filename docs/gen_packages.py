#!/usr/bin/env python3
"""Write docs/packages.md from the doc strings of the Python packages.

    python3 docs/gen_packages.py [--build-dir build/release] [--output FILE]

The packages beside the module (ldap_client, ldap_asyncio, ldap_testserver)
are imported from src/ (the module from --build-dir or LDAP_TEST_BUILD_DIR,
else the installed one). Each public name (a module's __all__) is shown
with its signature, as the source spells its annotations, and its doc
string. tests/test_docs.py renders the page in memory and fails when
docs/packages.md differs.
"""

from __future__ import annotations

import argparse
import enum
import importlib
import inspect
import os
import sys
import typing
from types import ModuleType
from typing import Any, Callable

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUTPUT = os.path.join(HERE, "packages.md")

# The modules shown, in this order: each package and its public submodules.
MODULES = [
    "ldap_client",
    "ldap_client.ad",
    "ldap_client.controls",
    "ldap_client.dn",
    "ldap_client.filters",
    "ldap_asyncio",
    "ldap_testserver",
]

INTRODUCTION = """\
# The Python packages

Installed beside `_ldap` (whose reference is [reference.md](reference.md)),
typed (`py.typed`). Each section shows a module's public names with their
signatures and doc strings.
"""


def annotation(value: Any) -> str:
    """An annotation as the source wrote it (a string under the future
    import), else a type's name."""
    if isinstance(value, str):
        return value
    if isinstance(value, type):
        return value.__qualname__
    return repr(value)


def default(value: Any) -> str:
    if isinstance(value, enum.Enum):
        return "%s.%s" % (type(value).__name__, value.name)
    if isinstance(value, (type, ModuleType)) or callable(value):
        return getattr(value, "__qualname__", getattr(value, "__name__", "..."))
    return repr(value)


def signature(func: Callable[..., Any], skip_self: bool = False) -> str:
    """(parameters) -> return, the same on every CPython version."""
    try:
        sig = inspect.signature(func)
    except (TypeError, ValueError):
        return "(...)"
    parts: list[str] = []
    positional_only = False
    keyword_marked = False
    params = list(sig.parameters.values())
    if skip_self and params and params[0].name in ("self", "cls"):
        params = params[1:]
    for p in params:
        if p.kind is p.POSITIONAL_ONLY:
            positional_only = True
        elif positional_only:
            parts.append("/")
            positional_only = False
        if p.kind is p.KEYWORD_ONLY and not keyword_marked:
            parts.append("*")
            keyword_marked = True
        text = p.name
        if p.kind is p.VAR_POSITIONAL:
            text, keyword_marked = "*" + text, True
        elif p.kind is p.VAR_KEYWORD:
            text = "**" + text
        if p.annotation is not p.empty:
            text += ": " + annotation(p.annotation)
        if p.default is not p.empty:
            text += (" = " if p.annotation is not p.empty else "=") + default(p.default)
        parts.append(text)
    if positional_only:
        parts.append("/")
    out = "(" + ", ".join(parts) + ")"
    if sig.return_annotation is not sig.empty:
        out += " -> " + annotation(sig.return_annotation)
    return out


def doc_block(obj: Any) -> list[str]:
    doc = inspect.getdoc(obj) if obj.__doc__ else None
    return [doc, ""] if doc else []


def is_error(cls: type) -> bool:
    own = [n for n in vars(cls) if not n.startswith("_")]
    return issubclass(cls, BaseException) and not own


def members(cls: type) -> list[tuple[str, Any]]:
    """The class's public members, in the order of its source: its own and
    those of its private bases (which have no section of their own)."""
    found: dict[str, Any] = {}
    for owner in reversed(cls.__mro__):
        if owner is cls or owner.__name__.startswith("_"):
            found.update((n, v) for n, v in vars(owner).items() if not n.startswith("_"))
    return list(found.items())


def render_function(prefix: str, name: str, func: Any, level: str) -> list[str]:
    kind = "async " if inspect.iscoroutinefunction(func) or inspect.isasyncgenfunction(func) else ""
    shown = signature(func, skip_self=bool(prefix))
    return ["%s `%s%s%s%s`" % (level, kind, prefix, name, shown), ""] + doc_block(func)


def render_class(module: str, name: str, cls: type) -> list[str]:
    bases = [b.__name__ for b in cls.__bases__ if b is not object and b.__name__[0] != "_"]
    head = "### class `%s%s`" % (name, "(%s)" % ", ".join(bases) if bases else "")
    out = [head, ""] + doc_block(cls)
    init = vars(cls).get("__init__")
    if issubclass(cls, enum.Enum):
        # By name, aliases included: iteration differs between versions.
        out += ["Members: %s." % ", ".join("`%s`" % m for m in cls.__members__), ""]
    elif init is not None and not is_error(cls):
        out += ["`%s%s`" % (name, signature(init, skip_self=True)), ""]
    for member, value in members(cls):
        if isinstance(value, property):
            out += ["#### `%s.%s` (attribute)" % (name, member), ""] + doc_block(value)
        elif isinstance(value, (classmethod, staticmethod)):
            out += render_function(name + ".", member, value.__func__, "####")
        elif inspect.isfunction(value):
            out += render_function(name + ".", member, value, "####")
    return out


def render_module(module: ModuleType) -> list[str]:
    out = ["## `%s`" % module.__name__, ""] + doc_block(module)
    names = list(getattr(module, "__all__", []))
    errors = []
    shown: dict[int, str] = {}
    for name in names:
        value = getattr(module, name)
        if id(value) in shown and (isinstance(value, type) or callable(value)):
            out += ["### `%s`" % name, "", "The same as `%s`." % shown[id(value)], ""]
            continue
        shown[id(value)] = name
        if typing.get_origin(value) is not None:
            out += ["### `%s = %s` (type)" % (name, value), ""]
        elif isinstance(value, type) and is_error(value):
            errors.append((name, value))
        elif isinstance(value, type):
            out += render_class(module.__name__, name, value)
        elif callable(value):
            out += render_function("", name, value, "###")
        else:
            out += ["### `%s = %s`" % (name, default(value)), ""]
    if errors:
        out += ["### Exceptions", "", "| exception | base classes | meaning |", "|---|---|---|"]
        for name, cls in errors:
            bases = ", ".join("`%s`" % b.__name__ for b in cls.__bases__)
            first = (inspect.getdoc(cls) or "").split("\n\n")[0].replace("\n", " ")
            out.append("| `%s` | %s | %s |" % (name, bases, first.replace("|", "\\|")))
        out.append("")
    return out


def render(modules: list[ModuleType]) -> str:
    out = [INTRODUCTION]
    for module in modules:
        out += render_module(module)
    return "\n".join(out).rstrip("\n") + "\n"


def load(build_dir: str | None) -> list[ModuleType]:
    build_dir = build_dir or os.environ.get("LDAP_TEST_BUILD_DIR")
    if build_dir:
        sys.path.insert(0, os.path.abspath(build_dir))
    sys.path.insert(1 if build_dir else 0, os.path.join(ROOT, "src"))
    return [importlib.import_module(name) for name in MODULES]


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--build-dir", help="folder holding the built _ldap module")
    parser.add_argument("--output", default=OUTPUT, help="default: docs/packages.md")
    args = parser.parse_args()
    page = render(load(args.build_dir))
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(page)
    print("wrote %s" % os.path.relpath(args.output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
