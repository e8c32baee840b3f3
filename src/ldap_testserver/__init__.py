"""Throw-away slapd servers for tests: real LDAP, on 127.0.0.1, gone after.

    from ldap_testserver import LdapServer

    with LdapServer(suffix="dc=example,dc=com", ldif="people.ldif") as server:
        ...  # server.uri, server.root_dn, server.root_pw

Each server listens on a free loopback port, keeps every file in a
temporary folder and is stopped by PID at ``stop()``, at the end of the
``with`` block, at interpreter exit and on SIGTERM or SIGHUP. The pytest
plugin (``pytest -p ldap_testserver.plugin``) gives fixtures on top of it.
It needs slapd and the OpenLDAP command-line tools (Debian/Ubuntu:
``apt-get install slapd ldap-utils``), and openssl for TLS.
"""

from ldap_testserver.server import (
    CertificateAuthority,
    LdapServer,
    LdapToolError,
    SearchResult,
    SlapdError,
    SlapdNotFound,
    SlapdServer,
    free_port,
    missing_programs,
    parse_ldif,
    referral_pair,
)

__all__ = [
    "CertificateAuthority",
    "LdapServer",
    "LdapToolError",
    "SearchResult",
    "SlapdError",
    "SlapdNotFound",
    "SlapdServer",
    "free_port",
    "missing_programs",
    "parse_ldif",
    "referral_pair",
]
