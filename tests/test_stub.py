"""The type stub src/_ldap.pyi against the built module.

The stub must name what the module binds and what a connection has, with the
module's argument counts, signatures, constant values and exception classes;
mypy --strict must accept typed use of the module (tests/typed_usage.py,
which also runs here against a server) and refuse misuse.
"""

import ast
import importlib
import inspect
import os
import re
import subprocess
import sys

import pytest
from api_names import SESSION_ATTRIBUTES

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUB_PATH = os.path.join(ROOT, "src", "_ldap.pyi")
TYPED_USAGE = os.path.join(ROOT, "tests", "typed_usage.py")

# Served by the type's attribute slot, so dir() of a connection lacks them.
# The fault-injection hooks of a test build (-DLDAP_FAULTS=ON), not part of
# the module's interface.
FAULT_HOOKS = {"_inject_fault", "_clear_faults", "_faults_fired"}
# Set by the import machinery, not by the module.
IMPORT_ATTRIBUTES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
# The stub's classes that are not exceptions.
OBJECT_CLASSES = {"LDAP", "SearchIterator"}


class Stub:
    """The stub's declarations, by kind."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.tree = ast.parse(f.read(), path)
        self.functions = {}  # name -> FunctionDef (of a module function)
        self.classes = {}  # name -> ClassDef
        self.constants = {}  # name -> value of a "NAME: Final = literal"
        self.attributes = {}  # name -> annotation text of a "NAME: type"
        self.same_as = {}  # name -> name, for "error = LDAPError"
        self.type_aliases = set()  # the stub's own names for types
        for node in self.tree.body:
            if isinstance(node, ast.FunctionDef):
                self.functions[node.name] = node
            elif isinstance(node, ast.ClassDef):
                self.classes[node.name] = node
            elif isinstance(node, ast.AnnAssign):
                name, annotation = node.target.id, ast.unparse(node.annotation)
                if annotation == "TypeAlias":
                    self.type_aliases.add(name)
                elif annotation == "Final":
                    self.constants[name] = ast.literal_eval(node.value)
                else:
                    self.attributes[name] = annotation
            elif isinstance(node, ast.Assign):
                self.same_as[node.targets[0].id] = node.value.id

    def module_names(self):
        """What the stub says the module binds."""
        names = set(self.functions) | set(self.classes) | set(self.constants)
        return names | set(self.attributes) | set(self.same_as)

    def members(self, cls="LDAP"):
        """name -> ("method" | "attribute" | "property", node) for a class's public members."""
        found = {}
        for node in self.classes[cls].body:
            if isinstance(node, ast.FunctionDef) and not node.name.startswith("__"):
                props = [d for d in node.decorator_list if ast.unparse(d) == "property"]
                found[node.name] = ("property" if props else "method", node)
            elif isinstance(node, ast.AnnAssign):
                found[node.target.id] = ("attribute", node)
        return found

    def all_functions(self):
        """(label, FunctionDef) for module functions and connection methods, overloads once."""
        out = [(name, node) for name, node in self.functions.items()]
        for name, (kind, node) in self.members().items():
            if kind == "method":
                out.append(("LDAP." + name, node))
        return out

    def signed(self):
        """(label, FunctionDef, is_method) for every function and every method of the
        stub's object classes, dunders included (not __new__), one per name."""
        out = [(name, node, False) for name, node in self.functions.items()]
        for cls in sorted(OBJECT_CLASSES):
            found = {}
            for node in self.classes[cls].body:
                if not isinstance(node, ast.FunctionDef) or node.name == "__new__":
                    continue
                if any(ast.unparse(d) == "property" for d in node.decorator_list):
                    continue
                found.setdefault(node.name, node)
            out += [("%s.%s" % (cls, name), node, True) for name, node in found.items()]
        return out


STUB = Stub(STUB_PATH)


def differences(stub_names, module_names, where):
    missing = sorted(set(module_names) - set(stub_names))
    extra = sorted(set(stub_names) - set(module_names))
    lines = []
    if missing:
        lines.append("%s has, the stub lacks: %s" % (where, ", ".join(missing)))
    if extra:
        lines.append("the stub has, %s lacks: %s" % (where, ", ".join(extra)))
    return "; ".join(lines)


@pytest.fixture
def unbound(ldap_module, slapd):
    """A connection after unbind_s: every call that gets past its argument
    parser raises LDAPError, so nothing reaches the server."""
    conn = ldap_module.open(slapd.host, slapd.port)
    conn.unbind_s()
    return conn


# --- names -------------------------------------------------------------------


def test_stub_names_what_the_module_binds(ldap_module):
    module_names = set(dir(ldap_module)) - IMPORT_ATTRIBUTES - FAULT_HOOKS
    assert differences(STUB.module_names(), module_names, "the module") == ""


def test_stub_names_what_a_connection_has(ldap_module, anon):
    cls = type(anon)
    # The stub's class is the module's connection type, bound under its name.
    assert (cls.__module__, cls.__name__) == ("_ldap", "LDAP")
    assert ldap_module.LDAP is cls and isinstance(anon, ldap_module.LDAP)
    runtime = {n for n in dir(anon) if not n.startswith("__")} | set(SESSION_ATTRIBUTES)
    assert differences(STUB.members(), runtime, "a connection") == ""


@pytest.mark.parametrize("name", SESSION_ATTRIBUTES)
def test_session_attribute_types_and_access(ldap_module, slapd, anon, name):
    kind, node = STUB.members()[name]
    # Failed operations leave an error text (an anonymous add: "modifications
    # require authentication") or a matched DN (a search below a missing
    # entry) behind.
    if name == "error":
        with pytest.raises(ldap_module.STRONG_AUTH_REQUIRED):
            anon.add_s("cn=x," + slapd.suffix, [("objectClass", b"person"), ("sn", b"x")])
    else:
        with pytest.raises(ldap_module.NO_SUCH_OBJECT):
            anon.search_s(
                "cn=x,ou=nowhere," + slapd.suffix, ldap_module.SCOPE_BASE, "(objectClass=*)"
            )
    value = getattr(anon, name)
    if kind == "property":
        annotation = ast.unparse(node.returns)
        with pytest.raises(AttributeError):
            setattr(anon, name, value)
    else:
        annotation = ast.unparse(node.annotation)
        setattr(anon, name, value)
        assert getattr(anon, name) == value
    types = {"int": int, "str": str, "None": type(None)}
    assert isinstance(value, tuple(types[t] for t in annotation.split(" | "))), annotation
    if name in ("error", "matched"):
        assert isinstance(value, str)  # set by the failed operation


# --- values and classes ------------------------------------------------------


def test_constants_have_the_stub_values(ldap_module):
    wrong = {
        name: (value, getattr(ldap_module, name, "<missing>"))
        for name, value in STUB.constants.items()
        if getattr(ldap_module, name, None) != value
        or type(getattr(ldap_module, name)) is not type(value)
    }
    assert wrong == {}, "name: (stub, module)"


def test_literal_option_values_are_constants():
    # get_tls_option's overloads spell option numbers out; each must be one
    # of the module's OPT_ constants.
    values = {v for n, v in STUB.constants.items() if n.startswith("OPT_")}
    literals = set()
    for node in ast.walk(STUB.classes["LDAP"]):
        if isinstance(node, ast.Subscript) and ast.unparse(node.value) == "Literal":
            elements = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            literals |= {ast.literal_eval(e) for e in elements}
    assert literals and literals <= values


def test_exception_classes_match(ldap_module):
    classes = {name: node for name, node in STUB.classes.items() if name not in OBJECT_CLASSES}
    wrong = {}
    for name, node in classes.items():
        cls = getattr(ldap_module, name, None)
        stub_bases = [ast.unparse(b) for b in node.bases]
        runtime_bases = [b.__name__ for b in cls.__bases__] if isinstance(cls, type) else None
        if runtime_bases != stub_bases:
            wrong[name] = (stub_bases, runtime_bases)
    assert wrong == {}, "name: (stub bases, module bases)"
    # And every exception class of the module is in the stub.
    runtime = {n for n in dir(ldap_module) if isinstance(getattr(ldap_module, n), type)}
    runtime -= OBJECT_CLASSES
    assert differences(set(classes) | set(STUB.same_as), runtime, "the module") == ""
    for name, target in STUB.same_as.items():
        assert getattr(ldap_module, name) is getattr(ldap_module, target)


# --- signatures --------------------------------------------------------------

ARITY = re.compile(
    r"takes (no arguments|exactly|at least|at most) .*\(\d+ given\)|missing required argument"
)


def arity(node):
    """(least, most) positional arguments of a stub function, self left out."""
    args = node.args
    params = args.posonlyargs + args.args
    count = len(params)
    if params and params[0].arg == "self":
        count -= 1
    return count - len(args.defaults), count


def accepts(func, n, ldap_module):
    """Whether func's argument parser takes n arguments. The arguments are
    objects that no converter takes, so a call never gets further than the
    parser or the unbound connection's validity check."""
    try:
        func(*[object()] * n)
    except TypeError as e:
        return not ARITY.search(str(e))
    except ldap_module.LDAPError:
        return True
    return True


@pytest.mark.parametrize(
    "label,node", STUB.all_functions(), ids=[f[0] for f in STUB.all_functions()]
)
def test_argument_counts_match_the_parser(ldap_module, unbound, label, node):
    func = getattr(unbound, label[5:]) if label.startswith("LDAP.") else getattr(ldap_module, label)
    least, most = arity(node)
    assert node.args.vararg is None and node.args.kwarg is None and not node.args.kwonlyargs
    if node.args.args:
        # The LDAPv3 forms take keywords, exactly the stub's names; their
        # converters run before the parser counts, so only the upper bound
        # shows in a call.
        assert not accepts(func, most + 1, ldap_module), "takes more than the stub's"
        names = [a.arg for a in node.args.args if a.arg != "self"]
        try:
            func(**{name: object() for name in names})
        except TypeError as e:
            assert "keyword argument" not in str(e), str(e)
        except ldap_module.LDAPError:
            pass
        return
    accepted = [n for n in range(most + 2) if accepts(func, n, ldap_module)]
    assert accepted == list(range(least, most + 1)), "counts the module takes; the stub's"
    # The rest are positional only, in the module and in the stub.
    with pytest.raises(TypeError, match="keyword arguments"):
        func(*[object()] * least, x=1)


def runtime_object(ldap_module, label):
    obj = ldap_module
    for part in label.split("."):
        obj = getattr(obj, part)
    return obj


def stub_parameters(node, method):
    """(name, kind, default) of a stub function's parameters, as inspect gives
    them; a default as (type, value). A method's self is left out."""
    args = node.args
    kinds = [inspect.Parameter.POSITIONAL_ONLY] * len(args.posonlyargs)
    kinds += [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(args.args)
    params = list(args.posonlyargs) + list(args.args)
    defaults = [None] * (len(params) - len(args.defaults)) + [
        (type(v), v) for v in map(ast.literal_eval, args.defaults)
    ]
    found = [(a.arg, k, d) for a, k, d in zip(params, kinds, defaults)]
    if method:
        assert found[0][0] == "self"
        found = found[1:]
    return found


def runtime_parameters(func, method):
    params = list(inspect.signature(func).parameters.values())
    if method:
        assert params[0].name == "self"
        params = params[1:]
    empty = inspect.Parameter.empty
    return [
        (p.name, p.kind, None if p.default is empty else (type(p.default), p.default))
        for p in params
    ]


SIGNED = STUB.signed()


@pytest.mark.parametrize("label,node,method", SIGNED, ids=[s[0] for s in SIGNED])
def test_signatures_match_the_stub(ldap_module, label, node, method):
    # Names, order, positional-only markers and default values, read by
    # inspect from the text signature at the head of the doc string.
    func = runtime_object(ldap_module, label)
    assert runtime_parameters(func, method) == stub_parameters(node, method)


@pytest.mark.parametrize("label,node,method", SIGNED, ids=[s[0] for s in SIGNED])
def test_signature_head_is_not_in_the_doc_string(ldap_module, label, node, method):
    func = runtime_object(ldap_module, label)
    name = label.rsplit(".", 1)[-1]
    assert func.__text_signature__.startswith("(")
    if name in ("__iter__", "__next__"):
        return  # the host's own slot wrappers
    # __doc__ is the doc string after the head, which the host strips off.
    doc = func.__doc__
    assert doc and "\n--\n\n" not in doc and "$self" not in doc


def test_shared_doc_strings_get_a_head_each(ldap_module):
    # add and add_s share one doc string; each is known by its own name.
    LDAP = ldap_module.LDAP
    assert LDAP.add.__doc__ == LDAP.add_s.__doc__
    assert str(inspect.signature(LDAP.add_s)) == "(self, dn, modlist, /)"
    assert str(inspect.signature(ldap_module.explode_dn)) == "(dn, notypes=0, /)"
    assert str(inspect.signature(LDAP.add_ext)) == (
        "(self, /, dn, modlist, serverctrls=None, clientctrls=None)"
    )


# --- mypy ----------------------------------------------------------------------

PRELUDE = 'import _ldap\nconn = _ldap.open("localhost")\n'

# (what it shows, code line, mypy's error codes for it)
MISUSE = [
    ("values are bytes", 'conn.search_s("o=x", 0, "(cn=*)")[0][1]["cn"][0] + "!"', {"operator"}),
    ("DNs are str", 'dn: bytes = conn.search_s("o=x", 0, "(cn=*)")[0][0]', {"assignment"}),
    ("explode_dn gives str", '_ldap.explode_dn(b"cn=a")[0] + b"x"', {"operator"}),
    ("positional only", 'conn.search_s(base="o=x", scope=0, filter="(cn=*)")', {"call-arg"}),
    ("read-only attribute", "conn.errno = 0", {"misc"}),
    (
        "iterated DNs are str",
        'dn: bytes = next(conn.search_iter("o=x", 0, "(cn=*)"))[0]',
        {"assignment"},
    ),
    ("integer attribute", 'conn.timelimit = "5"', {"assignment"}),
    ("text argument", "_ldap.open(389)", {"arg-type"}),
    ("modify takes (op, type, values)", 'conn.modify_s("cn=a", [("cn", b"x")])', {"list-item"}),
    ("add takes (type, values)", 'conn.add_s("cn=a", [(0, "cn", b"x")])', {"list-item"}),
    ("result data may be None", "len(conn.result(1)[1])", {"arg-type"}),
    (
        "TLS text options read str or None",
        "s: str = conn.get_tls_option(_ldap.OPT_X_TLS_CACERTFILE)",
        {"assignment"},
    ),
    (
        "rebind function answers three items",
        'conn.set_rebind_proc(lambda c: ("cn=a", "pw"))',
        {"arg-type", "return-value"},
    ),
    (
        "ldap_client's error classes are known by name",
        "import ldap_client; e: int = ldap_client.ProxiedAuthorizationDenied",
        {"assignment"},
    ),
    (
        "AsyncConnection.connect's keywords",
        'import ldap_client; c = ldap_client.AsyncConnection.connect("ldap://x", timout=5)',
        {"call-arg"},
    ),
    (
        "AsyncConnection.connect's types",
        'import ldap_client; c = ldap_client.AsyncConnection.connect("ldap://x", verify="no")',
        {"arg-type"},
    ),
]


def run_mypy(*paths):
    try:
        import mypy  # noqa: F401
    except ImportError:
        if sys.version_info < (3, 10):
            pytest.skip("mypy (of requirements-test.txt) runs on Python 3.10 or newer")
        pytest.fail("mypy is not installed: pip install -r requirements-test.txt", pytrace=False)
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            os.path.join(ROOT, "pyproject.toml"),
            "--no-error-summary",
            "--show-error-codes",
            *paths,
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=240,
    )


def test_mypy_accepts_typed_usage():
    proc = run_mypy(TYPED_USAGE)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.fixture(scope="module")
def misuse_report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("misuse")
    paths = []
    for i, (_, line, _) in enumerate(MISUSE):
        path = folder / ("misuse_%d.py" % i)
        path.write_text(PRELUDE + line + "\n")
        paths.append(str(path))
    proc = run_mypy(*paths)
    # By file name: mypy may report a file that its cache knows under the
    # folder of an earlier run.
    codes = {os.path.basename(path): set() for path in paths}
    for match in re.finditer(r"^(\S+?):\d+: error: .*\[([a-z-]+)\]$", proc.stdout, re.M):
        codes.setdefault(os.path.basename(match.group(1)), set()).add(match.group(2))
    return [os.path.basename(p) for p in paths], codes, proc.stdout + proc.stderr


@pytest.mark.parametrize("index", range(len(MISUSE)), ids=[m[0] for m in MISUSE])
def test_mypy_refuses_misuse(misuse_report, index):
    paths, codes, output = misuse_report
    assert codes[paths[index]] == MISUSE[index][2], output


def test_type_checkers_see_every_error_class_of_ldap_client():
    # errors.py names its classes for type checkers in a list of its own.
    import ast

    from ldap_client import errors

    with open(errors.__file__, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    (guard,) = [
        node
        for node in tree.body
        if isinstance(node, ast.If)
        and ast.unparse(node.test) == "TYPE_CHECKING"
        and any(isinstance(n, ast.ClassDef) for n in node.body)
    ]
    classes = [n.name for n in guard.body if isinstance(n, ast.ClassDef)]
    (listed,) = [n for n in guard.body if isinstance(n, ast.AugAssign)]
    names = [elt.value for elt in listed.value.elts]
    table = [row[2] for row in errors._TABLE]
    assert classes == table and names == table


# --- the typed usage file, run ------------------------------------------------------


def test_typed_usage_runs_as_typed(ldap_module, slapd, subtree):
    usage = importlib.import_module("typed_usage")
    conn = usage.connect(slapd.host, slapd.port, slapd.root_dn, slapd.root_pw)
    try:
        dn = "cn=Ann Lee," + subtree
        usage.add_person(conn, dn, "Lee", ["ann@example.com"])
        assert usage.mails_below(conn, subtree) == {dn: ["ann@example.com"]}
        usage.set_mails(conn, dn, ["a@example.com", "b@example.com"])
        [(_, attrs)] = slapd.ldapsearch(dn, "base", attrs=["mail"])
        assert sorted(attrs["mail"]) == [b"a@example.com", b"b@example.com"]
        assert usage.has_value(conn, dn, "sn", b"Lee")
        assert not usage.has_value(conn, dn, "sn", b"Ng")

        entries = list(usage.entries_one_by_one(conn, subtree))
        assert sorted(d for d, _ in entries) == sorted([dn, subtree])
        for d, attrs in entries:
            assert isinstance(d, str)
            for attr, values in attrs.items():
                assert isinstance(attr, str)
                assert values and all(isinstance(v, bytes) for v in values)

        assert usage.refusal(conn, subtree) == "Operation not allowed on non-leaf"
        assert re.fullmatch(
            r"timelimit=0 sizelimit=0 errno=66 \(.*\) valid=1", usage.describe(conn)
        )
        assert usage.people_in(slapd.host, slapd.port, slapd.root_dn, slapd.root_pw, subtree) == [
            dn
        ]
        assert usage.is_connection(conn) and not usage.is_connection(object())
        usage.drop_mails(conn, dn)
        assert usage.mails_below(conn, subtree) == {}
        conn.delete_s(dn)
        assert not usage.exists(conn, dn)
        assert not slapd.exists(dn)
    finally:
        conn.unbind_s()


# Each package as a user's program sees it once installed: typed, with no
# mypy settings. A wrong use of each must be reported, so none is Any.
INSTALLED_USE = [
    "import _ldap, ldap_asyncio, ldap_client, ldap_testserver",
    "a: int = _ldap.explode_dn('cn=a')",
    "b: int = ldap_asyncio.AsyncConnection",
    "c: int = ldap_client.__all__",
    "d: int = ldap_testserver.LdapServer",
]


def test_installed_packages_are_typed_without_settings(tmp_path):
    build = os.environ.get("LDAP_TEST_BUILD_DIR")
    if not build or not os.path.exists(os.path.join(build, "cmake_install.cmake")):
        pytest.skip("LDAP_TEST_BUILD_DIR names no CMake build to install from")
    run_mypy()  # skips or fails where mypy is missing
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    subprocess.run(
        ["cmake", "--install", build, "--prefix", site],
        check=True,
        capture_output=True,
        timeout=120,
    )
    program = tmp_path / "program.py"
    program.write_text("\n".join(INSTALLED_USE) + "\n")
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--config-file",
            "",
            "--python-executable",
            python,
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(program),
        ],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=240,
    )
    lines = sorted(int(n) for n in re.findall(r"^\S+?:(\d+): error:", proc.stdout, re.M))
    assert lines == list(range(2, len(INSTALLED_USE) + 1)), proc.stdout + proc.stderr
