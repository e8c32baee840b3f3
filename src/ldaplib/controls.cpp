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

// The message's own BER, read up to its protocol op. libldap 2.5 and 2.6
// export it without declaring it in ldap.h.
extern "C" BerElement *ldap_get_message_ber(LDAPMessage *);

namespace {

struct BerCopyFree {  // ber_dup's copy: the buffer stays the message's
    void operator()(BerElement *b) const noexcept { ber_free(b, 0); }
};
using BerCopyPtr = std::unique_ptr<BerElement, BerCopyFree>;

ber_len_t remaining(BerElement *ber) {
    ber_len_t n = 0;
    ber_get_option(ber, LBER_OPT_REMAINING_BYTES, &n);
    return n;
}

// One Control (RFC 4511 4.1.11) at ber's position into *out; false when it
// does not decode. What a control holds after its value is skipped.
bool read_control(BerElement *ber, Control *out) {
    ber_len_t size = 0;
    if (ber_skip_tag(ber, &size) != LBER_SEQUENCE || size > remaining(ber)) return false;
    const ber_len_t end = remaining(ber) - size;  // what is left after this control
    ber_len_t len = 0;
    berval bv{0, nullptr};
    if (ber_peek_tag(ber, &len) != LBER_OCTETSTRING ||
        ber_get_stringbv(ber, &bv, LBER_BV_NOTERM) == LBER_DEFAULT)
        return false;
    out->oid.assign(bv.bv_val ? bv.bv_val : "", bv.bv_len);
    if (remaining(ber) > end && ber_peek_tag(ber, &len) == LBER_BOOLEAN) {
        ber_int_t critical = 0;
        if (ber_get_boolean(ber, &critical) == LBER_DEFAULT) return false;
        out->critical = critical != 0;
    }
    if (remaining(ber) > end && ber_peek_tag(ber, &len) == LBER_OCTETSTRING) {
        if (ber_get_stringbv(ber, &bv, LBER_BV_NOTERM) == LBER_DEFAULT) return false;
        out->has_value = true;
        out->value.assign(bv.bv_val ? bv.bv_val : "", bv.bv_len);
    }
    while (remaining(ber) > end)
        if (ber_skip_element(ber, &bv) == LBER_DEFAULT) return false;
    return remaining(ber) == end;
}

// The controls of message m into *out, read from the message itself, so
// that each criticality is the one the server sent (libldap's own parse
// reports a criticality of TRUE as false). An LDAP code: SUCCESS,
// DECODING_ERROR or NO_MEMORY.
int message_controls(LDAPMessage *m, Controls *out) noexcept {
    out->clear();
    BerElement *own = ldap_get_message_ber(m);
    if (!own) return LDAP_DECODING_ERROR;
    BerCopyPtr ber(ber_dup(own));
    if (!ber) return LDAP_NO_MEMORY;
    ber_len_t len = 0;
    berval skipped{0, nullptr};
    if (ber_peek_tag(ber.get(), &len) == LBER_INTEGER &&  // the message id, when not read yet
        ber_skip_element(ber.get(), &skipped) == LBER_DEFAULT)
        return LDAP_DECODING_ERROR;
    if (ber_skip_element(ber.get(), &skipped) == LBER_DEFAULT) return LDAP_DECODING_ERROR;
    if (remaining(ber.get()) == 0 || ber_peek_tag(ber.get(), &len) != LDAP_TAG_CONTROLS)
        return LDAP_SUCCESS;
    try {
        char *last = nullptr;
        for (ber_tag_t tag = ber_first_element(ber.get(), &len, &last); tag != LBER_DEFAULT;
             tag = ber_next_element(ber.get(), &len, last)) {
            Control c;
            if (!read_control(ber.get(), &c)) {
                out->clear();
                return LDAP_DECODING_ERROR;
            }
            out->push_back(std::move(c));
        }
    } catch (...) {
        out->clear();
        return LDAP_NO_MEMORY;
    }
    return LDAP_SUCCESS;
}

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

int read_response(Session *s, Message *chain, Response *out, bool passwd) noexcept {
    *out = Response();
    if (int f = LDAPLIB_FAULT("read_response")) {
        set_error(s, f);
        return f;
    }
    auto *m = final_message(s->ld, reinterpret_cast<LDAPMessage *>(chain));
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
    int rc = ldap_parse_result(s->ld, m, &code, nullptr, nullptr, &refs, nullptr, 0);
    TextArray owned_refs(refs);
    if (rc != LDAP_SUCCESS) return client_failure(s, rc);
    // ldap_parse_result has set the session's error state from the message.
    rc = message_controls(m, &out->controls);
    if (rc != LDAP_SUCCESS) return client_failure(s, rc);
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

}  // namespace ldaplib
