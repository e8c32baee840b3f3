#!/usr/bin/env python3
"""The project's test bed is the shipped package ldap_testserver; this name
stays for the tests, the benchmark and the demo::

    python3 tests/slapdtest.py [--ldif FILE]... [--ldapi] [--tls] -- CMD ARGS...

is ``python3 -m ldap_testserver`` from the source tree.
"""

import os
import sys

_SOURCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
if _SOURCE not in sys.path:
    # the package of this tree, before any installed one
    sys.path.insert(0, _SOURCE)

from ldap_testserver import server as _server  # noqa: E402
from ldap_testserver.server import *  # noqa: E402,F401,F403
from ldap_testserver.server import __all__  # noqa: E402,F401


def __getattr__(name):
    # free_port, ssha, TOOL_TIMEOUT, ...: whatever the server module has
    return getattr(_server, name)


if __name__ == "__main__":
    from ldap_testserver.__main__ import main

    sys.exit(main(prog="slapdtest.py"))
