// Taking what has arrived for any request, for callers driven by an event
// loop that watches the session's socket.
#include "faults.h"
#include "session_impl.h"

namespace ldaplib {

int poll(Session *s, int *msgid, MessagePtr *msg, const Waiter *w) {
    msg->reset();
    *msgid = -1;
    take_referrals(s);  // before any response is read
    clear_stale_failure(s->ld);
    for (;;) {
        if (int f = LDAPLIB_FAULT("poll")) {
            set_error(s, f);
            return -1;
        }
        LDAPMessage *out = nullptr;
        // A deadline of now: a zero timeout, so libldap only takes what the
        // non-blocking socket holds.
        int type = result_slice(s->ld, LDAP_RES_ANY, LDAP_MSG_ONE, now_usec(), &out);
        if (type == 0) {
            ldap_msgfree(out);
            // A time-out is not a failure; libldap records it as one.
            if (last_code(s) == TIMEOUT) set_error(s, SUCCESS);
            return 0;
        }
        if (type == -1) {
            ldap_msgfree(out);
            if (last_code(s) == SUCCESS) client_failure(s, LDAP_LOCAL_ERROR);
            return -1;
        }
        // The id before follow(): a followed referral answers with messages
        // of another connection.
        const int id = ldap_msgid(out);
        type = follow(s, 0, type, &out, w);
        LdapMessagePtr owned(out);
        if (type == INTERRUPTED) return INTERRUPTED;
        if (type == 0) continue;  // used up by a referral: take the next
        *msgid = id;
        if (type == -1) return -1;
        for (LDAPMessage *m = ldap_first_message(s->ld, out); m; m = ldap_next_message(s->ld, m)) {
            int t = ldap_msgtype(m);
            if (is_final(t)) {
                type = t;
                break;
            }
        }
        msg->reset(reinterpret_cast<Message *>(owned.release()));
        return type;
    }
}

}  // namespace ldaplib
