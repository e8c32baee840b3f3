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


# ldapsearch's LDIF for one entry, ou=referred (whose comment line starts
# like a reference's), and a search reference: as -LLL printed it before
# 2.6.14, and as -L prints it (2.6.14 prints no reference under -LL/-LLL).
REF_URL = "ldap://127.0.0.1:1/ou=referred,dc=x??base"
LDAPSEARCH_OUTPUTS = {
    "-LLL before 2.6.14": "dn: ou=referred,dc=x\nou: referred\n\n# ref%s\n\n" % REF_URL,
    "-L": (
        "version: 1\n\n#\n# LDAPv3\n# base <dc=x> with scope subtree\n"
        "# filter: (objectclass=*)\n# requesting: ALL\n#\n\n"
        "# referred, x\ndn: ou=referred,dc=x\nou: referred\n\n"
        "# search reference\n# ref%s\n\n"
        "# search result\n\n# numResponses: 3\n# numEntries: 1\n# numReferences: 1\n" % REF_URL
    ),
}


@pytest.mark.parametrize("output", list(LDAPSEARCH_OUTPUTS), ids=list(LDAPSEARCH_OUTPUTS))
def test_parse_ldif_tells_references_from_entry_comments(output):
    res = slapdtest.parse_ldif(LDAPSEARCH_OUTPUTS[output])
    assert list(res) == [("ou=referred,dc=x", {"ou": [b"referred"]})]
    assert res.references == [REF_URL]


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


def _thread_states(pid):
    states = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task), "rb") as f:
                states.append(f.read().rpartition(b")")[2].split()[0])
        except OSError:
            pass  # the thread has ended
    return states


@pytest.mark.parametrize("proc_readable", [True, False], ids=["with /proc", "without /proc"])
def test_pause_returns_once_every_thread_has_stopped(make_slapd, monkeypatch, proc_readable):
    # SIGSTOP stops a process's threads some time after kill() returns; a
    # chroot without /proc (or with another PID namespace's) cannot tell.
    if not proc_readable:
        monkeypatch.setattr(slapdtest._server, "PROC", "/nonexistent/proc")
    srv = make_slapd(load_base=False)
    for _ in range(40):
        srv.pause()
        states = _thread_states(srv.pid)
        srv.resume()
        assert states and set(states) <= {b"T"}
    srv.pause()
    srv.pause()  # a second pause is no new stop, and returns
    assert set(_thread_states(srv.pid)) <= {b"T"}
    srv.resume()
    assert _answers(srv.uri, timeout=60)


def test_servers_are_stopped_and_removed_after_a_with_block():
    with slapdtest.SlapdServer() as srv:
        pid, tmpdir = srv.pid, srv.tmpdir
        assert srv.exists(srv.suffix)
    assert not os.path.exists(tmpdir)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_each_server_has_a_password_of_its_own():
    first, second = slapdtest.SlapdServer(), slapdtest.SlapdServer()
    assert first.root_pw != second.root_pw and len(first.root_pw) >= 16
    assert slapdtest.SlapdServer(root_pw="chosen").root_pw == "chosen"


PERSON = "dn: uid=ann,{suffix}\nobjectClass: inetOrgPerson\nuid: ann\ncn: Ann\nsn: Lee\n"


@pytest.mark.parametrize("as_file", [False, True], ids=["text", "file"])
def test_ldif_is_loaded_under_the_suffix_and_its_admin(tmp_path, as_file):
    ldif = PERSON.format(suffix="o=Shop")
    if as_file:
        path = tmp_path / "people.ldif"
        path.write_text("version: 1\n\n" + ldif)
        ldif = str(path)
    with slapdtest.SlapdServer(suffix="o=Shop", ldif=[ldif]) as srv:
        assert srv.root_dn == "cn=admin,o=Shop"
        [(dn, attrs)] = srv.ldapsearch("o=Shop", filter="(uid=ann)", bind=True)
        assert dn == "uid=ann,o=Shop" and attrs["sn"] == [b"Lee"]


def test_overlays_are_loaded_and_configured():
    overlays = [("memberof", "memberof-refint true")]
    with slapdtest.SlapdServer(overlays=overlays) as srv:
        srv.load_ldif(
            PERSON.format(suffix=srv.suffix)
            + "\ndn: cn=staff,%s\nobjectClass: groupOfNames\ncn: staff\nmember: uid=ann,%s\n"
            % (srv.suffix, srv.suffix)
        )
        [(_, attrs)] = srv.ldapsearch(srv.suffix, filter="(uid=ann)", attrs=["memberOf"])
        assert attrs["memberOf"] == [("cn=staff," + srv.suffix).encode()]


def test_referral_pair_refers_from_the_first_to_the_second():
    first, second = slapdtest.referral_pair()
    try:
        dn = "ou=referred," + first.suffix
        with pytest.raises(slapdtest.LdapToolError) as info:
            first.ldapsearch(dn, scope="base")
        assert info.value.returncode == 10  # a referral
        [(_, attrs)] = first.ldapsearch(dn, scope="base", attrs=["ref"], manage_dsait=True)
        assert attrs["ref"] == [("%sou=referred,%s" % (second.uri, second.suffix)).encode()]
        assert [found for found, _ in second.ldapsearch(dn, scope="base")] == [dn]
    finally:
        first.stop()
        second.stop()


ANN = "uid=ann,dc=example,dc=com"
CHANGES = {
    "an entry added": lambda srv: srv.load_ldif(
        "dn: cn=new,dc=example,dc=com\nobjectClass: person\ncn: new\nsn: New\n"
    ),
    "a value replaced": lambda srv: srv.ldapmodify(
        "dn: %s\nchangetype: modify\nreplace: sn\nsn: Changed\n" % ANN
    ),
    "an entry deleted": lambda srv: srv.ldapdelete(ANN),
    "the server paused": lambda srv: srv.pause(),
    "the server killed": lambda srv: srv.kill(),
}


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_reset_puts_the_loaded_data_back(make_slapd, change):
    srv = make_slapd(load_base=False, ldif=PERSON.format(suffix="dc=example,dc=com"))
    srv.snapshot()
    assert srv.reset() is False  # nothing written: nothing to do
    CHANGES[change](srv)
    assert srv.reset() is True
    assert srv.running and not srv.exists("cn=new," + srv.suffix)
    [(_, attrs)] = srv.ldapsearch(ANN, scope="base")
    assert attrs["sn"] == [b"Lee"]
    assert srv.reset() is False
