"""The module and the interpreter's own life: threads still inside a call
when the interpreter exits, memory exhaustion, subinterpreters.

Each case runs in a child interpreter of its own, so that what it does to
the process (its exit, its limits) stays there."""

import os
import subprocess
import sys
import textwrap

import pytest

import conftest

HANG_GUARD = 120  # seconds; only a hang gets near it


def run_child(ldap_module, code, *args):
    """Runs code in a fresh interpreter that imports the module under test;
    answers (returncode, stdout, stderr)."""
    env = dict(os.environ, **conftest.SANITIZER_ENV)
    if "ASAN_OPTIONS" in env:
        # A thread ended at exit leaves its objects behind on purpose.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(ldap_module.__file__), env.get("PYTHONPATH", "")]
    )
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        env=env,
        capture_output=True,
        timeout=HANG_GUARD,
    )
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


# --- a daemon thread inside a call when the main thread exits -------------

# Each case leaves a daemon thread blocked in the module (the server is
# paused, or the rebind function sleeps) and lets the main thread exit. The
# interpreter then ends that thread as it next takes the interpreter lock.
EXIT_CHILD = """
    import sys, threading, time
    import _ldap

    host, port, case = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    suffix = sys.argv[4]
    l = _ldap.open(host, port)

    def blocked():
        if case == "search_s":
            l.search_s(suffix, 0, "(objectClass=*)")
        elif case == "result":
            l.result(l.search(suffix, 0, "(objectClass=*)"))
        elif case == "simple_bind_s":
            l.simple_bind_s("", "")
        elif case == "busy":
            # Another thread holds the connection; this one waits for it.
            other = threading.Thread(target=l.search_s, args=(suffix, 0, "(objectClass=*)"),
                                     daemon=True)
            other.start()
            time.sleep(0.5)
            l.search_s(suffix, 0, "(objectClass=*)")
        elif case == "rebind":
            def slow_rebind(conn):
                while True:  # takes the interpreter lock back now and then
                    time.sleep(0.05)
            l.set_rebind_proc(slow_rebind)
            l.search_s("ou=ref," + suffix, 0, "(objectClass=*)")

    threading.Thread(target=blocked, daemon=True).start()
    time.sleep(1.5)
    print("main thread exits", flush=True)
"""


@pytest.mark.parametrize("case", ["search_s", "result", "simple_bind_s", "busy", "rebind"])
def test_interpreter_exit_with_a_thread_inside_a_call(ldap_module, make_slapd, case):
    server = make_slapd()
    if case == "rebind":
        add_self_referral(server)  # following it asks the rebind function
    else:
        server.pause()
    try:
        rc, out, err = run_child(
            ldap_module, EXIT_CHILD, server.host, server.port, case, server.suffix
        )
    finally:
        if case != "rebind":
            server.resume()
    assert "main thread exits" in out, err[-3000:]
    assert "terminate called" not in err
    assert rc == 0, err[-3000:]


# --- memory exhaustion -------------------------------------------------------

no_address_limit_under_asan = pytest.mark.skipif(
    bool(conftest.SANITIZER_ENV), reason="the sanitizers' shadow memory needs the address space"
)

# The child limits its address space to what it has mapped plus a margin,
# then makes the call; the limit is lifted again before it reports.
MEMORY_CHILD = """
    import resource, sys
    import _ldap

    case, host, port, base = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

    def limit(margin):
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + margin, resource.RLIM_INFINITY))

    def unlimit():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    if case == "tls_options":
        options = [(0x6006, 2)] * 30_000_000  # many settings, each small
        limit(64 << 20)
        try:
            _ldap.initialize("ldap://%s:%d" % (host, port), options)
        except MemoryError:
            unlimit()
            print("MemoryError")
    else:
        l = _ldap.open(host, port)
        limit(2 << 20)  # far less than the entry's 8 MB
        try:
            l.search_s(base, 0, "(objectClass=*)")
        except MemoryError:
            unlimit()
            print("MemoryError")
        except _ldap.LDAPError as exc:
            unlimit()
            print(type(exc).__name__)
        print("valid", l.valid)
"""


@no_address_limit_under_asan
def test_too_many_tls_options_raise_memory_error(ldap_module, slapd):
    rc, out, err = run_child(
        ldap_module, MEMORY_CHILD, "tls_options", slapd.host, slapd.port, slapd.suffix
    )
    assert "terminate called" not in err
    assert (rc, out.split()) == (0, ["MemoryError"]), err[-3000:]


@no_address_limit_under_asan
def test_response_without_memory_to_read_it_raises_memory_error(ldap_module, make_slapd):
    server = make_slapd()
    big = "x" * (8 << 20)
    server.load_ldif(
        "dn: cn=big,%s\nobjectClass: person\ncn: big\nsn: big\ndescription: %s\n"
        % (server.suffix, big)
    )
    rc, out, err = run_child(
        ldap_module, MEMORY_CHILD, "response", server.host, server.port, "cn=big," + server.suffix
    )
    # libldap drops a connection it could not read from: the call says why,
    # and the object stays valid (unbind still works) as after a server's close.
    assert (rc, out.split()) == (0, ["MemoryError", "valid", "1"]), err[-3000:]


# --- subinterpreters ---------------------------------------------------------

try:
    import _testcapi
except ImportError:  # an interpreter built without its test modules
    _testcapi = None
needs_subinterpreters = pytest.mark.skipif(
    _testcapi is None or not hasattr(_testcapi, "run_in_subinterp"),
    reason="no _testcapi.run_in_subinterp",
)

# The rebind function of a subinterpreter holds objects of that interpreter
# only (an instance of a class of its own); the subinterpreter is gone when
# the main interpreter installs its own function. The main interpreter's own
# installation, made before, is its own and stays in force.
SUBINTERPRETER_CHILD = """
    import sys
    import _testcapi

    host, port, suffix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    import _ldap

    asked = []
    def main_rebind(conn):
        asked.append(conn)
        return ("", "", 0x80)
    first = _ldap.open(host, port)
    first.set_rebind_proc(main_rebind)

    sub = '''
    import _ldap
    class Credentials:
        who = ""
    def make(creds):
        def rebind(conn, *, extra={"kept": [1, 2]}):
            return (creds.who, "", 0x80)
        return rebind
    l = _ldap.open(%r, %d)
    l.set_rebind_proc(make(Credentials()))
    assert issubclass(_ldap.NO_SUCH_OBJECT, _ldap.LDAPError)
    try:
        l.search_s("cn=missing,dc=nowhere", 0, "(objectClass=*)")
    except _ldap.NO_SUCH_OBJECT:
        pass
    ''' % (host, port)
    for _ in range(3):
        assert _testcapi.run_in_subinterp(sub) == 0
    import gc
    gc.collect()
    first.search_s("ou=ref," + suffix, 0, "(objectClass=*)")  # a referral
    print("main installation", "kept" if asked == [first] else asked)
    l = _ldap.open(host, port)
    l.set_rebind_proc(lambda conn: ("", "", 0x80))
    l.set_rebind_proc(None)
    try:
        l.search_s("cn=missing,dc=nowhere", 0, "(objectClass=*)")
    except _ldap.NO_SUCH_OBJECT:
        print("main interpreter fine")
"""


def add_self_referral(server):
    """ou=ref under the suffix: a referral back to the suffix on server."""
    server.load_ldif(
        "dn: ou=ref,%s\nobjectClass: referral\nobjectClass: extensibleObject\n"
        "ou: ref\nref: ldap://127.0.0.1:%d/%s\n" % (server.suffix, server.port, server.suffix),
        manage_dsait=True,
    )


@needs_subinterpreters
def test_subinterpreters_have_installations_of_their_own(ldap_module, make_slapd):
    server = make_slapd()
    add_self_referral(server)
    rc, out, err = run_child(
        ldap_module, SUBINTERPRETER_CHILD, server.host, server.port, server.suffix
    )
    assert rc == 0, err[-3000:]
    assert out.split("\n")[:2] == ["main installation kept", "main interpreter fine"], out


# Each interpreter that imports the module gets classes and a type of its
# own; what a subinterpreter raises is its own class, named as in the main one.
OWN_CLASSES_CHILD = """
    import sys
    import _testcapi
    import _ldap

    host, port = sys.argv[1], int(sys.argv[2])
    sub = '''
    import _ldap
    assert id(_ldap.LDAPError) != %d and id(_ldap.NO_SUCH_OBJECT) != %d
    assert _ldap.error is _ldap.LDAPError
    assert issubclass(_ldap.NO_SUCH_OBJECT, _ldap.LDAPError)
    assert (_ldap.NO_SUCH_OBJECT.__module__, _ldap.NO_SUCH_OBJECT.__qualname__) == (
        "ldap", "NO_SUCH_OBJECT")
    l = _ldap.open(%r, %d)
    assert type(l).__module__ == "_ldap" and type(l).__qualname__ == "LDAP"
    try:
        l.search_s("cn=missing,dc=nowhere", 0, "(objectClass=*)")
    except _ldap.NO_SUCH_OBJECT as exc:
        assert type(exc) is _ldap.NO_SUCH_OBJECT
    '''
    code = sub % (id(_ldap.LDAPError), id(_ldap.NO_SUCH_OBJECT), host, port)
    print("legacy", _testcapi.run_in_subinterp(code))
    try:
        run = _testcapi.run_in_subinterp_with_config
        isolated = dict(use_main_obmalloc=False, allow_fork=False, allow_exec=False,
                        allow_threads=True, allow_daemon_threads=False,
                        check_multi_interp_extensions=True)
        # With the main interpreter's lock and with a lock of its own.
        print("isolated", run(code, gil=1, **isolated))
        print("own lock", run(code, gil=2, **isolated))
    except (AttributeError, TypeError):  # no such configuration on this host
        pass
    try:
        _ldap.open(host, port).search_s("cn=missing,dc=nowhere", 0, "(objectClass=*)")
    except _ldap.NO_SUCH_OBJECT:
        print("main interpreter fine")
"""


@needs_subinterpreters
def test_each_interpreter_has_classes_of_its_own(ldap_module, slapd):
    rc, out, err = run_child(ldap_module, OWN_CLASSES_CHILD, slapd.host, slapd.port)
    lines = out.split("\n")
    assert rc == 0 and "main interpreter fine" in lines, err[-3000:]
    assert "legacy 0" in lines, err[-3000:]
    if any(line.startswith("isolated") for line in lines):
        assert "isolated 0" in lines and "own lock 0" in lines, out


# --- what each import keeps to itself --------------------------------------

# Runs code in a subinterpreter of its own: "legacy" shares the main
# interpreter's lock and allocator (run_in_subinterp, on every CPython);
# "own lock" has a lock and an allocator of its own (3.12 and newer), so that
# an object of it read after its end is freed memory. Answers None, or what
# went wrong in there.
RUNNER = """
    import sys

    def run_in(kind, code):
        if kind == "legacy":
            import _testcapi
            return None if _testcapi.run_in_subinterp(code) == 0 else "failed"
        try:
            import _interpreters as interpreters  # 3.13
        except ImportError:
            import _xxsubinterpreters as interpreters  # 3.12
        if hasattr(interpreters, "exec"):
            interp = interpreters.create("isolated")
        else:
            interp = interpreters.create(isolated=True)
        try:
            if hasattr(interpreters, "exec"):
                failure = interpreters.exec(interp, code)
                return failure and failure.formatted
            try:
                interpreters.run_string(interp, code)
            except interpreters.RunFailedError as exc:
                return str(exc)
            return None
        finally:
            interpreters.destroy(interp)
"""

own_lock_interpreters = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="interpreters with a lock of their own: 3.12 and newer"
)

# A subinterpreter's change to its _reverse (the name of RES_SEARCH_RESULT,
# 101) never reaches the main interpreter, during its life or after its end;
# the main interpreter's own change neither reaches the subinterpreter nor is
# lost when the subinterpreter imports the module. The subinterpreter sets a
# rebind function of its own too, and both interpreters convert results at
# the same time (in parallel, with a lock of its own), each pausing its own
# collector: the main interpreter's stays on.
REVERSE_CHILD = (
    RUNNER
    + """
    import gc, threading
    import _ldap

    kind, host, port, suffix = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

    def result_type(l):
        return l.result(l.search(suffix, 0, "(objectClass=*)"))[0]

    sub = '''
    import _ldap
    l = _ldap.open(%r, %d)
    def result_type():
        return l.result(l.search(%r, 0, "(objectClass=*)"))[0]
    before = result_type()
    _ldap._reverse[101] = "".join(["sub", "'s"])
    l.set_rebind_proc(lambda conn: ("", "", 0x80))
    for _ in range(200):
        l.search_s(%r, 2, "(objectClass=*)")
    print("sub", before, result_type(), flush=True)
    ''' % (host, port, suffix, suffix)

    l = _ldap.open(host, port)
    outcome = []
    for main_name in (None, "main's"):
        if main_name:
            _ldap._reverse[101] = main_name
        thread = threading.Thread(target=lambda: outcome.append(run_in(kind, sub)))
        thread.start()
        while thread.is_alive():
            l.search_s(suffix, 2, "(objectClass=*)")
        thread.join()
        gc.collect()
        print("main", result_type(l), outcome.pop(), gc.isenabled(), flush=True)
"""
)


@pytest.mark.parametrize(
    "kind",
    [
        pytest.param("legacy", marks=needs_subinterpreters),
        pytest.param("own lock", marks=own_lock_interpreters),
    ],
)
def test_a_subinterpreters_result_type_names_stay_its_own(ldap_module, slapd, kind):
    rc, out, err = run_child(ldap_module, REVERSE_CHILD, kind, slapd.host, slapd.port, slapd.suffix)
    assert rc == 0, err[-3000:]
    assert out.splitlines() == [
        "sub RES_SEARCH_RESULT sub's",
        "main RES_SEARCH_RESULT None True",
        "sub RES_SEARCH_RESULT sub's",
        "main main's None True",
    ], err[-3000:]


# An interpreter that imports the module again (after a del of
# sys.modules["_ldap"]) has two imports: each one's objects and functions
# raise that import's classes, name result types by its _reverse, and keep
# its own rebind installation.
DOUBLE_IMPORT_CHILD = """
    import pickle, socket, sys
    host, port, suffix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    import _ldap as first
    del sys.modules["_ldap"]
    import _ldap as second
    assert first is not second and first.LDAPError is not second.LDAPError
    first._reverse[101] = "first's"

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]  # nothing listens there once closed

    def raised(call):
        try:
            call()
        except BaseException as exc:
            return exc
        return None

    asked = []
    def rebind_for(name):
        return lambda conn: asked.append(name) or ("", "", 0x80)
    conns = {}
    for name, module in (("first", first), ("second", second)):
        conns[name] = module.open(host, port)
        conns[name].set_rebind_proc(rebind_for(name))
    for name, module in (("first", first), ("second", second)):
        l = conns[name]
        def own(exc, cls):
            return type(exc) is getattr(module, cls)
        missing = raised(lambda: l.search_s("cn=missing," + suffix, 0, "(objectClass=*)"))
        l.search_s("ou=ref," + suffix, 0, "(objectClass=*)")  # a referral: asks the function
        print(name, "rebind", asked)
        asked.clear()
        print(name, "result", l.result(l.search(suffix, 0, "(objectClass=*)"))[0])
        print(name, "types", type(l) is module.LDAP,
              type(l.search_iter(suffix, 0, "(objectClass=*)")) is module.SearchIterator)
        print(name, "raises", own(missing, "NO_SUCH_OBJECT"),
              own(raised(lambda: module.explode_dn("no dn")), "LDAPError"),
              own(raised(lambda: module.decode_paged(b"junk")), "DECODING_ERROR"),
              own(raised(lambda: module.open("127.0.0.1", closed_port)), "SERVER_DOWN"),
              own(module._exception("BUSY", ()), "BUSY"))
        l.unbind_s()
        print(name, "unbound", own(raised(lambda: l.search_s(suffix, 0, "(objectClass=*)")),
                                   "LDAPError"), own(raised(lambda: l.errno), "LDAPError"))
        # pickle loads by name: the import that sys.modules holds now.
        copy = pickle.loads(pickle.dumps(missing))
        print(name, "pickled", type(copy) is second.NO_SUCH_OBJECT, copy.args == missing.args)
"""


def test_a_second_import_leaves_the_firsts_objects_their_own(ldap_module, make_slapd):
    server = make_slapd()
    add_self_referral(server)
    rc, out, err = run_child(
        ldap_module, DOUBLE_IMPORT_CHILD, server.host, server.port, server.suffix
    )
    assert rc == 0, err[-3000:]
    for name, result in (("first", "first's"), ("second", "RES_SEARCH_RESULT")):
        assert [line for line in out.splitlines() if line.startswith(name + " ")] == [
            name + " rebind ['%s']" % name,
            name + " result " + result,
            name + " types True True",
            name + " raises True True True True True",
            name + " unbound True True",
            name + " pickled True True",
        ], out + err[-3000:]
