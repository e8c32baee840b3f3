// Request controls in libldap's shape, and the final result of a response
// read with its controls, referrals and extended-response parts.
#include <cstring>
#include <new>

#include "faults.h"
#include "session_impl.h"

namespace ldaplib {

// Fills ctrls_ first and takes their addresses for ptrs_ only in a second loop, once ctrls_ has
// stopped growing, so no pointer is left behind by a reallocation. The OIDs and values are
// borrowed from *c, which must stay alive and unchanged while the arrays are in use. A null or
// empty *c succeeds and leaves both arrays empty, without even a terminator.
bool ControlArray::fill(const Controls *c) noexcept {
    ctrls_.clear();
    ptrs_.clear();
    if (!c || c->empty()) return true;
    try {
        ctrls_.reserve(c->size());
        ptrs_.reserve(c->size() + 1);
        for (const Control &in : *c) {
            LDAPControl out{};
            out.ldctl_oid = const_cast<char *>(in.oid.c_str());
            out.ldctl_iscritical = in.critical ? 1 : 0;
            // A control without a value keeps the null bv_val of the zeroed struct, which is also
            // how controls_from tells a missing value from an empty one.
            if (in.has_value)
                out.ldctl_value = berval{in.value.size(), const_cast<char *>(in.value.data())};
            ctrls_.push_back(out);
        }
        for (LDAPControl &ctrl : ctrls_) ptrs_.push_back(&ctrl);
        // libldap reads a control array up to a null pointer, so three controls need four slots;
        // hence the size() + 1 above.
        ptrs_.push_back(nullptr);
    } catch (...) {
        ctrls_.clear();
        ptrs_.clear();
        return false;
    }
    return true;
}

// With null controls the arrays are left as they were. A failure can only be one of memory, so it
// is recorded in the session as NO_MEMORY.
bool RequestArrays::fill(Session *s, const RequestControls *c) noexcept {
    if (!c) return true;
    if (server.fill(&c->server) && client.fill(&c->client)) return true;
    set_error(s, NO_MEMORY);
    return false;
}

// Copies everything out of libldap's array, so the caller may free in afterwards and still has to.
// A null array gives an empty list, and a failed copy leaves *out empty, not half filled.
bool controls_from(LDAPControl **in, Controls *out) noexcept {
    out->clear();
    try {
        for (LDAPControl **p = in; p && *p; p++) {
            Control c;
            c.oid = (*p)->ldctl_oid ? (*p)->ldctl_oid : "";
            c.critical = (*p)->ldctl_iscritical != 0;
            c.has_value = (*p)->ldctl_value.bv_val != nullptr;
            if (c.has_value) c.value.assign((*p)->ldctl_value.bv_val, (*p)->ldctl_value.bv_len);
            out->push_back(std::move(c));
        }
    } catch (...) {
        out->clear();
        return false;
    }
    return true;
}

namespace {

struct ControlsFree {
    void operator()(LDAPControl **c) const noexcept { ldap_controls_free(c); }
};
using ControlsPtr = std::unique_ptr<LDAPControl *, ControlsFree>;

struct BervalFree {
    void operator()(berval *b) const noexcept { ber_bvfree(b); }
};
using BervalPtr = std::unique_ptr<berval, BervalFree>;

// The final message of chain, or null.
LDAPMessage *final_message(LDAP *ld, LDAPMessage *chain) {
    // A search chain can hold entries and references ahead of its result, so the walk passes over
    // them.
    for (LDAPMessage *m = ldap_first_message(ld, chain); m; m = ldap_next_message(ld, m))
        if (is_final(ldap_msgtype(m))) return m;
    return nullptr;
}

// Reads the extended response's name and value (or the generated password of
// a Password Modify response) into *out; an LDAP code.
int read_extended(LDAP *ld, LDAPMessage *m, bool passwd, Response *out) {
    char *name = nullptr;
    berval *value = nullptr;
    int rc = ldap_parse_extended_result(ld, m, &name, &value, 0);
    // The owners take both pointers before rc is looked at, so they are freed on the early returns
    // too.
    Text owned_name(name);
    BervalPtr owned_value(value);
    if (rc != LDAP_SUCCESS) return rc;
    if (name) {
        out->has_name = true;
        out->name = name;
    }
    if (value && value->bv_val) {
        out->has_value = true;
        out->value.assign(value->bv_val, value->bv_len);
    }
    if (passwd && out->has_value) {
        // The generated password sits inside the value (RFC 3062 section 3),
        // which has no response name.
        berval generated{0, nullptr};
        // The generated password replaces the raw value copied above; callers that set passwd
        // never see the encoded form.
        rc = ldap_parse_passwd(ld, m, &generated);
        if (rc != LDAP_SUCCESS) return rc;
        out->value.assign(generated.bv_val ? generated.bv_val : "", generated.bv_len);
        ber_memfree(generated.bv_val);
    }
    return LDAP_SUCCESS;
}

}  // namespace

// Returns the server's result code, or the code of a local failure. The messages are parsed with a
// free flag of 0, so chain stays the caller's to free.
int read_response(Session *s, Message *chain, Response *out, bool passwd) noexcept {
    *out = Response();
    if (int f = LDAPLIB_FAULT("read_response")) {
        set_error(s, f);
        return f;
    }
    auto *m = final_message(s->ld, reinterpret_cast<LDAPMessage *>(chain));
    // A chain without a final message, such as one holding only entries, is no error: *out keeps
    // its defaults.
    if (!m) return SUCCESS;
    out->type = ldap_msgtype(m);
    out->msgid = ldap_msgid(m);
    switch (out->type) {
    case LDAP_RES_SEARCH_RESULT:
        out->kind = Response::Kind::SEARCH;
        break;
    case LDAP_RES_COMPARE:
        out->kind = Response::Kind::COMPARE;
        break;
    case LDAP_RES_EXTENDED:
        out->kind = Response::Kind::EXTENDED;
        break;
    default:
        out->kind = Response::Kind::OTHER;
    }
    int code = LDAP_SUCCESS;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    int rc = ldap_parse_result(s->ld, m, &code, nullptr, nullptr, &refs, &ctrls, 0);
    TextArray owned_refs(refs);
    ControlsPtr owned_ctrls(ctrls);
    // rc tells whether the parse worked, while code is what the server answered. A server error
    // therefore does not stop here, and its controls and referrals are still copied.
    if (rc != LDAP_SUCCESS) return client_failure(s, rc);
    // ldap_parse_result has set the session's error state from the message.
    if (!controls_from(ctrls, &out->controls)) return client_failure(s, LDAP_NO_MEMORY);
    try {
        for (char **r = refs; r && *r; r++) out->referrals.emplace_back(*r);
    } catch (...) {
        return client_failure(s, LDAP_NO_MEMORY);
    }
    if (out->kind == Response::Kind::EXTENDED) {
        rc = read_extended(s->ld, m, passwd, out);
        if (rc != LDAP_SUCCESS) return client_failure(s, rc);
        // The parse of the extended parts leaves its own code behind.
        ldap_set_option(s->ld, LDAP_OPT_RESULT_CODE, &code);
    }
    out->code = to_classic(code);
    return out->code;
}

// Gives one list of URLs for each reference message, in chain order. A parse failure returns at
// once, whereas running out of memory also empties *out.
int references(Session *s, Message *chain, std::vector<std::vector<std::string>> *out) noexcept {
    out->clear();
    auto *list = reinterpret_cast<LDAPMessage *>(chain);
    try {
        for (LDAPMessage *m = ldap_first_reference(s->ld, list); m;
             m = ldap_next_reference(s->ld, m)) {
            char **raw = nullptr;
            int rc = ldap_parse_reference(s->ld, m, &raw, nullptr, 0);
            TextArray urls(raw);
            if (rc != LDAP_SUCCESS) return client_failure(s, rc);
            std::vector<std::string> one;
            for (char **u = raw; u && *u; u++) one.emplace_back(*u);
            out->push_back(std::move(one));
        }
    } catch (...) {
        out->clear();
        return client_failure(s, LDAP_NO_MEMORY);
    }
    return SUCCESS;
}

int message_id(Message *chain) noexcept {
    return ldap_msgid(reinterpret_cast<LDAPMessage *>(chain));
}

// Looks at the head of the chain only. For a search that starts with an entry this is the entry's
// type, while Response::type comes from the final message.
int message_type(Message *chain) noexcept {
    return ldap_msgtype(reinterpret_cast<LDAPMessage *>(chain));
}

// *out is replaced only after libldap has read the controls; if that call fails, it keeps its old
// content.
int entry_controls(Session *s, Message *entry, Controls *out) noexcept {
    LDAPControl **ctrls = nullptr;
    int rc = ldap_get_entry_controls(s->ld, reinterpret_cast<LDAPMessage *>(entry), &ctrls);
    ControlsPtr owned(ctrls);
    if (rc != LDAP_SUCCESS) return client_failure(s, rc);
    if (!controls_from(ctrls, out)) return client_failure(s, LDAP_NO_MEMORY);
    return SUCCESS;
}

}  // namespace ldaplib
