// The session values the module reads and writes, and the rebind procedure.
//
// Dereferencing mode, time and size limits and the restart bit are libldap
// options. The LBER options byte, the referral hop limit and option bit 1 have
// no libldap option and live in the Session; so does the referrals bit, since
// the layer follows referrals itself (referrals.cpp).
#include "session_impl.h"

namespace ldaplib {

namespace {

int get_int(LDAP *ld, int option) {
    int value = 0;
    ldap_get_option(ld, option, &value);
    return value;
}

}  // namespace

int get_field(Session *s, Field f, int *value) noexcept {
    if (!is_open(s)) return -1;
    switch (f) {
    case Field::LBEROPTIONS:
        *value = s->lberoptions;  // NOLINT(bugprone-signed-char-misuse): signed by design
        return 0;
    case Field::DEREF:
        *value = get_int(s->ld, LDAP_OPT_DEREF);
        return 0;
    case Field::TIMELIMIT:
        *value = get_int(s->ld, LDAP_OPT_TIMELIMIT);
        return 0;
    case Field::SIZELIMIT:
        *value = get_int(s->ld, LDAP_OPT_SIZELIMIT);
        return 0;
    case Field::REFHOPLIMIT:
        *value = s->refhoplimit;
        return 0;
    case Field::OPTIONS:
        take_referrals(s);
        *value = (s->extra_bits & 1) | (s->follow_referrals ? OPT_REFERRALS : 0) |
                 (get_int(s->ld, LDAP_OPT_RESTART) ? OPT_RESTART : 0);
        return 0;
    }
    return -1;
}

int set_field(Session *s, Field f, int value) noexcept {
    if (!is_open(s)) return -1;
    int rc = LDAP_OPT_SUCCESS;
    switch (f) {
    case Field::LBEROPTIONS:
        s->lberoptions = static_cast<signed char>(value & 0xff);
        break;
    case Field::DEREF:
        rc = ldap_set_option(s->ld, LDAP_OPT_DEREF, &value);
        break;
    case Field::TIMELIMIT:
        rc = ldap_set_option(s->ld, LDAP_OPT_TIMELIMIT, &value);
        break;
    case Field::SIZELIMIT:
        rc = ldap_set_option(s->ld, LDAP_OPT_SIZELIMIT, &value);
        break;
    case Field::REFHOPLIMIT:
        s->refhoplimit = value;
        break;
    case Field::OPTIONS:
        take_referrals(s);
        // The boolean options take LDAP_OPT_ON/OFF as the value pointer itself.
        rc = ldap_set_option(s->ld, LDAP_OPT_RESTART,
                             (value & OPT_RESTART) ? LDAP_OPT_ON : LDAP_OPT_OFF);
        if (rc == LDAP_OPT_SUCCESS) {
            s->follow_referrals = (value & OPT_REFERRALS) != 0;
            s->extra_bits = value & 1;
        }
        break;
    }
    return rc == LDAP_OPT_SUCCESS ? 0 : -1;
}

void set_rebind_proc(Session *s, RebindProc proc, void *params) noexcept {
    if (!s) return;
    // Params first: a reader that sees the new procedure sees its params too.
    s->rebind_params.store(proc ? params : nullptr);
    s->rebind_proc.store(proc);
}

}  // namespace ldaplib
