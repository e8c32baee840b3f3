"""Calls one _ldap function or method with generated arguments.

    python3 fuzz_worker.py TARGET EXAMPLES

Run by test_fuzz.py in a child process, so that a crash fails one target
instead of the test run. Only Python exceptions may come out of a call; the
child exits 0 when every example ran. LDAP_HOST and LDAP_PORT name a server
(the connection is anonymous, so nothing can be written).
"""

import os
import signal
import sys

from api_names import (  # noqa: F401 - test_fuzz reads them here
    CODEC_FUNCTIONS,
    DN_FUNCTIONS,
    FUNCTIONS,
    METHODS,
    PYTHON_METHODS,
    V3_METHODS,
)
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _ldap


class Watchdog(Exception):
    """A call that waits as asked (no limit) is cut after a while."""


class Raising:
    """An object whose every protocol method raises."""

    def __len__(self):
        raise RuntimeError("len")

    def __getitem__(self, i):
        raise RuntimeError("getitem")

    def __index__(self):
        raise RuntimeError("index")

    def __int__(self):
        raise RuntimeError("int")

    def __float__(self):
        raise RuntimeError("float")

    def __str__(self):
        raise RuntimeError("str")

    def __iter__(self):
        raise RuntimeError("iter")


class LyingLength(list):
    """Claims more items than it has."""

    def __len__(self):
        return 10**6


class Shrinking(list):
    """Drops an item each time one is read."""

    def __getitem__(self, i):
        item = list.__getitem__(self, i)
        if len(self) > 1:
            self.pop()
        return item


class Growing(list):
    """Adds an item each time one is read."""

    def __getitem__(self, i):
        item = list.__getitem__(self, i)
        self.append(item)
        return item


def odd_objects():
    return st.sampled_from(
        [
            Raising(),
            LyingLength(["a"]),
            object(),
            {1: 2},
            set(),
            frozenset("ab"),
            bytearray(b"x"),
            memoryview(b"x"),
            1j,
            Ellipsis,
            type,
            len,
        ]
    )


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([0, 1, -1, 2**31 - 1, 2**31, -(2**31) - 1, 2**63, 2**64]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(),
    st.binary(),
    st.text(alphabet=st.characters(blacklist_categories=())),  # surrogates too
    st.sampled_from(
        [
            "",
            "\0",
            "a\0b",
            "\udcff",
            "x" * 100000,
            b"\0" * 10,
            "cn=a,dc=example,dc=com",
            "(objectClass=*)",
            "cn=a+sn=b\\,c,dc=#0402",
            [[("cn", b"\xff", 2)], [("dc", "x")]],
            "ldap:///",
            "ldap://127.0.0.1:1/??sub",
            "<URL:ldap:///o=x>",
        ]
    ),
    odd_objects(),
)


def containers(inner):
    return st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner, inner),
        st.tuples(inner, inner, inner),
        st.lists(inner, max_size=3).map(Shrinking),
        st.lists(inner, max_size=3).map(Growing),
        st.dictionaries(st.text(max_size=3), inner, max_size=2),
    )


values = st.recursive(scalars, containers, max_leaves=12)


def deeply_nested(depth=2000):
    obj = []
    for _ in range(depth):
        obj = [obj]
    return obj


arguments = st.lists(st.one_of(values, st.just(deeply_nested())), max_size=7)


def on_alarm(signum, frame):
    raise Watchdog()


class Connection:
    def __init__(self):
        self.l = None

    def get(self):
        if self.l is None or not self.l.valid:
            self.l = _ldap.open(os.environ["LDAP_HOST"], int(os.environ["LDAP_PORT"]))
        return self.l


def main(target, examples):
    signal.signal(signal.SIGALRM, on_alarm)
    conn = Connection()

    @settings(
        max_examples=examples, deadline=None, database=None, suppress_health_check=list(HealthCheck)
    )
    @given(args=arguments)
    def call(args):
        if target in FUNCTIONS or target in CODEC_FUNCTIONS or target in DN_FUNCTIONS:
            if target == "open":  # connect only to loopback ports
                args = ["127.0.0.1"] + list(args[1:2])
            fn = getattr(_ldap, target)
        else:
            fn = getattr(conn.get(), target)
        # The watchdog may go off after the call, until the timer is
        # stopped (a call of about a second on a slow machine): the
        # Watchdog it raises there is caught too.
        try:
            signal.setitimer(signal.ITIMER_REAL, 1.0)
            try:
                answer = fn(*args)
                if isinstance(answer, _ldap.SearchIterator):
                    for _ in zip(range(3), answer):  # a few steps, then dropped
                        pass
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except (Watchdog, Exception):
            pass

    call()
    print("%s: %d examples" % (target, examples))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
