// Sessions, their error state, and the utilities that need no session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "faults.h"
#include "session_impl.h"

namespace ldaplib {

void MemFree::operator()(char *p) const noexcept { ldap_memfree(p); }
void MsgFree::operator()(Message *m) const noexcept {
    ldap_msgfree(reinterpret_cast<LDAPMessage *>(m));
}
void MemvFree::operator()(char **v) const noexcept { ldap_memvfree(reinterpret_cast<void **>(v)); }

static_assert(sizeof(Value) == sizeof(berval) && offsetof(Value, len) == offsetof(berval, bv_len) &&
                  offsetof(Value, data) == offsetof(berval, bv_val),
              "Value must have the layout of struct berval");
static_assert(sizeof(Mod) == sizeof(LDAPMod) && offsetof(Mod, op) == offsetof(LDAPMod, mod_op) &&
                  offsetof(Mod, type) == offsetof(LDAPMod, mod_type) &&
                  offsetof(Mod, values) == offsetof(LDAPMod, mod_vals),
              "Mod must have the layout of LDAPMod");

const char *err2string(int code) noexcept {
    const char *text = ldap_err2string(to_libldap(code));
    return text ? text : "Unknown error";
}

TextArray explode_dn(const char *dn, int notypes) noexcept {
    errno = 0;
    if (int f = LDAPLIB_FAULT("explode_dn")) {
        errno = f == NO_MEMORY ? ENOMEM : EINVAL;
        return TextArray();
    }
    char **parts = ldap_explode_dn(dn, notypes);
    if (!parts && errno == 0) errno = EINVAL;  // libldap leaves errno 0 for a bad DN
    return TextArray(parts);
}

Text dn2ufn(const char *dn) noexcept {
    errno = 0;
    if (int f = LDAPLIB_FAULT("dn2ufn")) {
        errno = f == NO_MEMORY ? ENOMEM : EINVAL;
        return Text();
    }
    char *ufn = ldap_dn2ufn(dn);
    if (!ufn && errno == 0) errno = EINVAL;
    return Text(ufn);
}

int is_ldap_url(const char *url) noexcept { return ldap_is_ldap_url(url); }

// --- open ------------------------------------------------------------------

namespace {

struct HostPort {
    std::string host;  // as it goes into a URL (IPv6 keeps its brackets)
    std::string port;
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool all_digits(const std::string &s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return std::stoi(s) <= 65535;
}

// Splits one "name", "name:port", "[v6]" or "[v6]:port" item. Only host-name
// characters are accepted, so nothing in host can change the URL built from it.
bool parse_host(const std::string &item, const std::string &default_port, HostPort *out) {
    std::string host, port = default_port;
    if (!item.empty() && item[0] == '[') {
        size_t close = item.find(']');
        if (close == std::string::npos) return false;
        host = item.substr(0, close + 1);
        for (size_t i = 1; i < close; i++) {
            char c = item[i];
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        }
        if (close + 1 < item.size()) {
            if (item[close + 1] != ':') return false;
            port = item.substr(close + 2);
        }
    } else {
        size_t colon = item.find(':');
        host = item.substr(0, colon);
        if (colon != std::string::npos) port = item.substr(colon + 1);
        for (char c : host)
            if (!is_name_char(c)) return false;
    }
    if (host.empty() || !all_digits(port)) return false;
    out->host = host;
    out->port = port;
    return true;
}

// libldap's errno after a failed connect is unreliable; find the cause by
// trying the first host ourselves, with a bounded wait.
int probe_errno(const HostPort &hp) {
    std::string name = hp.host;
    if (name.size() > 2 && name[0] == '[') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *ai = nullptr;
    if (getaddrinfo(name.c_str(), hp.port.c_str(), &hints, &ai) != 0 || !ai) return EHOSTUNREACH;
    int err = ECONNREFUSED;
    for (addrinfo *p = ai; p; p = p->ai_next) {
        int fd =
            socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
            err = ECONNRESET;  // it answers now: the server went away during the handshake
        } else if (errno == EINPROGRESS) {
            // A signal that cuts the poll short is no time-out: poll on.
            const long long until = now_usec() + 3'000'000;
            pollfd pfd{fd, POLLOUT, 0};
            int n;
            do {
                long long left = until - now_usec();
                n = left > 0 ? poll(&pfd, 1, static_cast<int>((left + 999) / 1000)) : 0;
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                err = ETIMEDOUT;
            } else {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
                err = soerr ? soerr : ECONNRESET;
            }
        } else {
            err = errno;
        }
        close(fd);
        if (err != ECONNRESET) break;
    }
    freeaddrinfo(ai);
    return err ? err : ECONNREFUSED;
}

// --- making connections: bounded, and interruptible between slices --------
//
// libldap makes a connection in one call that reads and writes a blocking
// socket: the TLS handshake of an ldaps:// URI or of StartTLS reads until the
// peer answers, and liblber retries a read a signal cut short. While the layer
// makes a connection, a guard sits in the connection's I/O stack, below TLS:
// each read and write first waits for the socket in short slices, with the
// caller's check between them and the deadline over them, so libldap only
// ever reads what has arrived. The guard is pushed by a connect callback that
// libldap calls right after the TCP connect (before TLS), and taken out again
// before the call returns.

// How early a wait that libldap timed may end and still count as timed out.
constexpr long long kTimerSlackUsec = 2000;

constexpr int kGuardLevel = LBER_SBIOD_LEVEL_PROVIDER + 5;  // above TCP, below TLS
constexpr int kGuardSliceMs = 50;

struct Guard {
    const Waiter *w;
    long long deadline;    // now_usec() time
    int stop = 0;          // INTERRUPTED or TIMEOUT once the guard ended the connect
    bool reached = false;  // a TCP connect succeeded (the guard was pushed)
};

// The guard of the connect running on this thread (a signal handler's own
// connect, made from inside the check, nests).
thread_local Guard *current_guard = nullptr;

struct GuardScope {
    Guard *previous;
    explicit GuardScope(Guard *g) : previous(current_guard) { current_guard = g; }
    ~GuardScope() { current_guard = previous; }
    GuardScope(const GuardScope &) = delete;
    GuardScope &operator=(const GuardScope &) = delete;
};

// Waits until fd is ready for events. True when it is (or when poll fails
// otherwise: the read or write reports it); false with g->stop set when the
// deadline passed or the check asked to stop.
bool guard_ready(Guard *g, int fd, short events) {
    for (;;) {
        if (g->stop) return false;
        long long left = g->deadline - now_usec();
        if (left <= 0) {
            g->stop = TIMEOUT;
            return false;
        }
        int ms =
            left < kGuardSliceMs * 1000LL ? static_cast<int>((left + 999) / 1000) : kGuardSliceMs;
        pollfd pfd{fd, events, 0};
        int n = ::poll(&pfd, 1, ms);
        if (n > 0 || (n < 0 && errno != EINTR)) return true;
        if (g->w && g->w->check(g->w->ctx)) {
            g->stop = INTERRUPTED;
            return false;
        }
    }
}

// The errno of a read or write the guard ended: no retry, no EINTR.
int guard_errno(const Guard *g) { return g->stop == TIMEOUT ? ETIMEDOUT : ECONNABORTED; }

int guard_setup(Sockbuf_IO_Desc *d, void *arg) {
    d->sbiod_pvt = arg;
    return 0;
}
int guard_remove(Sockbuf_IO_Desc *) { return 0; }
int guard_ctrl(Sockbuf_IO_Desc *d, int opt, void *arg) { return LBER_SBIOD_CTRL_NEXT(d, opt, arg); }
int guard_close(Sockbuf_IO_Desc *) { return 0; }

int guard_fd(Sockbuf_IO_Desc *d) {
    ber_socket_t fd = -1;
    ber_sockbuf_ctrl(d->sbiod_sb, LBER_SB_OPT_GET_FD, &fd);
    return fd;
}

// One read or write through the next layer once the socket is ready for
// events, retried while the socket has nothing for it yet.
template <typename Next>
ber_slen_t guard_io_step(Sockbuf_IO_Desc *d, short events, Next next) {
    auto *g = static_cast<Guard *>(d->sbiod_pvt);
    for (;;) {
        if (!guard_ready(g, guard_fd(d), events)) {
            errno = guard_errno(g);
            return -1;
        }
        ber_slen_t n = next();
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    }
}

ber_slen_t guard_read(Sockbuf_IO_Desc *d, void *buf, ber_len_t len) {
    return guard_io_step(d, POLLIN, [&] { return LBER_SBIOD_READ_NEXT(d, buf, len); });
}

ber_slen_t guard_write(Sockbuf_IO_Desc *d, void *buf, ber_len_t len) {
    return guard_io_step(d, POLLOUT, [&] { return LBER_SBIOD_WRITE_NEXT(d, buf, len); });
}

Sockbuf_IO guard_io = {guard_setup, guard_remove, guard_ctrl, guard_read, guard_write, guard_close};

int push_guard(Sockbuf *sb, Guard *g) {
    ber_sockbuf_remove_io(sb, &guard_io, kGuardLevel);  // a failed attempt's
    return ber_sockbuf_add_io(sb, &guard_io, kGuardLevel, g);
}

int guard_add(LDAP *, Sockbuf *sb, LDAPURLDesc *, sockaddr *, ldap_conncb *) {
    Guard *g = current_guard;
    if (!g || !sb) return 0;  // a connection libldap makes on its own
    g->reached = true;
    return push_guard(sb, g) == 0 ? 0 : -1;
}
void guard_del(LDAP *, Sockbuf *, ldap_conncb *) {}

ldap_conncb guard_callback = {guard_add, guard_del, nullptr};

// Takes the guard out of ld's connection and leaves its socket non-blocking:
// libldap then keeps a partly received message and returns to its caller, so
// a peer that stops in the middle of a message cannot hold a call past its
// time limit.
void unguard(LDAP *ld) {
    Sockbuf *sb = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb)
        ber_sockbuf_remove_io(sb, &guard_io, kGuardLevel);
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

}  // namespace

long long connect_deadline(LDAP *ld, long long deadline) noexcept {
    const long long now = now_usec();
    long long limit = now + kConnectBoundUsec;
    timeval *net = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net) == LDAP_OPT_SUCCESS && net) {
        limit = now + static_cast<long long>(net->tv_sec) * 1000000 + net->tv_usec;
        ldap_memfree(net);
    } else if (deadline) {
        limit = deadline;
    }
    return deadline && deadline < limit ? deadline : limit;
}

int set_network_timeout(Session *s, long long usec) noexcept {
    timeval tv{-1, 0};  // libldap's "none"; a null value is refused
    if (usec > 0) {
        tv.tv_sec = static_cast<time_t>(usec / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    } else {
        timeval *configured = nullptr;
        if (ldap_get_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &configured) == LDAP_OPT_SUCCESS &&
            configured) {
            tv = *configured;
            ldap_memfree(configured);
        }
    }
    if (ldap_set_option(s->ld, LDAP_OPT_NETWORK_TIMEOUT, &tv) != LDAP_OPT_SUCCESS) {
        set_error(s, LOCAL_ERROR);
        return LOCAL_ERROR;
    }
    return SUCCESS;
}

long long network_timeout(Session *s) noexcept {
    timeval *net = nullptr;
    if (ldap_get_option(s->ld, LDAP_OPT_NETWORK_TIMEOUT, &net) != LDAP_OPT_SUCCESS || !net)
        return kConnectBoundUsec;
    const long long usec = static_cast<long long>(net->tv_sec) * 1000000 + net->tv_usec;
    ldap_memfree(net);
    return usec;
}

int guarded_connect(LDAP *ld, long long deadline, const Waiter *w, int *stop, bool *reached) {
    *stop = 0;
    Guard g{w, deadline};
    GuardScope scope(&g);
    // The TCP connect: libldap's own, non-blocking with the time left as its
    // bound, and a poll a signal cut short is polled again.
    int restart = 0;
    ldap_get_option(ld, LDAP_OPT_RESTART, &restart);
    timeval *net = nullptr;
    ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
    // In whole milliseconds, rounded up: libldap's poll drops the rest, and
    // a connect that ended early would not count as timed out.
    long long left = (deadline - now_usec() + 999) / 1000 * 1000;
    if (left < 1000) left = 1000;
    timeval bound{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &bound);
    ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
    int rc = ldap_connect(ld);
    ldap_set_option(ld, LDAP_OPT_RESTART, restart ? LDAP_OPT_ON : LDAP_OPT_OFF);
    timeval none{-1, 0};  // libldap's "no timeout"; a null value is refused
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, net ? net : &none);
    if (net) ldap_memfree(net);
    unguard(ld);
    if (rc != LDAP_SUCCESS && !g.stop && now_usec() >= deadline - kTimerSlackUsec) g.stop = TIMEOUT;
    *stop = rc == LDAP_SUCCESS ? 0 : g.stop;
    if (reached) *reached = g.reached;
    return rc;
}

int guarded_install_tls(LDAP *ld, long long deadline, const Waiter *w, int *stop) {
    *stop = 0;
    Sockbuf *sb = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb)
        return LDAP_SERVER_DOWN;
    Guard g{w, deadline};
    if (push_guard(sb, &g) != 0) return LDAP_NO_MEMORY;
    int rc = ldap_install_tls(ld);
    unguard(ld);
    *stop = rc == LDAP_SUCCESS ? 0 : g.stop;
    return rc;
}

LDAP *new_handle(const char *uris) noexcept {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, uris) != LDAP_SUCCESS || !ld) return nullptr;
    if (!watch_handle(ld)) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        return nullptr;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Not the process-wide default, which ldap.conf may have relaxed.
    int check = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &check);
    // The configured network timeout (NETWORK_TIMEOUT, LDAPNETWORK_TIMEOUT)
    // came with the process-wide options libldap copies into every handle,
    // and bounds each connect attempt (connect_deadline); the configured TLS
    // names and paths did not, and are copied in here.
    if (!inherit_tls_config(ld)) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        return nullptr;
    }
    // Connections made through guarded_connect carry its guard.
    if (ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &guard_callback) != LDAP_OPT_SUCCESS) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

int connect_errno(const char *host, const char *port) noexcept {
    try {
        return probe_errno(HostPort{host, port});
    } catch (...) {
        return ENOMEM;
    }
}

Session *open(const char *host, int port, int *err) noexcept {
    if (int f = LDAPLIB_FAULT("open")) {
        *err = f == NO_MEMORY ? ENOMEM : ECONNREFUSED;
        return nullptr;
    }
    try {
        const std::string default_port = std::to_string(port == 0 ? 389 : port);
        std::vector<HostPort> hosts;
        std::string all = host ? host : "";
        size_t pos = 0;
        while (pos <= all.size()) {
            size_t end = all.find(' ', pos);
            if (end == std::string::npos) end = all.size();
            std::string item = all.substr(pos, end - pos);
            pos = end + 1;
            if (item.empty()) continue;
            HostPort hp;
            if (!parse_host(item, default_port, &hp)) {
                *err = EINVAL;
                return nullptr;
            }
            hosts.push_back(hp);
        }
        if (hosts.empty()) {
            HostPort hp;
            parse_host("localhost", default_port, &hp);
            hosts.push_back(hp);
        }
        std::string uris;
        for (const HostPort &hp : hosts) {
            if (!uris.empty()) uris += ' ';
            uris += "ldap://" + hp.host + ":" + hp.port;
        }

        LDAP *ld = new_handle(uris.c_str());
        if (!ld) {
            *err = EINVAL;
            return nullptr;
        }
        int stop = 0;
        if (guarded_connect(ld, connect_deadline(ld, 0), nullptr, &stop) != LDAP_SUCCESS) {
            ldap_unbind_ext(ld, nullptr, nullptr);
            *err = stop == TIMEOUT ? ETIMEDOUT : probe_errno(hosts.front());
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

int unbind(Session *s) noexcept {
    if (!s->open) return 0;
    if (s->inherited) {
        drop_inherited(s);  // a forked child's: the parent's connection goes on
        return 0;
    }
    if (int f = LDAPLIB_FAULT("unbind")) {
        set_error(s, f);
        return -1;
    }
    // libldap releases the session whatever the unbind request's fate.
    ldap_unbind_ext(s->ld, nullptr, nullptr);
    s->ld = nullptr;
    s->open = false;
    return 0;
}

void destroy(Session *s) noexcept {
    if (!s) return;
    unbind(s);
    forget_session(s);
    free_ufn_state(s->ufn);
    delete s;
}

bool is_open(const Session *s) noexcept { return s && s->open && !s->inherited; }

namespace {

// Sits in the connection's I/O stack below TLS and notes whether the last
// write found the socket full. libldap then keeps the rest of that request
// (of one request at most; a new one is refused as busy) and writes it from
// a wait that finds the socket writable.
constexpr int kWriteWatchLevel = LBER_SBIOD_LEVEL_PROVIDER + 6;  // above the guard

int watch_setup(Sockbuf_IO_Desc *d, void *arg) {
    d->sbiod_pvt = arg;
    return 0;
}
int watch_remove(Sockbuf_IO_Desc *) { return 0; }
int watch_ctrl(Sockbuf_IO_Desc *d, int opt, void *arg) { return LBER_SBIOD_CTRL_NEXT(d, opt, arg); }
int watch_close(Sockbuf_IO_Desc *) { return 0; }
ber_slen_t watch_read(Sockbuf_IO_Desc *d, void *buf, ber_len_t len) {
    return LBER_SBIOD_READ_NEXT(d, buf, len);
}
ber_slen_t watch_write(Sockbuf_IO_Desc *d, void *buf, ber_len_t len) {
    ber_slen_t n = LBER_SBIOD_WRITE_NEXT(d, buf, len);
    const int err = errno;
    static_cast<Session *>(d->sbiod_pvt)->write_blocked =
        n < 0 && (err == EAGAIN || err == EWOULDBLOCK);
    errno = err;
    return n;
}

Sockbuf_IO write_watch_io = {watch_setup, watch_remove, watch_ctrl,
                             watch_read,  watch_write,  watch_close};

}  // namespace

int socket_fd(Session *s) noexcept {
    int fd = -1;
    if (is_open(s) && ldap_get_option(s->ld, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0) {
        // From now on the session can tell a request held back (see
        // write_pending); the watch goes with the connection.
        Sockbuf *sb = nullptr;
        if (ldap_get_option(s->ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb &&
            !ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &write_watch_io)) {
            s->write_blocked = false;
            ber_sockbuf_add_io(sb, &write_watch_io, kWriteWatchLevel, s);
        }
        return fd;
    }
    set_error(s, SERVER_DOWN);
    return -1;
}

bool write_pending(const Session *s) noexcept { return is_open(s) && s->write_blocked; }

// --- error state -----------------------------------------------------------

int last_code(Session *s) noexcept {
    int code = LDAP_SUCCESS;
    if (s->ld) ldap_get_option(s->ld, LDAP_OPT_RESULT_CODE, &code);
    return to_classic(code);
}

void error_state(Session *s, int *code, Text *matched, Text *info) noexcept {
    *code = last_code(s);
    matched->reset();
    info->reset();
    if (!s->ld) return;
    char *text = nullptr;
    if (ldap_get_option(s->ld, LDAP_OPT_MATCHED_DN, &text) == LDAP_OPT_SUCCESS)
        matched->reset(text);
    text = nullptr;
    if (ldap_get_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_OPT_SUCCESS)
        info->reset(text);
}

TextArray error_referrals(Session *s) noexcept {
    char **urls = nullptr;
    if (!s->ld || ldap_get_option(s->ld, LDAP_OPT_REFERRAL_URLS, &urls) != LDAP_OPT_SUCCESS)
        return TextArray();
    return TextArray(urls);
}

void set_error_code(LDAP *ld, int rc) noexcept {
    ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    ldap_set_option(ld, LDAP_OPT_MATCHED_DN, nullptr);
    ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, nullptr);
    set_referrals(ld, nullptr);
}

void set_referrals(LDAP *ld, char **urls) noexcept {
    // After a null array libldap's next read of the option crashes; an
    // empty one leaves none.
    char *none[] = {nullptr};
    ldap_set_option(ld, LDAP_OPT_REFERRAL_URLS, urls ? urls : none);
}

void set_error(Session *s, int code) noexcept {
    if (s->ld) set_error_code(s->ld, to_libldap(code));
}

// A failure the layer records for another connection (a URL search's own, a
// referral hop's) leaves SERVER_DOWN or LOCAL_ERROR in the session's error
// state, and libldap fails every ldap_result at once while it reads so.
// While the session's own connection is open, a new wait starts from a clean
// state; a connection that libldap dropped has no socket left.
void clear_stale_failure(LDAP *ld) noexcept {
    int code = LDAP_SUCCESS;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    if (code != LDAP_SERVER_DOWN && code != LDAP_LOCAL_ERROR) return;
    int fd = -1;
    if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return;
    code = LDAP_SUCCESS;
    ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code);
}

int client_failure(Session *s, int rc) noexcept {
    if (rc == LDAP_SUCCESS) rc = LDAP_LOCAL_ERROR;
    // Also when libldap recorded rc itself: it leaves the texts as they were.
    set_error(s, to_classic(rc));
    return to_classic(rc);
}

}  // namespace ldaplib
