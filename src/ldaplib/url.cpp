// Searches by LDAP URL (RFC 4516), over the session or over a connection of
// their own to the server the URL names.
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "faults.h"
#include "ufn_impl.h"

namespace ldaplib {

namespace {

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

// Where the user part of url's host ("user:password@") begins and ends
// (after its '@'); false when it has none.
bool user_part(const std::string &text, size_t *begin, size_t *end) {
    size_t host = text.find("://");
    host = host == std::string::npos ? 0 : host + 3;
    size_t host_end = text.find_first_of("/?>", host);
    if (host_end == std::string::npos) host_end = text.size();
    size_t at = host_end == 0 ? std::string::npos : text.rfind('@', host_end - 1);
    if (at == std::string::npos || at < host) return false;
    *begin = host;
    *end = at + 1;
    return true;
}

// url as a diagnostic text may show it: without the user part of its host
// and without its extensions (such as a bind password).
std::string shown(const char *url) {
    std::string text = url;
    size_t host = text.find("://");
    host = host == std::string::npos ? 0 : host + 3;
    size_t begin = 0, end = 0;
    if (user_part(text, &begin, &end)) text.erase(begin, end - begin);
    // dn ? attributes ? scope ? filter ? extensions
    size_t mark = host;
    for (int i = 0; i < 4 && mark != std::string::npos; i++) mark = text.find('?', mark + 1);
    if (mark != std::string::npos) text.replace(mark, std::string::npos, "?...");
    return text;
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
        const Deadline deadline = Deadline::after(timeout);
        LDAPURLDesc *parsed = nullptr;
        int urc = ldap_url_parse(url, &parsed);
        UrlPtr lud(parsed);
        if (urc == LDAP_URL_ERR_MEM) return fail_with(s, NO_MEMORY, "");
        if (urc != LDAP_URL_SUCCESS) {
            size_t begin = 0, end = 0;
            const char *why = user_part(url, &begin, &end)
                                  ? "LDAP URLs take no user name or password before the host"
                                  : url_problem(urc);
            return fail_with(s, PARAM_ERROR, shown(url) + " is not a usable LDAP URL: " + why);
        }
        if (lud->lud_crit_exts > 0) {
            std::string ext;
            for (char **e = lud->lud_exts; e && *e; e++)
                if (**e == '!') {
                    ext = *e;  // its type only: the value may be a secret
                    ext = ext.substr(0, ext.find('='));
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
        int rc = open_side(s, tls_active(s), lud.get(), SideUse::URL_SEARCH, deadline, w, &other);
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
