// Connections of the layer's own to other servers: one path for referral
// hops and for URL searches that name another server, so that both get the
// session's settings (TLS ones included), the same rebind rules and one
// deadline.
#include <strings.h>
#include <sys/time.h>

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "ufn_impl.h"

namespace ldaplib {

namespace {

constexpr long long kCenturySec = 100LL * 366 * 24 * 3600;

bool is_scheme(const LDAPURLDesc *url, const char *scheme) {
    return url->lud_scheme && strcasecmp(url->lud_scheme, scheme) == 0;
}

// Gives other s's session values, rebind procedure and TLS settings.
void copy_settings(Session *s, Session *other) {
    for (Field f : {Field::LBEROPTIONS, Field::DEREF, Field::TIMELIMIT, Field::SIZELIMIT,
                    Field::REFHOPLIMIT, Field::OPTIONS}) {
        int value = 0;
        if (get_field(s, f, &value) == 0) set_field(other, f, value);
    }
    // Referrals met there are followed with the same credentials and rules.
    set_rebind_proc(other, s->rebind_proc.load(), s->rebind_params.load());
    other->plain_referrals = s->plain_referrals;
    // An unset one is copied too: the configured value other started from
    // may be one that s's caller cleared.
    for (int option : {TLS_CACERTFILE, TLS_CACERTDIR, TLS_CERTFILE, TLS_KEYFILE}) {
        Text value;
        if (get_tls_text(s, option, &value) == SUCCESS) set_tls_text(other, option, value.get());
    }
    int check = TLS_DEMAND;
    if (get_tls_int(s, TLS_REQUIRE_CERT, &check) == SUCCESS)
        set_tls_int(other, TLS_REQUIRE_CERT, check);
    // The SASL settings, for a SASL bind the rebind procedure may ask for:
    // the properties first, then the strength bounds set after them.
    if (!s->sasl_secprops.empty())
        set_sasl_option(other, SASL_SECPROPS, s->sasl_secprops.c_str(), 0);
    for (int option : {SASL_SSF_MIN, SASL_SSF_MAX, SASL_NOCANON}) {
        long long value = 0;
        if (get_sasl_int(s, option, &value) == SUCCESS)
            set_sasl_option(other, option, nullptr, value);
    }
}

// The connect waits no longer than s's network timeout, nor past deadline.
void bound_connect(Session *s, Session *other, Deadline deadline) {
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
}

// Connects other to the server of url, waiting with w. SUCCESS, INTERRUPTED,
// or a code with s's error state set.
int connect_side(Session *s, Session *other, const std::string &url, Deadline deadline,
                 const Waiter *w) {
    int err = 0;
    int rc = connect(other, &err, w, deadline.at);
    if (rc == 0) return SUCCESS;
    if (rc == INTERRUPTED) return INTERRUPTED;
    if (deadline.passed())
        return fail_with(s, TIMEOUT, "the time limit ran out connecting to " + url);
    if (err == 0) {  // it answered, but TLS could not be set up
        copy_error(other, s);
        return last_code(s);
    }
    return fail_with(s, SERVER_DOWN, "cannot connect to " + url + ": " + std::strerror(err));
}

// Binds other with the credentials s's rebind procedure gives for url;
// without a procedure other stays anonymous. Answers as open_side().
int bind_side(Session *s, Session *other, const std::string &url, Deadline deadline,
              const Waiter *w) {
    RebindProc proc = s->rebind_proc.load();
    void *params = s->rebind_params.load();
    if (!proc) return SUCCESS;
    // An operation made from inside the procedure does not call it again.
    if (s->rebinding > 0)
        return fail_with(s, LOCAL_ERROR,
                         "no credentials for " + url + " inside the rebind procedure");

    char *who = nullptr;
    char *cred = nullptr;
    int method = LDAP_AUTH_SIMPLE;
    SaslValues sasl;
    struct Release {  // the procedure's freeit call, once, whatever happens
        Session *s;
        RebindProc proc;
        void *params;
        const char *url;
        char **who, **cred;
        int *method;
        SaslValues *sasl;
        bool done = false;
        void now() {
            if (done) return;
            done = true;
            proc(s, url, who, cred, method, sasl, 1, params);
            s->rebinding--;
        }
        ~Release() { now(); }
    };
    s->rebinding++;
    Release release{s, proc, params, url.c_str(), &who, &cred, &method, &sasl};
    int rc = proc(s, url.c_str(), &who, &cred, &method, &sasl, 0, params);
    if (rc == INTERRUPTED) return INTERRUPTED;
    if (rc != SUCCESS)
        return fail_with(s, rc, "the rebind procedure gave no credentials for " + url);
    if (method == AUTH_SASL) {
        // The whole exchange needs the values; they are wiped after it.
        sasl.password = cred;
        timeval tv;
        rc = sasl_interactive_bind_s(other, who ? who : "", sasl, nullptr, w, deadline.left(&tv));
        release.now();
        if (rc == INTERRUPTED) return INTERRUPTED;
        if (rc == TIMEOUT) return fail_with(s, TIMEOUT, "the time limit ran out binding to " + url);
        if (rc != SUCCESS) copy_error(other, s);
        return rc;
    }
    if (method != LDAP_AUTH_SIMPLE)
        return fail_with(s, AUTH_UNKNOWN,
                         "the rebind procedure asked for a method other than simple or SASL");
    int msgid = simple_bind(other, who ? who : "", cred ? cred : "");
    release.now();  // the copies are wiped as soon as the request is sent
    if (msgid == -1) {
        copy_error(other, s);
        return last_code(s);
    }
    timeval tv;
    LDAPMessage *msg = nullptr;
    int type = wait(other, msgid, LDAP_MSG_ALL, deadline.left(&tv), &msg, w);
    if (type == INTERRUPTED) return INTERRUPTED;
    if (type == 0) {
        ldap_abandon_ext(other->ld, msgid, nullptr, nullptr);
        return fail_with(s, TIMEOUT, "the time limit ran out binding to " + url);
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

Deadline Deadline::after(const timeval *timeout) noexcept {
    Deadline d;
    if (timeout && timeout->tv_sec <= kCenturySec)
        d.at = now_usec() + static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    if (timeout && d.at == 0) d.at = 1;  // a limit, however short, is never none
    return d;
}

const timeval *Deadline::left(timeval *tv) const noexcept {
    if (!at) return nullptr;
    long long usec = at - now_usec();
    if (usec < 0) usec = 0;
    tv->tv_sec = static_cast<time_t>(usec / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return tv;
}

void copy_error(Session *from, Session *to) noexcept {
    int code = SUCCESS;
    Text matched, info;
    error_state(from, &code, &matched, &info);
    int rc = to_libldap(code);
    ldap_set_option(to->ld, LDAP_OPT_RESULT_CODE, &rc);
    ldap_set_option(to->ld, LDAP_OPT_MATCHED_DN, matched.get());
    ldap_set_option(to->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, info.get());
    TextArray urls = error_referrals(from);
    set_referrals(to->ld, urls.get());
}

std::string server_url(const LDAPURLDesc *url) {
    LDAPURLDesc server{};  // scheme, host and port of the URL, nothing else
    server.lud_scheme = url->lud_scheme;
    server.lud_host = url->lud_host;
    server.lud_port = url->lud_port;
    server.lud_scope = LDAP_SCOPE_DEFAULT;
    Text text(ldap_url_desc2str(&server));
    return text ? std::string(text.get()) : std::string();
}

int side_allowed(Session *s, bool secured, const LDAPURLDesc *url, SideUse use) {
    // ldapi:// counts as plain: nothing on a local socket says who listens.
    if (!secured || is_scheme(url, "ldaps") || s->plain_referrals) return SUCCESS;
    if (use == SideUse::REFERRAL)
        return fail_with(s, CONFIDENTIALITY_REQUIRED,
                         "a referral from a secured connection to the plain " + server_url(url) +
                             " is not followed");
    if (s->rebind_proc.load())
        return fail_with(s, CONFIDENTIALITY_REQUIRED,
                         "the rebind procedure's credentials are not sent from a secured "
                         "connection over the plain " +
                             server_url(url));
    return SUCCESS;
}

void set_plain_referrals(Session *s, bool allow) noexcept {
    if (s) s->plain_referrals = allow;
}

bool plain_referrals(const Session *s) noexcept { return s && s->plain_referrals; }

// Not noexcept, and no catch-all: the rebind procedure may take the
// interpreter lock, and a thread ended at exit unwinds through here.
int open_side(Session *s, bool secured, const LDAPURLDesc *url, SideUse use, Deadline deadline,
              const Waiter *w, SessionPtr *out) {
    out->reset();
    try {
        const std::string uri = server_url(url);
        if (uri.empty()) return fail_with(s, NO_MEMORY, "");
        if (int rc = side_allowed(s, secured, url, use)) return rc;
        int err = 0;
        SessionPtr other(create(uri.c_str(), &err));
        if (!other) {
            if (err == ENOMEM) return fail_with(s, NO_MEMORY, "");
            return fail_with(s, PARAM_ERROR, "cannot use the server " + uri);
        }
        copy_settings(s, other.get());
        bound_connect(s, other.get(), deadline);
        int rc = connect_side(s, other.get(), uri, deadline, w);
        if (rc == SUCCESS) rc = bind_side(s, other.get(), uri, deadline, w);
        if (rc != SUCCESS) return rc;
        *out = std::move(other);
        return SUCCESS;
    } catch (const std::bad_alloc &) {
        return fail_with(s, NO_MEMORY, "");
    } catch (const std::exception &) {
        return fail_with(s, LOCAL_ERROR, "");
    }
}

}  // namespace ldaplib
