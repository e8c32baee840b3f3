// The values of the controls the module knows: libldap's control helpers
// where it has them, liblber's ber_printf/ber_scanf for the rest.
#include <lber.h>
#include <ldap.h>

#include <cstring>
#include <new>

#include "faults.h"
#include "session_impl.h"

namespace ldaplib {

namespace {

// The helpers want a handle (for its error field and BER options) but never
// touch the network: each call makes one of its own, so that codecs need no
// session and calls on several threads share nothing.
struct Handle {
    LDAP *ld = nullptr;
    Handle() noexcept {
        if (ldap_initialize(&ld, nullptr) != LDAP_SUCCESS) ld = nullptr;
    }
    ~Handle() {
        if (ld) ldap_destroy(ld);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

struct BerFree {  // ber_free: a BER element and its buffer
    void operator()(BerElement *b) const noexcept { ber_free(b, 1); }
};
using BerPtr = std::unique_ptr<BerElement, BerFree>;

struct BvalFree {  // ber_bvfree: a counted value liblber allocated
    void operator()(berval *b) const noexcept { ber_bvfree(b); }
};
using BvalPtr = std::unique_ptr<berval, BvalFree>;

// Moves a value libldap encoded into bv (allocated by it) into *out and
// releases bv. SUCCESS or NO_MEMORY.
int take_value(berval *bv, std::string *out) noexcept {
    int rc = SUCCESS;
    try {
        out->assign(bv->bv_val ? bv->bv_val : "", bv->bv_len);
    } catch (...) {
        rc = NO_MEMORY;
    }
    ber_memfree(bv->bv_val);
    bv->bv_val = nullptr;
    return rc;
}

// The encoded element in *out: SUCCESS, ENCODING_ERROR or NO_MEMORY.
int flatten(BerElement *ber, std::string *out) noexcept {
    berval *bv = nullptr;
    if (ber_flatten(ber, &bv) < 0) return ENCODING_ERROR;
    BvalPtr owned(bv);
    try {
        out->assign(bv->bv_val ? bv->bv_val : "", bv->bv_len);
    } catch (...) {
        return NO_MEMORY;
    }
    return SUCCESS;
}

// A BER element reading a copy of value; null without memory.
BerElement *reader(const std::string &value) noexcept {
    berval bv{value.size(), const_cast<char *>(value.data())};
    return ber_init(&bv);
}

// The control libldap's parsers take, pointing into value.
LDAPControl control_of(const char *oid, const std::string &value) {
    LDAPControl c{};
    c.ldctl_oid = const_cast<char *>(oid);
    c.ldctl_value = berval{value.size(), const_cast<char *>(value.data())};
    return c;
}

// The classic code of a helper's failure; anything but the codes named in
// ldaplib.h reads as the value not being what it should (decoders) or not
// encodable (encoders).
int failure(int rc, int otherwise) noexcept {
    switch (rc) {
    case LDAP_NO_MEMORY:
    case LDAP_FILTER_ERROR:
    case LDAP_PARAM_ERROR:
    case LDAP_ENCODING_ERROR:
    case LDAP_DECODING_ERROR:
        return to_classic(rc);
    default:
        return otherwise;
    }
}

}  // namespace

int encode_paged(int size, const std::string &cookie, std::string *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    if (size < 0) return PARAM_ERROR;
    // libldap's helper refuses size 0, which RFC 2696 uses to end a paged
    // search: the same SEQUENCE { size INTEGER, cookie OCTET STRING } here.
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return NO_MEMORY;
    if (ber_printf(ber.get(), "{io}", static_cast<ber_int_t>(size), cookie.data(),
                   static_cast<ber_len_t>(cookie.size())) < 0)
        return ENCODING_ERROR;
    return flatten(ber.get(), out);
}

int decode_paged(const std::string &value, int *estimate, std::string *cookie) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    if (value.empty()) return DECODING_ERROR;  // liblber reads past an empty buffer
    Handle h;
    if (!h.ld) return NO_MEMORY;
    LDAPControl c = control_of(LDAP_CONTROL_PAGEDRESULTS, value);
    ber_int_t count = 0;
    berval got{0, nullptr};
    int rc = ldap_parse_pageresponse_control(h.ld, &c, &count, &got);
    if (rc != LDAP_SUCCESS) return failure(rc, DECODING_ERROR);
    *estimate = count;
    return take_value(&got, cookie);
}

int encode_sort(const std::vector<SortKey> &keys, std::string *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    if (keys.empty()) return PARAM_ERROR;
    Handle h;
    if (!h.ld) return NO_MEMORY;
    std::vector<LDAPSortKey> list;
    std::vector<LDAPSortKey *> ptrs;
    try {
        list.reserve(keys.size());
        for (const SortKey &k : keys) {
            LDAPSortKey key{};
            key.attributeType = const_cast<char *>(k.attr.c_str());
            key.orderingRule = k.has_rule ? const_cast<char *>(k.rule.c_str()) : nullptr;
            key.reverseOrder = k.reverse ? 1 : 0;
            list.push_back(key);
        }
        for (LDAPSortKey &key : list) ptrs.push_back(&key);
        ptrs.push_back(nullptr);
    } catch (...) {
        return NO_MEMORY;
    }
    berval bv{0, nullptr};
    int rc = ldap_create_sort_control_value(h.ld, ptrs.data(), &bv);
    if (rc != LDAP_SUCCESS) return failure(rc, ENCODING_ERROR);
    return take_value(&bv, out);
}

int decode_sort(const std::string &value, int *result, bool *has_attr, std::string *attr) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    if (value.empty()) return DECODING_ERROR;  // liblber reads past an empty buffer
    Handle h;
    if (!h.ld) return NO_MEMORY;
    LDAPControl c = control_of(LDAP_CONTROL_SORTRESPONSE, value);
    ber_int_t code = 0;
    char *name = nullptr;
    int rc = ldap_parse_sortresponse_control(h.ld, &c, &code, &name);
    Text owned(name);
    if (rc != LDAP_SUCCESS) return failure(rc, DECODING_ERROR);
    *result = code;
    *has_attr = name != nullptr;
    try {
        attr->assign(name ? name : "");
    } catch (...) {
        return NO_MEMORY;
    }
    return SUCCESS;
}

int encode_vlv(const VlvRequest &request, std::string *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    if (request.before < 0 || request.after < 0 || request.offset < 0 || request.count < 0)
        return PARAM_ERROR;
    Handle h;
    if (!h.ld) return NO_MEMORY;
    berval value{request.value.size(), const_cast<char *>(request.value.data())};
    berval context{request.context.size(), const_cast<char *>(request.context.data())};
    LDAPVLVInfo info{};
    info.ldvlv_version = 1;
    info.ldvlv_before_count = request.before;
    info.ldvlv_after_count = request.after;
    info.ldvlv_offset = request.offset;
    info.ldvlv_count = request.count;
    info.ldvlv_attrvalue = request.by_value ? &value : nullptr;
    info.ldvlv_context = request.has_context ? &context : nullptr;
    berval bv{0, nullptr};
    int rc = ldap_create_vlv_control_value(h.ld, &info, &bv);
    if (rc != LDAP_SUCCESS) return failure(rc, ENCODING_ERROR);
    return take_value(&bv, out);
}

int decode_vlv(const std::string &value, VlvResponse *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    if (value.empty()) return DECODING_ERROR;  // liblber reads past an empty buffer
    Handle h;
    if (!h.ld) return NO_MEMORY;
    LDAPControl c = control_of(LDAP_CONTROL_VLVRESPONSE, value);
    ber_int_t target = 0, count = 0;
    berval *context = nullptr;
    int code = 0;
    int rc = ldap_parse_vlvresponse_control(h.ld, &c, &target, &count, &context, &code);
    BvalPtr owned(context);
    if (rc != LDAP_SUCCESS) return failure(rc, DECODING_ERROR);
    out->target = target;
    out->count = count;
    out->result = code;
    out->has_context = context != nullptr;
    try {
        if (context) out->context.assign(context->bv_val ? context->bv_val : "", context->bv_len);
    } catch (...) {
        return NO_MEMORY;
    }
    return SUCCESS;
}

int encode_assertion(const char *filter, std::string *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    Handle h;
    if (!h.ld) return NO_MEMORY;
    berval bv{0, nullptr};
    int rc = ldap_create_assertion_control_value(h.ld, const_cast<char *>(filter), &bv);
    // The helper answers a filter it cannot parse with ENCODING_ERROR (or
    // PARAM_ERROR for an empty one).
    if (rc == LDAP_NO_MEMORY) return NO_MEMORY;
    if (rc != LDAP_SUCCESS) return FILTER_ERROR;
    return take_value(&bv, out);
}

int encode_read_attrs(const std::vector<std::string> &attrs, std::string *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return NO_MEMORY;
    if (ber_printf(ber.get(), "{") < 0) return ENCODING_ERROR;
    for (const std::string &a : attrs)
        if (ber_printf(ber.get(), "o", a.data(), static_cast<ber_len_t>(a.size())) < 0)
            return ENCODING_ERROR;
    if (ber_printf(ber.get(), "N}") < 0) return ENCODING_ERROR;
    return flatten(ber.get(), out);
}

namespace {

ber_len_t remaining(BerElement *ber) {
    ber_len_t n = 0;
    ber_get_option(ber, LBER_OPT_BER_REMAINING_BYTES, &n);
    return n;
}

struct BvarrayFree {  // ber_bvarray_free: an array of values ber_scanf made
    void operator()(berval *v) const noexcept { ber_bvarray_free(v); }
};
using BvarrayPtr = std::unique_ptr<berval, BvarrayFree>;

// Reads the entry; throws std::bad_alloc only.
int read_entry(BerElement *ber, ReadEntry *out) {
    berval dn{0, nullptr};
    ber_len_t len = 0;
    // SearchResultEntry ::= [APPLICATION 4] SEQUENCE { objectName,
    // attributes SEQUENCE OF SEQUENCE { type, vals SET OF value } }
    if (ber_scanf(ber, "{m", &dn) == LBER_ERROR) return DECODING_ERROR;
    if (ber_skip_tag(ber, &len) == LBER_DEFAULT) return DECODING_ERROR;
    ber_len_t left = remaining(ber);
    if (len > left) return DECODING_ERROR;
    ber_len_t end = left - len;  // what remains once the attributes are read
    out->dn.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
    while (remaining(ber) > end) {
        berval name{0, nullptr};
        berval *vals = nullptr;
        ber_tag_t tag = ber_scanf(ber, "{m[W]}", &name, &vals);
        BvarrayPtr owned(vals);
        if (tag == LBER_ERROR) return DECODING_ERROR;
        std::vector<std::string> values;
        for (berval *v = vals; v && v->bv_val; v++) values.emplace_back(v->bv_val, v->bv_len);
        out->attrs.emplace_back(std::string(name.bv_val ? name.bv_val : "", name.bv_len),
                                std::move(values));
    }
    if (remaining(ber) != end) return DECODING_ERROR;
    return SUCCESS;
}

}  // namespace

int decode_read_entry(const std::string &value, ReadEntry *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    if (value.empty()) return DECODING_ERROR;  // liblber reads past an empty buffer
    *out = ReadEntry();
    BerPtr ber(reader(value));
    if (!ber) return NO_MEMORY;
    try {
        int rc = read_entry(ber.get(), out);
        if (rc != SUCCESS) *out = ReadEntry();
        return rc;
    } catch (...) {
        *out = ReadEntry();
        return NO_MEMORY;
    }
}

int decode_password_policy(const std::string &value, PasswordPolicy *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    if (value.empty()) return DECODING_ERROR;  // liblber reads past an empty buffer
    Handle h;
    if (!h.ld) return NO_MEMORY;
    LDAPControl c = control_of(LDAP_CONTROL_PASSWORDPOLICYRESPONSE, value);
    ber_int_t expire = -1, grace = -1;
    LDAPPasswordPolicyError error = PP_noError;
    int rc = ldap_parse_passwordpolicy_control(h.ld, &c, &expire, &grace, &error);
    if (rc != LDAP_SUCCESS) return failure(rc, DECODING_ERROR);
    // libldap stores the server's ENUMERATED as it came into the enum: read
    // the bits as an int, since a value outside the enum's range is no value
    // of the type, and refuse those.
    int code = 0;
    static_assert(sizeof code == sizeof error, "the enum is stored as an int");
    std::memcpy(&code, &error, sizeof code);
    if (code < 0 || code > PP_noError) return DECODING_ERROR;
    out->expire = expire;
    out->grace = grace;
    out->error = code == PP_noError ? -1 : code;
    out->error_text = code == PP_noError
                          ? nullptr
                          : ldap_passwordpolicy_err2txt(static_cast<LDAPPasswordPolicyError>(code));
    return SUCCESS;
}

int encode_sd_flags(unsigned flags, std::string *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return NO_MEMORY;
    if (ber_printf(ber.get(), "{i}", static_cast<ber_int_t>(flags)) < 0) return ENCODING_ERROR;
    return flatten(ber.get(), out);
}

int encode_dirsync(unsigned flags, int max_bytes, const std::string &cookie,
                   std::string *out) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    Handle h;
    if (!h.ld) return NO_MEMORY;
    berval c{cookie.size(), const_cast<char *>(cookie.data())};
    berval bv{0, nullptr};
    int rc = ldap_create_dirsync_value(h.ld, static_cast<int>(flags), max_bytes, &c, &bv);
    if (rc != LDAP_SUCCESS) return failure(rc, ENCODING_ERROR);
    return take_value(&bv, out);
}

int decode_dirsync(const std::string &value, unsigned *flags, int *max_bytes,
                   std::string *cookie) noexcept {
    if (int f = LDAPLIB_FAULT("codec")) return f;
    if (value.empty()) return DECODING_ERROR;  // liblber reads past an empty buffer
    // libldap's parser drops the maximum; the same SEQUENCE read whole.
    BerPtr ber(reader(value));
    if (!ber) return NO_MEMORY;
    ber_int_t got_flags = 0, got_max = 0;
    berval got{0, nullptr};
    if (ber_scanf(ber.get(), "{iim}", &got_flags, &got_max, &got) == LBER_ERROR)
        return DECODING_ERROR;
    *flags = static_cast<unsigned>(got_flags);
    *max_bytes = got_max;
    try {
        cookie->assign(got.bv_val ? got.bv_val : "", got.bv_len);
    } catch (...) {
        return NO_MEMORY;
    }
    return SUCCESS;
}

}  // namespace ldaplib
