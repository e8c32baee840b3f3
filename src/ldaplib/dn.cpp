// DN texts to RDNs and back (ldap_str2dn, ldap_dn2str), and the escaping of
// filter assertion values (ldap_bv2escaped_filter_value).
#include <ldap.h>

#include <memory>
#include <new>

#include "faults.h"
#include "session_impl.h"

namespace ldaplib {

namespace {

constexpr NamedInt row(const char *name, unsigned value) { return {name, static_cast<int>(value)}; }

struct DnFree {  // ldap_dnfree: a parsed DN
    void operator()(LDAPDN dn) const noexcept { ldap_dnfree(dn); }
};
using DnPtr = std::unique_ptr<LDAPRDN, DnFree>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An attribute type as RFC 4512 writes one: a name (descr: a letter, then
// letters, digits and hyphens) or a numeric OID (numbers joined by dots;
// libldap's parser lets a number start with 0, so this does too).
bool is_attribute_type(const std::string &t) {
    if (t.empty()) return false;
    if (is_alpha(t[0])) {
        for (char c : t)
            if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
        return true;
    }
    bool digit_before = false;
    int dots = 0;
    for (char c : t) {
        if (is_digit(c)) {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
            dots++;
        } else {
            return false;
        }
    }
    return digit_before && dots > 0;
}

// Whether a DN text that libldap parsed as LDAPv3 gives an attribute type
// with options: a ';' that no backslash escapes can stand nowhere else there
// (the format has no quoted values, and refuses a bare ';' in a value).
bool has_attribute_options(const char *text) {
    for (const char *p = text; *p; p++) {
        if (*p == '\\') {
            if (!p[1]) break;
            p++;
        } else if (*p == ';') {
            return true;
        }
    }
    return false;
}

// Whether s is well-formed UTF-8: no stray or missing continuation bytes,
// no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string &s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t more;
        unsigned cp, least;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, cp = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, cp = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, cp = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (n - i <= more) return false;
        for (std::size_t j = 1; j <= more; j++) {
            unsigned char d = static_cast<unsigned char>(s[i + j]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

// Whether libldap's writer for the format of flags can take this string
// value. Its LDAPv2, DCE and AD canonical writers measure a value as a C
// string and as UTF-8 sequences but copy it by its length: a NUL inside
// fails an assertion (an abort), a truncated UTF-8 sequence is read past
// its end. (The LDAPv3 writer refuses what is not UTF-8 itself, with
// ENCODING_ERROR, and the UFN writer copes with both.)
bool writable(const Ava &ava, unsigned flags) {
    unsigned format = flags & LDAP_DN_FORMAT_MASK;
    if (ava.flags & AVA_BINARY) return true;  // written as #hex
    if (format != LDAP_DN_FORMAT_LDAPV2 && format != LDAP_DN_FORMAT_DCE &&
        format != LDAP_DN_FORMAT_AD_CANONICAL)
        return true;
    return ava.value.find('\0') == std::string::npos && is_utf8(ava.value);
}

}  // namespace

const NamedInt kDnConstants[] = {
    row("DN_FORMAT_LDAP", LDAP_DN_FORMAT_LDAP),
    row("DN_FORMAT_LDAPV3", LDAP_DN_FORMAT_LDAPV3),
    row("DN_FORMAT_LDAPV2", LDAP_DN_FORMAT_LDAPV2),
    row("DN_FORMAT_DCE", LDAP_DN_FORMAT_DCE),
    row("DN_FORMAT_UFN", LDAP_DN_FORMAT_UFN),
    row("DN_FORMAT_AD_CANONICAL", LDAP_DN_FORMAT_AD_CANONICAL),
    row("DN_PRETTY", LDAP_DN_PRETTY),
    row("DN_P_NOLEADTRAILSPACES", LDAP_DN_P_NOLEADTRAILSPACES),
    row("DN_P_NOSPACEAFTERRDN", LDAP_DN_P_NOSPACEAFTERRDN),
    row("DN_PEDANTIC", LDAP_DN_PEDANTIC),
    row("AVA_STRING", LDAP_AVA_STRING),
    row("AVA_BINARY", LDAP_AVA_BINARY),
    row("AVA_NONPRINTABLE", LDAP_AVA_NONPRINTABLE),
    {nullptr, 0},
};

static_assert(DN_FORMAT_LDAPV3 == LDAP_DN_FORMAT_LDAPV3 && AVA_STRING == LDAP_AVA_STRING &&
                  AVA_BINARY == LDAP_AVA_BINARY && AVA_NONPRINTABLE == LDAP_AVA_NONPRINTABLE,
              "DN format and AVA flags");
static_assert(INVALID_DN_SYNTAX == LDAP_INVALID_DN_SYNTAX, "the invalid DN result code");

int str2dn(const char *text, unsigned flags, Dn *out) noexcept {
    out->clear();
    if (int f = LDAPLIB_FAULT("str2dn")) return f;
    LDAPDN parsed = nullptr;
    int rc = ldap_str2dn(text, &parsed, flags);
    DnPtr owner(parsed);
    if (rc == LDAP_DECODING_ERROR) return INVALID_DN_SYNTAX;
    if (rc != LDAP_SUCCESS) return to_classic(rc);
    if ((flags & LDAP_DN_FORMAT_MASK) == LDAP_DN_FORMAT_LDAPV3 && has_attribute_options(text))
        return INVALID_DN_SYNTAX;
    try {
        for (LDAPRDN *rdn = parsed; rdn && *rdn; rdn++) {
            out->emplace_back();
            for (LDAPAVA **ava = *rdn; *ava; ava++) {
                const LDAPAVA *a = *ava;
                out->back().push_back(
                    Ava{std::string(a->la_attr.bv_val, a->la_attr.bv_len),
                        std::string(a->la_value.bv_val, a->la_value.bv_len),
                        a->la_flags & (AVA_STRING | AVA_BINARY | AVA_NONPRINTABLE)});
            }
        }
    } catch (const std::bad_alloc &) {
        out->clear();
        return NO_MEMORY;
    }
    return SUCCESS;
}

int dn2str(const Dn &dn, unsigned flags, std::string *out) noexcept {
    out->clear();
    std::size_t count = 0;
    for (const Rdn &rdn : dn) {
        if (rdn.empty()) return INVALID_DN_SYNTAX;
        for (const Ava &ava : rdn) {
            if (!is_attribute_type(ava.attr)) return INVALID_DN_SYNTAX;
            if (ava.flags & ~(AVA_STRING | AVA_BINARY | AVA_NONPRINTABLE)) return PARAM_ERROR;
            if (!writable(ava, flags)) return ENCODING_ERROR;
        }
        count += rdn.size();
    }
    if (int f = LDAPLIB_FAULT("dn2str")) return f;
    char *text = nullptr;
    try {
        // libldap's shape: each RDN a null-terminated array of AVA pointers,
        // the DN a null-terminated array of RDNs, pointing into dn (which
        // ldap_dn2str only reads).
        std::vector<LDAPAVA> avas(count);
        std::vector<LDAPAVA *> slots(count + dn.size());
        std::vector<LDAPRDN> rdns(dn.size() + 1);
        std::size_t a = 0, s = 0;
        for (std::size_t i = 0; i < dn.size(); i++) {
            rdns[i] = &slots[s];
            for (const Ava &ava : dn[i]) {
                LDAPAVA &to = avas[a++];
                to.la_attr.bv_val = const_cast<char *>(ava.attr.data());
                to.la_attr.bv_len = ava.attr.size();
                to.la_value.bv_val = const_cast<char *>(ava.value.data());
                to.la_value.bv_len = ava.value.size();
                to.la_flags = ava.flags;
                to.la_private = nullptr;
                slots[s++] = &to;
            }
            slots[s++] = nullptr;
        }
        rdns[dn.size()] = nullptr;
        int rc = ldap_dn2str(dn.empty() ? nullptr : rdns.data(), &text, flags);
        if (rc != LDAP_SUCCESS) {
            ldap_memfree(text);
            return to_classic(rc);
        }
        if (text) out->assign(text);
    } catch (const std::bad_alloc &) {
        ldap_memfree(text);
        out->clear();
        return NO_MEMORY;
    }
    ldap_memfree(text);
    return SUCCESS;
}

int escape_filter_value(const char *value, std::size_t len, std::string *out) noexcept {
    out->clear();
    if (int f = LDAPLIB_FAULT("escape_filter_value")) return f;
    berval in{static_cast<ber_len_t>(len), const_cast<char *>(value)};
    berval escaped{0, nullptr};
    int rc = ldap_bv2escaped_filter_value(&in, &escaped);
    if (rc != LDAP_SUCCESS) return to_classic(rc);
    try {
        if (escaped.bv_val) out->assign(escaped.bv_val, escaped.bv_len);
    } catch (const std::bad_alloc &) {
        ber_memfree(escaped.bv_val);
        return NO_MEMORY;
    }
    ber_memfree(escaped.bv_val);
    return SUCCESS;
}

}  // namespace ldaplib
