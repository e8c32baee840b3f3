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
        # A referral back to the same server: following it asks the function.
        server.load_ldif(
            "dn: ou=ref,%s\nobjectClass: referral\nobjectClass: extensibleObject\n"
            "ou: ref\nref: ldap://127.0.0.1:%d/%s\n" % (server.suffix, server.port, server.suffix),
            manage_dsait=True,
        )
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
