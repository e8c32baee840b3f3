"""Exceptions: the class of every result code a server sends."""

import ldap_header
import pytest
from api_names import LATER_CODES, SERVER_CODES
from fakeserver import ScriptedServer, result

# Codes a server sends (SUCCESS is no failure).
SENT_CODES = [name for name in SERVER_CODES if name != "SUCCESS"] + LATER_CODES


@pytest.fixture(scope="module")
def ldap_h(tmp_path_factory):
    return ldap_header.read(SENT_CODES, tmp_path_factory.mktemp("ldap_h"))


@pytest.fixture(scope="module")
def coded():
    """A server whose delete of cn=<n>,o=codes fails with code n, the matched
    DN o=codes and the text "code <n>"; other requests succeed."""

    def respond(request):
        if request.op == 0x4A:
            code = int(request.dn.split(",")[0][3:])
            return [result(request, code, "o=codes", "code %d" % code)]
        return [result(request, 0)]

    with ScriptedServer(respond) as server:
        yield server


@pytest.mark.parametrize("name", SENT_CODES)
def test_a_result_code_from_the_server_raises_its_class(ldap_module, ldap_h, coded, name):
    code = ldap_h[name]
    l = ldap_module.open(coded.host, coded.port)
    try:
        with pytest.raises(ldap_module.LDAPError) as info:
            l.delete_s("cn=%d,o=codes" % code)
        assert type(info.value) is getattr(ldap_module, name)
        details = info.value.args[0]
        assert details["matched"] == "o=codes" and details["info"] == "code %d" % code
        assert details["desc"] and l.errno == code
        # the same through result() of the asynchronous form
        msgid = l.delete("cn=%d,o=codes" % code)
        with pytest.raises(getattr(ldap_module, name)):
            l.result(msgid, 1, 30)
    finally:
        l.unbind()
