"""Run a command against a throw-away slapd::

    python3 -m ldap_testserver [--ldif FILE]... [--ldapi] [--tls] -- CMD ARGS...

starts a server, runs CMD with LDAP_HOST, LDAP_PORT, LDAP_URI, LDAP_BASE,
LDAP_ROOT_DN and LDAP_ROOT_PW set (with --tls also LDAP_LDAPS_URI and
LDAP_TLS_CACERT, with --ldapi LDAP_LDAPI_URI), stops the server and exits
with CMD's exit code. Without CMD it prints the settings and waits for
Ctrl-C.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

from ldap_testserver.server import STOP_TIMEOUT, SlapdError, SlapdServer


def main(argv=None, prog=None):
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Run CMD against a throw-away slapd on 127.0.0.1.",
        usage="%(prog)s [--ldif FILE]... [--ldapi] [--tls] [-- CMD ARGS...]",
    )
    parser.add_argument(
        "--ldif", action="append", default=[], help="LDIF file to add after the base entry"
    )
    parser.add_argument("--ldapi", action="store_true", help="also listen on an ldapi socket")
    parser.add_argument("--tls", action="store_true", help="StartTLS, and ldaps on a second port")
    parser.add_argument(
        "--overlay", action="append", default=[], help="an overlay for the database (memberof, ...)"
    )
    parser.add_argument("--suffix", default="dc=example,dc=com")
    parser.add_argument("--root-dn", default=None, help="default: cn=admin,<suffix>")
    parser.add_argument("cmd", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd

    # SIGINT too: a shell's background job would otherwise ignore it
    got = [signal.SIGINT]

    def on_signal(signum, frame):
        got[0] = signum
        raise KeyboardInterrupt

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    server = SlapdServer(
        suffix=args.suffix,
        root_dn=args.root_dn,
        ldapi=args.ldapi,
        tls=args.tls,
        ldif=args.ldif,
        overlays=args.overlay,
    )
    try:
        server.start()
        env = dict(os.environ, **server.env())
        if not cmd:
            for key, value in sorted(server.env().items()):
                print("export %s=%s" % (key, value))
            print("# slapd pid %d; Ctrl-C to stop" % server.pid, flush=True)
            while server.running:
                time.sleep(0.5)
            return 1
        child = subprocess.Popen(cmd, env=env)
        try:
            rc = child.wait()
        except KeyboardInterrupt:
            child.send_signal(got[0])
            try:
                child.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
            return 128 + got[0]
        return 128 - rc if rc < 0 else rc
    except KeyboardInterrupt:
        return 128 + got[0]
    except (SlapdError, OSError) as exc:
        print("%s: %s" % (parser.prog, exc), file=sys.stderr)
        return 1
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main(prog="python3 -m ldap_testserver"))
