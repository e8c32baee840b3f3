// Taking what has arrived for any request, for callers driven by an event
// loop that watches the session's socket, and keeping what such a take
// comes across for the request's owner (claims).
#include <algorithm>
#include <new>
#include <utility>

#include "faults.h"
#include "session_impl.h"

namespace ldaplib {

bool claim_one(Session *s, int msgid) noexcept {
    if (msgid <= 0) return false;
    try {
        s->claimed.push_back(msgid);
        return true;
    } catch (const std::bad_alloc &) {
        return false;  // unclaimed, its messages go to whoever takes them first
    }
}

void claim(Session *s, int msgid) noexcept { claim_one(s, msgid); }

bool claimed(const Session *s, int msgid) noexcept {
    return std::find(s->claimed.begin(), s->claimed.end(), msgid) != s->claimed.end();
}

void unclaim_one(Session *s, int msgid) noexcept {
    auto found = std::find(s->claimed.rbegin(), s->claimed.rend(), msgid);
    if (found != s->claimed.rend()) s->claimed.erase(std::next(found).base());
}

void drop_claims(Session *s, int msgid) noexcept {
    if (s->claimed.empty() && s->held.empty()) return;
    s->claimed.erase(std::remove(s->claimed.begin(), s->claimed.end(), msgid), s->claimed.end());
    s->held.erase(msgid);
}

bool hold(Session *s, LDAPMessage *chain) noexcept {
    const int msgid = ldap_msgid(chain);
    try {
        std::deque<LdapMessagePtr> &kept = s->held[msgid];
        // One message each, so that a wait for one takes one.
        std::size_t count = 0;
        for (LDAPMessage *m = chain; m; m = ldap_next_message(s->ld, m)) count++;
        kept.resize(kept.size() + count);  // may throw: nothing taken yet
        auto slot = kept.end() - static_cast<std::ptrdiff_t>(count);
        while (chain) {
            LDAPMessage *head = chain;
            ldap_delete_result_entry(&chain, head);
            (slot++)->reset(head);
        }
        return true;
    } catch (const std::bad_alloc &) {
        auto found = s->held.find(msgid);  // never an empty list
        if (found != s->held.end() && found->second.empty()) s->held.erase(found);
        return false;
    }
}

namespace {

// The messages kept, in order, as one chain.
LDAPMessage *join(std::deque<LdapMessagePtr> &kept, LDAPMessage *chain) {
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        ldap_add_result_entry(&chain, it->release());
    kept.clear();
    return chain;
}

}  // namespace

LDAPMessage *take_held(Session *s, int msgid, int all) noexcept {
    if (s->held.empty()) return nullptr;
    auto found = s->held.find(msgid);
    if (found == s->held.end()) return nullptr;
    std::deque<LdapMessagePtr> &kept = found->second;
    LDAPMessage *out = nullptr;
    if (all == LDAP_MSG_ONE) {
        out = kept.front().release();
        kept.pop_front();
    } else if (all == LDAP_MSG_RECEIVED || is_final(ldap_msgtype(kept.back().get()))) {
        out = join(kept, nullptr);
    } else {
        return nullptr;  // the rest comes with libldap's chain (join_held)
    }
    if (kept.empty()) s->held.erase(found);
    return out;
}

LDAPMessage *join_held(Session *s, int msgid, LDAPMessage *chain) noexcept {
    if (s->held.empty()) return chain;
    auto found = s->held.find(msgid);
    if (found == s->held.end()) return chain;
    chain = join(found->second, chain);
    s->held.erase(found);
    return chain;
}

LDAPMessage *take_unclaimed(Session *s, int all) noexcept {
    for (const auto &kept : s->held) {
        if (claimed(s, kept.first)) continue;
        // take_held may drop kept: nothing is looked at after it.
        if (LDAPMessage *out = take_held(s, kept.first, all)) return out;
    }
    return nullptr;
}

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
        LDAPMessage *out = take_unclaimed(s, LDAP_MSG_ONE);
        int type = out ? ldap_msgtype(out) : 0;
        // A deadline of now: a zero timeout, so libldap only takes what the
        // non-blocking socket holds.
        if (!out) type = result_slice(s->ld, LDAP_RES_ANY, LDAP_MSG_ONE, now_usec(), &out);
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
        if (claimed(s, id) && hold(s, out)) {
            // Another caller's (a running iterator's): kept for it.
            if (paced_check(w)) return INTERRUPTED;
            continue;
        }
        type = follow(s, 0, type, &out, w);
        LdapMessagePtr owned(out);
        if (type == INTERRUPTED) return INTERRUPTED;
        if (type == 0) {                 // used up by a referral: take the next
            clear_stale_failure(s->ld);  // a server that was down left its failure
            if (paced_check(w)) return INTERRUPTED;
            continue;
        }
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
