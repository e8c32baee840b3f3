// Sessions from LDAP URIs, TLS with a context per session, StartTLS, SASL
// EXTERNAL and WhoAmI.
#include <cxxabi.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "faults.h"
#include "session_impl.h"

namespace ldaplib {

void BvFree::operator()(Value *v) const noexcept { ber_bvfree(reinterpret_cast<berval *>(v)); }

namespace {

// Sets the error state to code (libldap numbering) with info as its text.
void set_error_text(Session *s, int code, const char *info) {
    set_error(s, to_classic(code));
    ldap_set_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, info);
}

bool is_text_option(int option) {
    return option == TLS_CACERTFILE || option == TLS_CACERTDIR || option == TLS_CERTFILE ||
           option == TLS_KEYFILE;
}

bool is_check_level(int value) {
    return value == TLS_NEVER || value == TLS_HARD || value == TLS_DEMAND || value == TLS_ALLOW ||
           value == TLS_TRY;
}

// Gives the session a TLS context of its own, made from its settings (see
// new_tls_context). A context that cannot be made must stop the connect:
// libldap would fall back to the process-wide one. 0, or CONNECT_ERROR with
// the error state set.
int new_context(Session *s) {
    std::string why;
    if (new_tls_context(s->ld, &why)) return 0;
    set_error_text(s, LDAP_CONNECT_ERROR, why.c_str());
    return LDAP_CONNECT_ERROR;
}

// The layer's text for a server certificate whose purpose is not a TLS
// server's, whichever check found it.
constexpr const char *kNotForServer =
    "TLS: peer certificate is not for a TLS server (its key usage or extended key usage does "
    "not allow serverAuth)";

// The layer's text for libldap's text of a failure to secure the connection,
// the same whichever TLS library libldap uses: GnuTLS has no text for a
// certificate that fails the check (its issuer, host name, revocation or
// dates), and its own text for a key usage it refuses; OpenSSL's texts ("error:0A000086:SSL
// routines::certificate verify failed (why)") name OpenSSL's codes and lack the "TLS: " that
// libldap's own texts start with.
std::string tls_failure_text(const char *info) {
    if (!info) return "TLS: cannot secure the connection";
    std::string text = info;
    if (text == "(unknown error code)")
        return "TLS: peer certificate did not verify (not from a trusted CA, not for this host "
               "name, revoked, expired or not yet valid)";
    // OpenSSL's purpose check, and GnuTLS's refusal of a key whose usage
    // does not allow the handshake's signature or key exchange.
    if (text.find("unsuitable certificate purpose") != std::string::npos ||
        text.find("Key usage violation") != std::string::npos)
        return kNotForServer;
    // OpenSSL: error:CODE:LIBRARY:FUNCTION:REASON (FUNCTION empty since 3.0).
    if (text.compare(0, 6, "error:") == 0) {
        size_t pos = 0;
        for (int colons = 0; colons < 4 && pos != std::string::npos; colons++)
            pos = text.find(':', pos + (colons ? 1 : 0));
        if (pos != std::string::npos) {
            std::string reason = text.substr(pos + 1);
            static const std::string kVerify = "certificate verify failed";
            if (reason.compare(0, kVerify.size(), kVerify) == 0)
                return "TLS: peer certificate did not verify" + reason.substr(kVerify.size());
            return "TLS: " + reason;
        }
    }
    return text;
}

// The error state after libldap failed to secure the connection: code with
// the layer's text for libldap's (tls_failure_text).
void tls_failure(Session *s, int code) {
    char *info = nullptr;
    ldap_get_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &info);
    Text owned(info);
    set_error_text(s, code, tls_failure_text(info).c_str());
}

// --- the purpose of the server's certificate --------------------------------
//
// OpenSSL checks that the server's certificate is one for a TLS server;
// GnuTLS does not, so a certificate issued for TLS clients only would pass
// as a server's. The layer reads the peer certificate after the handshake
// and checks it itself with OpenSSL's rule for the server's own
// certificate, so that the same certificates pass with either library and
// every refusal reads the same (kNotForServer).

// One DER element: its tag and its contents.
struct Der {
    unsigned char tag = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
    const unsigned char *end() const { return data + size; }
};

// Reads the element at *p (before end) and moves *p past it. False when the
// bytes are not DER.
bool der_next(const unsigned char **p, const unsigned char *end, Der *out) {
    const unsigned char *q = *p;
    if (end - q < 2) return false;
    out->tag = *q++;
    size_t size = *q++;
    if (size & 0x80) {
        size_t n = size & 0x7f;
        if (n == 0 || n > 4 || static_cast<size_t>(end - q) < n) return false;
        size = 0;
        while (n--) size = (size << 8) | *q++;
    }
    if (static_cast<size_t>(end - q) < size) return false;
    out->data = q;
    out->size = size;
    *p = q + size;
    return true;
}

template <size_t N>
bool der_equals(const Der &d, const unsigned char (&bytes)[N]) {
    return d.size == N && std::memcmp(d.data, bytes, N) == 0;
}

// Whether the DER BIT STRING in value (an extension's value) has any of the
// bits of mask set in its first byte (bit 0 is 0x80); -1 when it is not one.
int first_bits(const Der &value, unsigned char mask) {
    const unsigned char *p = value.data;
    Der bits;
    if (!der_next(&p, value.end(), &bits) || bits.tag != 0x03 || bits.size < 1) return -1;
    return bits.size > 1 && (bits.data[1] & mask) ? 1 : 0;
}

// Whether the DER extended key usage in value names a TLS server's purpose:
// serverAuth, or Netscape's or Microsoft's Server Gated Cryptography (as
// OpenSSL counts them; anyExtendedKeyUsage does not count). -1 when value is
// not one.
int server_key_purpose(const Der &value) {
    static const unsigned char kServerAuth[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
    static const unsigned char kNetscapeSgc[] = {0x60, 0x86, 0x48, 0x01, 0x86,
                                                 0xf8, 0x42, 0x04, 0x01};
    static const unsigned char kMicrosoftSgc[] = {0x2b, 0x06, 0x01, 0x04, 0x01,
                                                  0x82, 0x37, 0x0a, 0x03, 0x03};
    const unsigned char *p = value.data;
    Der purposes, oid;
    if (!der_next(&p, value.end(), &purposes) || purposes.tag != 0x30) return -1;
    int found = 0;
    for (p = purposes.data; p < purposes.end();) {
        if (!der_next(&p, purposes.end(), &oid) || oid.tag != 0x06) return -1;
        if (der_equals(oid, kServerAuth) || der_equals(oid, kNetscapeSgc) ||
            der_equals(oid, kMicrosoftSgc))
            found = 1;
    }
    return found;
}

// 1 when the DER certificate may serve a TLS server: each of its extended
// key usage, key usage and Netscape certificate type, when given, allows
// it (a TLS server purpose; digital signature, key encipherment or key
// agreement; SSL server). 0 when one does not, -1 when it cannot be read.
int server_purpose(const unsigned char *cert, size_t size) {
    static const unsigned char kExtKeyUsage[] = {0x55, 0x1d, 0x25};  // 2.5.29.37
    static const unsigned char kKeyUsage[] = {0x55, 0x1d, 0x0f};     // 2.5.29.15
    static const unsigned char kNetscapeCertType[] = {0x60, 0x86, 0x48, 0x01, 0x86,
                                                      0xf8, 0x42, 0x01, 0x01};
    constexpr unsigned char kDigitalSignature = 0x80, kKeyEncipherment = 0x20, kKeyAgreement = 0x08,
                            kSslServer = 0x40;
    const unsigned char *p = cert;
    Der certificate, tbs;
    if (!der_next(&p, cert + size, &certificate) || certificate.tag != 0x30) return -1;
    p = certificate.data;
    if (!der_next(&p, certificate.end(), &tbs) || tbs.tag != 0x30) return -1;
    Der field;
    for (p = tbs.data; p < tbs.end();) {
        if (!der_next(&p, tbs.end(), &field)) return -1;
        if (field.tag != 0xa3) continue;  // [3] extensions
        const unsigned char *q = field.data;
        Der list;
        if (!der_next(&q, field.end(), &list) || list.tag != 0x30) return -1;
        int allowed = 1;
        for (q = list.data; q < list.end();) {
            Der extension, oid, value;
            if (!der_next(&q, list.end(), &extension) || extension.tag != 0x30) return -1;
            const unsigned char *r = extension.data;
            if (!der_next(&r, extension.end(), &oid) || oid.tag != 0x06) return -1;
            do {  // past the critical flag to the value
                if (!der_next(&r, extension.end(), &value)) return -1;
            } while (value.tag == 0x01);
            if (value.tag != 0x04) return -1;
            int ok = 1;
            if (der_equals(oid, kExtKeyUsage))
                ok = server_key_purpose(value);
            else if (der_equals(oid, kKeyUsage))
                ok = first_bits(value, kDigitalSignature | kKeyEncipherment | kKeyAgreement);
            else if (der_equals(oid, kNetscapeCertType))
                ok = first_bits(value, kSslServer);
            if (ok < 0) return -1;
            if (ok == 0) allowed = 0;
        }
        return allowed;
    }
    return 1;
}

// After a handshake: SUCCESS when the check level asks no more or the
// server's certificate may serve a TLS server; otherwise CONNECT_ERROR with
// the error state set.
int check_server_purpose(Session *s) {
    int level = LDAP_OPT_X_TLS_DEMAND;
    ldap_get_option(s->ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &level);
    if (level == LDAP_OPT_X_TLS_NEVER || level == LDAP_OPT_X_TLS_ALLOW) return SUCCESS;
    berval cert{0, nullptr};
    if (ldap_get_option(s->ld, LDAP_OPT_X_TLS_PEERCERT, &cert) != LDAP_OPT_SUCCESS ||
        !cert.bv_val) {
        set_error_text(s, LDAP_CONNECT_ERROR, "TLS: the server sent no certificate");
        return CONNECT_ERROR;
    }
    int purpose = server_purpose(reinterpret_cast<const unsigned char *>(cert.bv_val), cert.bv_len);
    ber_memfree(cert.bv_val);
    if (purpose == 1) return SUCCESS;
    set_error_text(s, LDAP_CONNECT_ERROR,
                   purpose == 0 ? kNotForServer : "TLS: peer certificate cannot be read");
    return CONNECT_ERROR;
}

// The session's URIs as libldap keeps them (space-separated, scheme in
// lower case).
std::string uri_list(Session *s) {
    char *uris = nullptr;
    ldap_get_option(s->ld, LDAP_OPT_URI, &uris);
    Text owned(uris);
    return uris ? uris : "";
}

// Why nothing answered at the first of the session's URIs, as an errno value.
int first_uri_errno(const std::string &uris) {
    std::string first = uris.substr(0, uris.find(' '));
    LDAPURLDesc *desc = nullptr;
    if (ldap_url_parse(first.c_str(), &desc) != LDAP_URL_SUCCESS || !desc) return ECONNREFUSED;
    std::string scheme = desc->lud_scheme ? desc->lud_scheme : "";
    std::string host = desc->lud_host ? desc->lud_host : "";
    int port = desc->lud_port;
    ldap_free_urldesc(desc);
    if (scheme == "ldapi") {
        // The path of a local socket; an empty one is libldap's built-in path.
        if (host.empty() || host.size() >= sizeof(sockaddr_un{}.sun_path)) return ECONNREFUSED;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, host.c_str(), host.size());
        int err = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? ECONNRESET
                                                                                       : errno;
        close(fd);
        return err;
    }
    if (host.empty()) host = "localhost";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (port == 0) port = scheme == "ldaps" ? LDAPS_PORT : LDAP_PORT;
    return connect_errno(host.c_str(), std::to_string(port).c_str());
}

}  // namespace

// --- sessions from URIs ----------------------------------------------------

namespace {

// 0 when the ldapi:// URIs in text name usable socket paths; EINVAL for a
// path with a NUL in it (%00, which would cut the path short), ENAMETOOLONG
// for one longer than a socket address holds. Other URIs are libldap's to
// judge.
int check_ldapi_paths(const std::string &text) {
    const char *separators = " \t,";
    size_t pos = 0;
    while ((pos = text.find_first_not_of(separators, pos)) != std::string::npos) {
        size_t end = text.find_first_of(separators, pos);
        if (end == std::string::npos) end = text.size();
        std::string uri = text.substr(pos, end - pos);
        pos = end;
        if (uri.size() >= 2 && uri.front() == '<' && uri.back() == '>')
            uri = uri.substr(1, uri.size() - 2);
        if (uri.compare(0, 4, "URL:") == 0) uri = uri.substr(4);
        if (uri.size() < 8) continue;
        std::string scheme = uri.substr(0, 8);
        for (char &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "ldapi://") continue;
        std::string path = uri.substr(8, uri.find_first_of("/?", 8) - 8);
        size_t length = 0;  // of the path once percent-decoded
        for (size_t i = 0; i < path.size(); i++, length++) {
            if (path[i] != '%') continue;
            if (path.compare(i, 3, "%00") == 0) return EINVAL;
            i += 2;
        }
        if (length >= sizeof(sockaddr_un{}.sun_path)) return ENAMETOOLONG;
    }
    return 0;
}

}  // namespace

Session *create(const char *uris, int *err) noexcept {
    try {
        std::string text = uris ? uris : "";
        if (text.find_first_not_of(" \t,") == std::string::npos) {
            *err = EINVAL;  // libldap would take its configured default
            return nullptr;
        }
        if ((*err = check_ldapi_paths(text)) != 0) return nullptr;
        LDAP *ld = new_handle(text.c_str());
        if (!ld) {
            *err = EINVAL;
            return nullptr;
        }
        Session *s = new Session;
        s->ld = ld;
        s->open = true;
        return s;
    } catch (...) {
        *err = ENOMEM;
        return nullptr;
    }
}

namespace {

// The session's URI list goes back in place when the walk is over.
struct RestoreUris {
    Session *s;
    const std::string &uris;
    ~RestoreUris() { ldap_set_option(s->ld, LDAP_OPT_URI, uris.c_str()); }
    RestoreUris(const RestoreUris &) = delete;
    RestoreUris &operator=(const RestoreUris &) = delete;
};

}  // namespace

int connect(Session *s, int *err, const Waiter *w, long long deadline_usec, bool plain_fallback) {
    *err = 0;
    if (int f = LDAPLIB_FAULT("connect")) {
        *err = f == NO_MEMORY ? ENOMEM : ECONNREFUSED;
        return -1;
    }
    try {
        const std::string all = uri_list(s);
        std::vector<std::string> uris;
        for (size_t pos = 0; pos < all.size();) {
            size_t end = all.find(' ', pos);
            if (end == std::string::npos) end = all.size();
            if (end > pos) uris.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
        if (uris.empty()) {
            *err = EINVAL;
            return -1;
        }
        // The URIs are tried one by one, so that a TLS failure can stop the
        // walk before a plain URI.
        RestoreUris restore{s, all};
        int failure = SUCCESS;  // the first failure of a server that answered
        std::string failure_text;
        bool tls_failed = false, skipped = false;
        std::string first_down;  // the first URI nothing answered at
        int down_errno = 0;      // why, when already known
        for (const std::string &uri : uris) {
            const bool secure = uri.compare(0, 8, "ldaps://") == 0;
            if (tls_failed && !secure && !plain_fallback) {
                skipped = true;
                continue;
            }
            if (deadline_usec && now_usec() >= deadline_usec) {
                if (failure == SUCCESS) {
                    failure = TIMEOUT;
                    failure_text = "the time limit ran out before " + uri + " was tried";
                }
                break;
            }
            if (ldap_set_option(s->ld, LDAP_OPT_URI, uri.c_str()) != LDAP_OPT_SUCCESS) {
                *err = ENOMEM;
                return -1;
            }
            if (secure && new_context(s) != 0) return -1;
            set_error(s, SUCCESS);
            int stop = 0;
            bool reached = false;
            int rc =
                guarded_connect(s->ld, connect_deadline(s->ld, deadline_usec), w, &stop, &reached);
            if (rc == LDAP_SUCCESS) {
                // A certificate the server may not use ends the walk: the
                // connection is made and stays the session's.
                if (secure && check_server_purpose(s) != SUCCESS) return -1;
                return 0;
            }
            if (stop == INTERRUPTED) return INTERRUPTED;
            if (secure && reached) tls_failed = true;
            if (failure != SUCCESS) continue;
            if (stop == TIMEOUT && !reached) {
                // Nothing answered the TCP connect in time: no server there.
                if (first_down.empty()) {
                    first_down = uri;
                    down_errno = ETIMEDOUT;
                }
                continue;
            }
            if (stop == TIMEOUT) {
                failure = TIMEOUT;
                failure_text = "no connection to " + uri + " within the time limit";
                continue;
            }
            // libldap leaves a text only when a connection was made and TLS failed.
            char *info = nullptr;
            ldap_get_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &info);
            Text owned(info);
            if ((info && *info) || (secure && reached)) {
                tls_failure(s, LDAP_CONNECT_ERROR);
                char *text = nullptr;
                ldap_get_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
                Text owned_text(text);
                failure = CONNECT_ERROR;
                failure_text = text ? text : "TLS: cannot secure the connection";
            } else if (first_down.empty()) {
                first_down = uri;
            }
        }
        if (failure != SUCCESS) {
            if (skipped)
                failure_text +=
                    " (the plain URIs after it were not tried: a failed TLS connection "
                    "does not fall back to one in the clear)";
            set_error_text(s, to_libldap(failure), failure_text.c_str());
            return -1;
        }
        *err = down_errno ? down_errno
                          : first_uri_errno(first_down.empty() ? uris.front() : first_down);
        return -1;
    } catch (abi::__forced_unwind &) {
        throw;  // the thread is being ended in the waiter
    } catch (...) {
        *err = ENOMEM;
        return -1;
    }
}

bool tls_active(Session *s) noexcept { return s->ld && ldap_tls_inplace(s->ld); }

// --- TLS settings ----------------------------------------------------------

// libldap reads its configuration into the process-wide options at first
// use, and a new handle copies those, but leaves the TLS names and paths out
// (it would share the process-wide context made from them). The session
// makes a context of its own from the handle's settings, so they are copied.
bool inherit_tls_config(LDAP *ld) noexcept {
    for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR, LDAP_OPT_X_TLS_CERTFILE,
                       LDAP_OPT_X_TLS_KEYFILE, LDAP_OPT_X_TLS_CIPHER_SUITE, LDAP_OPT_X_TLS_CRLFILE,
                       LDAP_OPT_X_TLS_ECNAME}) {
        char *value = nullptr;
        if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || !value) continue;
        Text owned(value);
        if (ldap_set_option(ld, option, value) != LDAP_OPT_SUCCESS) return false;
    }
    for (int option : {LDAP_OPT_X_TLS_PROTOCOL_MIN, LDAP_OPT_X_TLS_PROTOCOL_MAX}) {
        int value = 0;
        if (ldap_get_option(nullptr, option, &value) == LDAP_OPT_SUCCESS && value)
            ldap_set_option(ld, option, &value);
    }
    return true;
}

namespace {

// The group of settings a text option belongs to, as a caller_tls bit.
constexpr int kCallerTrust = 1, kCallerIdentity = 2;
int setting_group(int option) {
    return option == TLS_CACERTFILE || option == TLS_CACERTDIR ? kCallerTrust : kCallerIdentity;
}

}  // namespace

int set_tls_text(Session *s, int option, const char *value) noexcept {
    if (!is_text_option(option)) {
        set_error(s, PARAM_ERROR);
        return PARAM_ERROR;
    }
    if (tls_active(s)) {
        set_error_text(s, LDAP_LOCAL_ERROR, "TLS settings must come before TLS is started");
        return LOCAL_ERROR;
    }
    // The caller's first CA (or certificate or key) replaces the configured
    // pair whole: a CA file given here is not joined by a configured folder.
    const int group = setting_group(option);
    if (!(s->caller_tls & group)) {
        if (group == kCallerTrust) {
            ldap_set_option(s->ld, LDAP_OPT_X_TLS_CACERTFILE, nullptr);
            ldap_set_option(s->ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr);
        } else {
            ldap_set_option(s->ld, LDAP_OPT_X_TLS_CERTFILE, nullptr);
            ldap_set_option(s->ld, LDAP_OPT_X_TLS_KEYFILE, nullptr);
        }
        s->caller_tls |= group;
    }
    if (ldap_set_option(s->ld, option, value) != LDAP_OPT_SUCCESS) {
        set_error(s, NO_MEMORY);
        return NO_MEMORY;
    }
    return SUCCESS;
}

int set_tls_int(Session *s, int option, int value) noexcept {
    if (option != TLS_REQUIRE_CERT || !is_check_level(value)) {
        set_error(s, PARAM_ERROR);
        return PARAM_ERROR;
    }
    if (tls_active(s)) {
        set_error_text(s, LDAP_LOCAL_ERROR, "TLS settings must come before TLS is started");
        return LOCAL_ERROR;
    }
    if (ldap_set_option(s->ld, option, &value) != LDAP_OPT_SUCCESS) {
        set_error(s, LOCAL_ERROR);
        return LOCAL_ERROR;
    }
    return SUCCESS;
}

int get_tls_text(Session *s, int option, Text *value) noexcept {
    value->reset();
    if (!is_text_option(option) && option != TLS_PACKAGE) {
        set_error(s, PARAM_ERROR);
        return PARAM_ERROR;
    }
    char *text = nullptr;
    if (ldap_get_option(s->ld, option, &text) != LDAP_OPT_SUCCESS) {
        set_error(s, LOCAL_ERROR);
        return LOCAL_ERROR;
    }
    value->reset(text);
    return SUCCESS;
}

int get_tls_int(Session *s, int option, int *value) noexcept {
    if (option != TLS_REQUIRE_CERT) {
        set_error(s, PARAM_ERROR);
        return PARAM_ERROR;
    }
    if (ldap_get_option(s->ld, option, value) != LDAP_OPT_SUCCESS) {
        set_error(s, LOCAL_ERROR);
        return LOCAL_ERROR;
    }
    return SUCCESS;
}

// --- StartTLS, SASL EXTERNAL, WhoAmI -----------------------------------------

int start_tls_s(Session *s, const Waiter *w) {
    if (int f = LDAPLIB_FAULT("start_tls_s")) {
        set_error(s, f);
        return f;
    }
    if (tls_active(s)) {
        set_error_text(s, LDAP_LOCAL_ERROR, "TLS already started");
        return LOCAL_ERROR;
    }
    if (new_context(s) != 0) return CONNECT_ERROR;
    int msgid = -1;
    int rc = ldap_start_tls(s->ld, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return client_failure(s, rc);
    rc = finish(s, msgid, w, nullptr);
    if (rc != SUCCESS) return rc;
    // The handshake needs the connection the response came on.
    ber_socket_t fd = -1;
    if (ldap_get_option(s->ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0)
        return client_failure(s, LDAP_SERVER_DOWN);
    // A failed handshake's text is libldap's, when it leaves one: not the
    // StartTLS response's.
    set_error(s, SUCCESS);
    int stop = 0;
    rc = guarded_install_tls(s->ld, connect_deadline(s->ld, 0), w, &stop);
    if (rc != LDAP_SUCCESS) {
        if (stop == INTERRUPTED) return INTERRUPTED;
        if (stop == TIMEOUT) {
            set_error_text(s, LDAP_TIMEOUT, "the TLS handshake did not end within the time limit");
            return TIMEOUT;
        }
        tls_failure(s, rc);
        return to_classic(rc);
    }
    return check_server_purpose(s);
}

int sasl_external_bind_s(Session *s, const char *authzid, const Waiter *w) {
    if (int f = LDAPLIB_FAULT("sasl_external_bind_s")) {
        set_error(s, f);
        return f;
    }
    // The credentials are sent even when empty: EXTERNAL's initial response.
    berval cred{authzid ? std::strlen(authzid) : 0, const_cast<char *>(authzid ? authzid : "")};
    int msgid = -1;
    int rc = ldap_sasl_bind(s->ld, nullptr, "EXTERNAL", &cred, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return client_failure(s, rc);
    return finish(s, msgid, w, nullptr);
}

int whoami_s(Session *s, ValuePtr *authzid, const Waiter *w) {
    authzid->reset();
    if (int f = LDAPLIB_FAULT("whoami_s")) {
        set_error(s, f);
        return f;
    }
    int msgid = -1;
    int rc = ldap_whoami(s->ld, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return client_failure(s, rc);
    MessagePtr response;
    rc = finish(s, msgid, w, &response);
    if (rc != SUCCESS) return rc;
    char *oid = nullptr;
    berval *data = nullptr;
    rc = ldap_parse_extended_result(s->ld, reinterpret_cast<LDAPMessage *>(response.get()), &oid,
                                    &data, 0);
    ldap_memfree(oid);
    if (rc != LDAP_SUCCESS) {
        ber_bvfree(data);
        return client_failure(s, rc);
    }
    if (!data) data = ber_bvstrdup("");  // anonymous: the server may send no value
    if (!data) return client_failure(s, LDAP_NO_MEMORY);
    authzid->reset(reinterpret_cast<Value *>(data));
    return SUCCESS;
}

}  // namespace ldaplib
