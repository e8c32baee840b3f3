// What the layer keeps of a session, shared by the layer's own files only.
#pragma once

#include <ldap.h>

#include "ldaplib.h"

namespace ldaplib {

struct Session {
    LDAP *ld = nullptr;
    bool open = false;
    // Values libldap does not keep: the LBER options byte, the referral hop
    // limit (libldap's own is fixed) and option bits without a libldap meaning.
    signed char lberoptions = 0;
    int refhoplimit = 5;
    int extra_bits = 0;
};

// libldap's client codes -1 .. -10 as 81 .. 90; everything else unchanged.
inline int to_classic(int code) { return (code <= -1 && code >= -10) ? 80 - code : code; }
inline int to_libldap(int code) { return (code >= 81 && code <= 90) ? 80 - code : code; }

// The session's last result code, classic numbering.
int last_code(Session *s) noexcept;

// Records a client-side failure rc (libldap numbering) in the error state,
// unless libldap already did; returns rc in classic numbering.
int client_failure(Session *s, int rc) noexcept;

// Waits for msgid (see result()); the type returned is the first message's.
int wait(Session *s, int msgid, int all, const timeval *timeout, LDAPMessage **out,
         const Waiter *w) noexcept;

}  // namespace ldaplib
