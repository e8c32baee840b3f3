// Searches by LDAP URL (RFC 4516), over the session or over a connection of
// their own to the server the URL names.
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "faults.h"
#include "ufn_impl.h"

namespace ldaplib {

namespace {

struct UrlFree {
    void operator()(LDAPURLDesc *d) const noexcept { ldap_free_urldesc(d); }
};
using UrlPtr = std::unique_ptr<LDAPURLDesc, UrlFree>;

struct SessionFree {
    void operator()(Session *s) const noexcept { destroy(s); }
};
using SessionPtr = std::unique_ptr<Session, SessionFree>;

// The caller's time limit, shared by the steps of one URL search.
class Deadline {
public:
    explicit Deadline(const timeval *timeout)
        : set_(timeout != nullptr),
          at_(timeout ? now_usec() + static_cast<long long>(timeout->tv_sec) * 1000000 +
                            timeout->tv_usec
                      : 0) {}
    // What is left, in *tv, or null for no limit (0 once the time ran out).
    const timeval *left(timeval *tv) const {
        if (!set_) return nullptr;
        long long usec = at_ - now_usec();
        if (usec < 0) usec = 0;
        tv->tv_sec = static_cast<time_t>(usec / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(usec % 1000000);
        return tv;
    }
    bool passed() const { return set_ && now_usec() >= at_; }

private:
    bool set_;
    long long at_;
};

const char *url_problem(int rc) {
    switch (rc) {
    case LDAP_URL_ERR_BADSCHEME:
        return "it does not begin with ldap://, ldaps:// or ldapi://";
    case LDAP_URL_ERR_BADENCLOSURE:
        return "its angle brackets do not match";
    case LDAP_URL_ERR_BADHOST:
        return "its host or port is malformed";
    case LDAP_URL_ERR_BADATTRS:
        return "its attribute list is malformed";
    case LDAP_URL_ERR_BADSCOPE:
        return "its scope is not base, one or sub";
    case LDAP_URL_ERR_BADFILTER:
        return "its filter is malformed";
    case LDAP_URL_ERR_BADEXTS:
        return "its extensions are malformed";
    default:
        return "it is malformed";
    }
}

bool is_scheme(const LDAPURLDesc *lud, const char *scheme) {
    return lud->lud_scheme && strcasecmp(lud->lud_scheme, scheme) == 0;
}

// True when the URL names no host, or the server the session is connected
// to: the same socket path for ldapi, else an address of the host with the
// URL's port that equals the connection's peer.
bool names_session_server(Session *s, const LDAPURLDesc *lud) {
    if (!lud->lud_host || !*lud->lud_host) return true;
    int fd = -1;
    if (ldap_get_option(s->ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) return false;
    const bool ldapi = is_scheme(lud, "ldapi");
    if (peer.ss_family == AF_UNIX) {
        const auto *un = reinterpret_cast<const sockaddr_un *>(&peer);
        return ldapi && std::strncmp(un->sun_path, lud->lud_host, sizeof un->sun_path) == 0;
    }
    if (ldapi) return false;
    int port = lud->lud_port ? lud->lud_port : (is_scheme(lud, "ldaps") ? 636 : 389);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *ai = nullptr;
    if (getaddrinfo(lud->lud_host, std::to_string(port).c_str(), &hints, &ai) != 0) return false;
    bool same = false;
    for (addrinfo *p = ai; p && !same; p = p->ai_next) {
        if (p->ai_family != peer.ss_family) continue;
        if (p->ai_family == AF_INET) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(p->ai_addr);
            const auto *b = reinterpret_cast<const sockaddr_in *>(&peer);
            same = a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
        } else if (p->ai_family == AF_INET6) {
            const auto *a = reinterpret_cast<const sockaddr_in6 *>(p->ai_addr);
            const auto *b = reinterpret_cast<const sockaddr_in6 *>(&peer);
            same = a->sin6_port == b->sin6_port &&
                   std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
        }
    }
    freeaddrinfo(ai);
    return same;
}

// Sets to's error state to from's: code, matched DN and diagnostic text.
void copy_error(Session *from, Session *to) {
    int code = SUCCESS;
    Text matched, info;
    error_state(from, &code, &matched, &info);
    int rc = to_libldap(code);
    ldap_set_option(to->ld, LDAP_OPT_RESULT_CODE, &rc);
    ldap_set_option(to->ld, LDAP_OPT_MATCHED_DN, matched.get());
    ldap_set_option(to->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, info.get());
}

// Opens and connects a session of its own to the server lud names, with
// s's settings (the session values, the rebind procedure, the TLS settings
// and the network timeout), as a session from a URI is: LDAPv3, connected at
// once. SUCCESS with *out set, or a result code with s's error state set.
int connect_other(Session *s, const LDAPURLDesc *lud, const Deadline &deadline, SessionPtr *out) {
    LDAPURLDesc server{};  // scheme, host and port of the URL, nothing else
    server.lud_scheme = lud->lud_scheme;
    server.lud_host = lud->lud_host;
    server.lud_port = lud->lud_port;
    server.lud_scope = LDAP_SCOPE_DEFAULT;
    Text uri(ldap_url_desc2str(&server));
    if (!uri) return fail_with(s, NO_MEMORY, "");
    int err = 0;
    SessionPtr other(create(uri.get(), &err));
    if (!other) {
        if (err == ENOMEM) return fail_with(s, NO_MEMORY, "");
        return fail_with(s, PARAM_ERROR, std::string("cannot use the server ") + uri.get());
    }
    for (Field f : {Field::LBEROPTIONS, Field::DEREF, Field::TIMELIMIT, Field::SIZELIMIT,
                    Field::REFHOPLIMIT, Field::OPTIONS}) {
        int value = 0;
        if (get_field(s, f, &value) == 0) set_field(other.get(), f, value);
    }
    // Referrals met there are followed with the same credentials.
    set_rebind_proc(other.get(), s->rebind_proc.load(), s->rebind_params.load());
    for (int option : {TLS_CACERTFILE, TLS_CACERTDIR, TLS_CERTFILE, TLS_KEYFILE}) {
        Text value;
        if (get_tls_text(s, option, &value) == SUCCESS && value)
            set_tls_text(other.get(), option, value.get());
    }
    int check = 0;
    if (get_tls_int(s, TLS_REQUIRE_CERT, &check) == SUCCESS)
        set_tls_int(other.get(), TLS_REQUIRE_CERT, check);
    // The connect waits no longer than the session allows, nor past the
    // caller's time limit.
    timeval *net = nullptr;
    ldap_get_option(s->ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
    timeval tv;
    const timeval *left = deadline.left(&tv);
    if (left && (!net || timercmp(left, net, <))) {
        timeval bound = *left;
        if (bound.tv_sec == 0 && bound.tv_usec == 0) bound.tv_usec = 1;  // 0 would mean none
        ldap_set_option(other->ld, LDAP_OPT_NETWORK_TIMEOUT, &bound);
    } else if (net) {
        ldap_set_option(other->ld, LDAP_OPT_NETWORK_TIMEOUT, net);
    }
    if (net) ldap_memfree(net);
    if (connect(other.get(), &err) != 0) {
        if (deadline.passed())
            return fail_with(s, TIMEOUT,
                             std::string("the time limit ran out connecting to ") + uri.get());
        if (err == 0) {  // it answered, but TLS could not be set up
            copy_error(other.get(), s);
            return last_code(s);
        }
        return fail_with(s, SERVER_DOWN,
                         std::string("cannot connect to ") + uri.get() + ": " + std::strerror(err));
    }
    *out = std::move(other);
    return SUCCESS;
}

// Binds other with the credentials that s's rebind procedure supplies;
// without a procedure other stays anonymous.
int bind_other(Session *s, Session *other, const Deadline &deadline, const Waiter *w) {
    RebindProc proc = s->rebind_proc.load();
    void *params = s->rebind_params.load();
    if (!proc) return SUCCESS;
    // A search made from inside the procedure does not call it again.
    if (s->rebinding > 0)
        return fail_with(s, LOCAL_ERROR,
                         "no credentials for another server inside the rebind procedure");
    char *who_p = nullptr, *cred_p = nullptr;
    int method = static_cast<int>(LDAP_AUTH_SIMPLE);
    s->rebinding++;
    int rc = proc(s, &who_p, &cred_p, &method, 0, params);
    std::string who, cred;
    struct Wipe {  // the password copy does not outlive the bind
        std::string &text;
        ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
    } wipe{cred};
    bool copied = true;
    try {
        if (who_p) who = who_p;
        if (cred_p) cred = cred_p;
    } catch (const std::bad_alloc &) {
        copied = false;
    }
    proc(s, &who_p, &cred_p, &method, 1, params);
    s->rebinding--;
    if (!copied) return fail_with(s, NO_MEMORY, "");
    if (rc != SUCCESS)
        return fail_with(s, rc,
                         "the rebind procedure gave no credentials for the server of the URL");
    if (method != static_cast<int>(LDAP_AUTH_SIMPLE))
        return fail_with(s, AUTH_UNKNOWN,
                         "the rebind procedure asked for a method other than simple");
    berval bv{cred.size(), cred.empty() ? nullptr : &cred[0]};
    int msgid = -1;
    rc = ldap_sasl_bind(other->ld, who.c_str(), LDAP_SASL_SIMPLE, &bv, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) {
        client_failure(other, rc);
        copy_error(other, s);
        return last_code(s);
    }
    timeval tv;
    LDAPMessage *msg = nullptr;
    int type = wait(other, msgid, LDAP_MSG_ALL, deadline.left(&tv), &msg, w);
    if (type == INTERRUPTED) return INTERRUPTED;
    if (type == 0) {
        ldap_abandon_ext(other->ld, msgid, nullptr, nullptr);
        return fail_with(s, TIMEOUT, "the time limit ran out binding to the server of the URL");
    }
    if (type < 0) {
        if (last_code(other) == SUCCESS) client_failure(other, LDAP_LOCAL_ERROR);
        copy_error(other, s);
        return last_code(s);
    }
    MessagePtr owned(reinterpret_cast<Message *>(msg));
    rc = result_code(other, owned.get());
    if (rc != SUCCESS) copy_error(other, s);
    return rc;
}

}  // namespace

int url_search_st(Session *s, const char *url, int attrsonly, const timeval *timeout,
                  MessagePtr *chain, const Waiter *w) {
    if (int f = LDAPLIB_FAULT("url_search_st")) {
        set_error(s, f);
        return f;
    }
    try {
        chain->reset();
        const Deadline deadline(timeout);
        LDAPURLDesc *parsed = nullptr;
        int urc = ldap_url_parse(url, &parsed);
        UrlPtr lud(parsed);
        if (urc == LDAP_URL_ERR_MEM) return fail_with(s, NO_MEMORY, "");
        if (urc != LDAP_URL_SUCCESS)
            return fail_with(s, PARAM_ERROR,
                             std::string(url) + " is not a usable LDAP URL: " + url_problem(urc));
        if (lud->lud_crit_exts > 0) {
            std::string ext;
            for (char **e = lud->lud_exts; e && *e; e++)
                if (**e == '!') {
                    ext = *e;
                    break;
                }
            return fail_with(s, PARAM_ERROR,
                             "the URL has a critical extension that is not supported: " + ext);
        }
        const char *base = lud->lud_dn ? lud->lud_dn : "";
        const char *filter =
            lud->lud_filter && *lud->lud_filter ? lud->lud_filter : "(objectClass=*)";
        const int scope = lud->lud_scope == LDAP_SCOPE_DEFAULT ? LDAP_SCOPE_BASE : lud->lud_scope;
        timeval tv;

        if (names_session_server(s, lud.get()))
            return search_st(s, base, scope, filter, lud->lud_attrs, attrsonly, deadline.left(&tv),
                             chain, w);

        SessionPtr other;
        int rc = connect_other(s, lud.get(), deadline, &other);
        if (rc != SUCCESS) return rc;
        rc = bind_other(s, other.get(), deadline, w);
        if (rc != SUCCESS) return rc;
        rc = search_st(other.get(), base, scope, filter, lud->lud_attrs, attrsonly,
                       deadline.left(&tv), chain, w);
        if (rc == INTERRUPTED) return rc;
        if (rc != SUCCESS) {
            copy_error(other.get(), s);
            return rc;
        }
        // The chain outlives the connection it came over: messages hold
        // their own data.
        set_error(s, SUCCESS);
        return SUCCESS;
    } catch (const std::bad_alloc &) {
        chain->reset();
        set_error(s, NO_MEMORY);
        return NO_MEMORY;
    }
}

}  // namespace ldaplib
