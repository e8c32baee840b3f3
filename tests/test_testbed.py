"""Checks of the slapd test bed itself, with the OpenLDAP tools only."""

import os
import socket
import subprocess
import sys
import time

import pytest

import slapdtest


def test_base_loaded(slapd):
    people = slapd.ldapsearch(
        "ou=people," + slapd.suffix, scope="one", filter="(objectClass=inetOrgPerson)"
    )
    uids = sorted(attrs["uid"][0] for _, attrs in people)
    assert uids == [b"alice", b"bob", b"carol", b"dave", b"jose"]
    assert slapd.host == "127.0.0.1"
    assert slapd.uri == "ldap://127.0.0.1:%d/" % slapd.port


def test_base64_and_binary_values(slapd):
    [(dn, attrs)] = slapd.ldapsearch(slapd.suffix, filter="(uid=jose)", attrs=["cn", "jpegPhoto"])
    assert dn == "uid=jose,ou=people," + slapd.suffix
    assert attrs["cn"] == ["José Núñez".encode()]
    assert attrs["jpegPhoto"][0].startswith(b"\xff\xd8")


def test_anonymous_read_first_server(slapd):
    res = slapd.ldapsearch(slapd.suffix, scope="base", bind=False)
    assert res[0][0] == slapd.suffix


def test_second_server_refuses_anonymous(slapd2):
    assert slapd2.port != 0
    with pytest.raises(slapdtest.LdapToolError) as info:
        slapd2.ldapsearch(slapd2.suffix, bind=False)
    assert info.value.returncode == 50  # insufficientAccessRights
    # users and root still read; the root DSE stays public
    user = ("uid=alice,ou=people," + slapd2.suffix, "alice-secret")
    assert slapd2.ldapsearch(slapd2.suffix, filter="(uid=bob)", bind=user)
    assert slapd2.ldapsearch("", scope="base", bind=False)


def test_root_password_not_in_config(slapd):
    with open(slapd.conf_path) as f:
        conf = f.read()
    assert slapd.root_pw not in conf
    assert "{SSHA}" in conf
    assert os.stat(slapd.pw_file).st_mode & 0o077 == 0


def test_subtree_and_unique_dn(slapd, subtree, unique_dn):
    dn = unique_dn()
    assert dn.endswith("," + subtree)
    assert unique_dn() != dn
    slapd.load_ldif("dn: %s\nobjectClass: person\ncn: %s\nsn: x\n" % (dn, dn.split(",")[0][3:]))
    slapd.ldapmodify("dn: %s\nchangetype: modify\nreplace: sn\nsn: y\n" % dn)
    [(_, attrs)] = slapd.ldapsearch(dn, scope="base")
    assert attrs["sn"] == [b"y"]
    assert slapd.exists(dn)
    assert not slapd.exists("cn=nobody," + subtree)


def test_referral_entry(slapd, subtree):
    ref = "ldap://127.0.0.1:1/ou=elsewhere,dc=example,dc=com"
    slapd.load_ldif(
        "dn: ou=ref,%s\nobjectClass: referral\n"
        "objectClass: extensibleObject\nou: ref\nref: %s\n" % (subtree, ref)
    )
    res = slapd.ldapsearch(subtree)
    assert [dn for dn, _ in res] == [subtree]
    assert res.references and res.references[0].startswith(ref)
    with pytest.raises(slapdtest.LdapToolError) as info:
        slapd.ldapsearch("ou=ref," + subtree, scope="base")
    assert info.value.returncode == 10  # referral
    assert slapd.exists("ou=ref," + subtree)  # manageDSAit sees the entry


def test_big_search_unlimited(slapd, subtree):
    ldif = "".join(
        "dn: cn=p%d,%s\nobjectClass: person\ncn: p%d\nsn: s\n\n" % (i, subtree, i)
        for i in range(600)
    )
    slapd.load_ldif(ldif)
    res = slapd.ldapsearch(subtree, scope="one", attrs=["1.1"], bind=False)
    assert len(res) == 600


def _answers(uri, timeout):
    proc = subprocess.run(
        [
            "ldapsearch",
            "-x",
            "-LLL",
            "-H",
            uri,
            "-b",
            "",
            "-s",
            "base",
            "-o",
            "nettimeout=1",
            "1.1",
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        timeout=timeout,
    )
    return proc.returncode == 0


def test_pause_kill_restart(make_slapd):
    srv = make_slapd(ldapi=True)
    port, pid = srv.port, srv.pid
    srv.load_ldif("dn: cn=keep,%s\nobjectClass: person\ncn: keep\nsn: k\n" % srv.suffix)

    srv.pause()
    with pytest.raises(subprocess.TimeoutExpired):
        _answers(srv.uri, timeout=1.5)  # accepted by the kernel, unanswered
    srv.resume()
    assert _answers(srv.uri, timeout=60)

    srv.kill()
    assert not srv.running and srv.pid is None
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((srv.host, port), timeout=2).close()

    srv.restart()
    assert srv.port == port and srv.pid != pid
    assert srv.exists("cn=keep," + srv.suffix)  # data survived SIGKILL

    proc = subprocess.run(
        ["ldapwhoami", "-H", srv.ldapi_uri, "-Y", "EXTERNAL", "-Q"], capture_output=True, timeout=60
    )
    assert proc.stdout.decode().strip() == "dn:" + srv.root_dn.lower()

    pid, tmpdir = srv.pid, srv.tmpdir
    srv.stop()
    assert not os.path.exists(tmpdir)
    time.sleep(0.1)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_stop_while_paused(make_slapd):
    srv = make_slapd(load_base=False)
    pid = srv.pid
    srv.pause()
    srv.stop()
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_start_failure_reports_log():
    srv = slapdtest.SlapdServer(extra_config="no-such-directive yes")
    with pytest.raises(slapdtest.SlapdError, match="no-such-directive"):
        srv.start()
    assert srv.tmpdir is None and not srv.running


def test_script_mode(tmp_path):
    out = tmp_path / "out"
    script = os.path.join(os.path.dirname(__file__), "slapdtest.py")
    cmd = (
        'ldapsearch -x -LLL -H "$LDAP_URI" -D "$LDAP_ROOT_DN" '
        '-w "$LDAP_ROOT_PW" -b "$LDAP_BASE" \'(uid=alice)\' mail > %s;'
        ' test "$LDAP_HOST" = 127.0.0.1 || exit 9; exit 7' % out
    )
    proc = subprocess.run(
        [
            sys.executable,
            script,
            "--ldif",
            os.path.join(os.path.dirname(__file__), "data", "base.ldif"),
            "--",
            "sh",
            "-c",
            cmd,
        ],
        timeout=60,
    )
    assert proc.returncode == 7
    assert "mail: alice@example.com" in out.read_text()
