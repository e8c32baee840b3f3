// What a child made by fork() does with the connections of its parent.
//
// A child shares its parent's sockets: a request, an UnbindRequest or a TLS
// close_notify the child writes lands in the parent's connection, a reply
// may be read by either, and shutdown() would cut both. So the layer keeps
// a registry of the sockets of every libldap handle it made (kept up to date
// by libldap's connection callbacks) and of the sessions the module holds.
// In the child, a pthread_atfork handler puts /dev/null in place of each of
// those sockets (the same fd number, so it is not reused by a file the child
// opens and whatever is still written goes nowhere) and marks each session
// inherited: it reads as unbound, and its libldap handle is never used again,
// not even to free it, since a thread of the parent that the child does not
// have may have held the handle's locks. Its memory stays in the registry.
//
// The registry is plain C data behind one mutex; it never holds a Python
// object, so it serves every interpreter of the process.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <new>

#include "session_impl.h"

namespace ldaplib {

namespace {

// libldap keeps one connection per handle (its own referral chasing is off);
// a few more slots cover a reconnect that opens the next before closing.
constexpr int MAX_SOCKETS = 4;

struct Watch {
    ldap_conncb cb{};    // installed on the handle; lc_arg points back here
    LDAP *ld = nullptr;  // kept so that an inherited handle stays reachable
    int fds[MAX_SOCKETS] = {-1, -1, -1, -1};
    Watch *prev = nullptr;
    Watch *next = nullptr;
};

pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
Watch *watches = nullptr;     // every handle made and not yet freed by libldap
Session *sessions = nullptr;  // every session given a child hook, until destroyed
pthread_once_t handlers_once = PTHREAD_ONCE_INIT;
bool handlers_installed = false;

class Locked {
public:
    Locked() { pthread_mutex_lock(&registry_mutex); }
    ~Locked() { pthread_mutex_unlock(&registry_mutex); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

int socket_of(Sockbuf *sb) {
    ber_socket_t fd = -1;
    if (!sb || ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) != 1) return -1;
    return fd;
}

// libldap's callback once a connection of the handle is up.
int on_connect(LDAP *, Sockbuf *sb, LDAPURLDesc *, sockaddr *, ldap_conncb *cb) {
    int fd = socket_of(sb);
    if (fd < 0) return 0;
    auto *w = static_cast<Watch *>(cb->lc_arg);
    Locked locked;
    for (int &slot : w->fds) {
        if (slot < 0) {
            slot = fd;
            break;
        }
    }
    return 0;
}

// libldap's callback before it closes a connection of the handle, and with
// a null sb just before it frees the handle.
void on_close(LDAP *, Sockbuf *sb, ldap_conncb *cb) {
    auto *w = static_cast<Watch *>(cb->lc_arg);
    if (!sb) {
        {
            Locked locked;
            if (w->prev) w->prev->next = w->next;
            if (w->next) w->next->prev = w->prev;
            if (watches == w) watches = w->next;
        }
        delete w;
        return;
    }
    int fd = socket_of(sb);
    Locked locked;
    for (int &slot : w->fds)
        if (slot == fd) slot = -1;
}

void before_fork() { pthread_mutex_lock(&registry_mutex); }

void after_fork_in_parent() { pthread_mutex_unlock(&registry_mutex); }

// In the child, in the thread that forked, which holds the registry since
// before_fork. Only async-signal-safe calls and plain stores: the child's
// other threads are gone, and whatever they held stays held.
void after_fork_in_child() {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Again in a grandchild: /dev/null in place of /dev/null changes nothing,
    // and a socket a call of this thread opened since is covered too.
    for (Watch *w = watches; w; w = w->next) {
        for (int &fd : w->fds) {
            if (fd < 0) continue;
            if (fd == null) {
                fd = -1;  // closed already, and the number taken by /dev/null
            } else if (null < 0 || dup3(null, fd, O_CLOEXEC) < 0) {
                // Closing is silent too: the parent keeps the socket open,
                // and nothing will use this handle again.
                close(fd);
                fd = -1;
            }
        }
    }
    if (null >= 0) close(null);
    for (Session *s = sessions; s; s = s->fork_next) {
        s->inherited = true;
        if (s->in_child) s->in_child(s->child_ctx);
    }
    pthread_mutex_unlock(&registry_mutex);
}

void install_handlers() {
    handlers_installed =
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
}

}  // namespace

bool watch_handle(LDAP *ld) noexcept {
    pthread_once(&handlers_once, install_handlers);
    if (!handlers_installed) return false;
    auto *w = new (std::nothrow) Watch;
    if (!w) return false;
    w->ld = ld;
    w->cb.lc_add = on_connect;
    w->cb.lc_del = on_close;
    w->cb.lc_arg = w;
    {
        Locked locked;
        w->next = watches;
        if (watches) watches->prev = w;
        watches = w;
    }
    // From here on libldap frees w (through on_close) with the handle.
    if (ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &w->cb) == LDAP_OPT_SUCCESS) return true;
    {
        Locked locked;
        if (w->next) w->next->prev = nullptr;
        watches = w->next;
    }
    delete w;
    return false;
}

void on_fork_child(Session *s, void (*in_child)(void *ctx), void *ctx) noexcept {
    Locked locked;
    s->in_child = in_child;
    s->child_ctx = ctx;
    if (s->fork_registered) return;
    s->fork_registered = true;
    s->fork_prev = nullptr;
    s->fork_next = sessions;
    if (sessions) sessions->fork_prev = s;
    sessions = s;
}

void forget_session(Session *s) noexcept {
    Locked locked;
    if (!s->fork_registered) return;
    if (s->fork_prev) s->fork_prev->fork_next = s->fork_next;
    if (s->fork_next) s->fork_next->fork_prev = s->fork_prev;
    if (sessions == s) sessions = s->fork_next;
    s->fork_registered = false;
}

void drop_inherited(Session *s) noexcept {
    {
        Locked locked;
        for (Watch *w = watches; w; w = w->next) {
            if (w->ld != s->ld) continue;
            for (int &fd : w->fds) {
                if (fd >= 0) close(fd);  // /dev/null by now
                fd = -1;
            }
        }
    }
    s->ld = nullptr;  // the Watch keeps the handle
    s->open = false;
}

}  // namespace ldaplib
