// What the layer keeps of a session, shared by the layer's own files only.
#pragma once

#include <ldap.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ldaplib.h"

namespace ldaplib {

struct Pending;  // requests that a referral may send elsewhere (referrals.cpp)
struct PendingFree {
    void operator()(Pending *p) const noexcept;
};

// Owners of libldap's own types inside the layer (the module's are in
// ldaplib.h), and the one test for the last message of a response.
struct LdapMsgFree {  // ldap_msgfree: a message chain
    void operator()(LDAPMessage *m) const noexcept { ldap_msgfree(m); }
};
using LdapMessagePtr = std::unique_ptr<LDAPMessage, LdapMsgFree>;
struct UrlFree {  // ldap_free_urldesc: a parsed URL
    void operator()(LDAPURLDesc *u) const noexcept { ldap_free_urldesc(u); }
};
using UrlPtr = std::unique_ptr<LDAPURLDesc, UrlFree>;

// Whether a message of this type ends its request (entries, references and
// intermediate responses do not).
inline bool is_final(int type) {
    return type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE &&
           type != LDAP_RES_INTERMEDIATE;
}

// A request's controls in libldap's shape, pointing into the Controls it was
// made from (which must outlive it). get() is null for no controls.
class ControlArray {
public:
    ControlArray() = default;
    // False without memory (the array is then empty).
    bool fill(const Controls *c) noexcept;
    LDAPControl **get() noexcept { return ptrs_.empty() ? nullptr : ptrs_.data(); }

private:
    std::vector<LDAPControl> ctrls_;
    std::vector<LDAPControl *> ptrs_;
};

// A request's server and client controls in libldap's shape.
struct RequestArrays {
    ControlArray server, client;
    // False without memory, with the error state set to NO_MEMORY.
    bool fill(Session *s, const RequestControls *c) noexcept;
};

struct UfnState;  // filters and prefix of searches by user-friendly name (ufn.cpp)
void free_ufn_state(UfnState *state) noexcept;

struct Session {
    LDAP *ld = nullptr;
    bool open = false;
    // Values libldap does not keep: the LBER options byte, the referral hop
    // limit (libldap's own is fixed) and option bits without a libldap meaning.
    signed char lberoptions = 0;
    int refhoplimit = 5;
    int extra_bits = 0;
    // Referral following is the layer's (referrals.cpp): libldap's own is
    // switched off before the first response is read, and its setting moves
    // here (OPT_REFERRALS).
    bool follow_referrals = true;
    bool referrals_taken = false;
    int rebinding = 0;             // > 0 while the rebind procedure runs
    bool plain_referrals = false;  // see set_plain_referrals()
    // TLS settings the caller gave, which replaced the configured ones
    // (kCallerTrust: CA file and folder; kCallerIdentity: certificate and key).
    int caller_tls = 0;
    // The SASL security properties last set (libldap cannot read them back),
    // for the connections the layer opens to other servers.
    std::string sasl_secprops;
    // Written under the module's lock, read by an operation that runs without it.
    std::atomic<RebindProc> rebind_proc{nullptr};
    std::atomic<void *> rebind_params{nullptr};
    std::unique_ptr<Pending, PendingFree> pending;
    UfnState *ufn = nullptr;  // from the first ufn_setfilter or ufn_setprefix on
    // Fork safety (fork.cpp): the registry's links, the module's hook, and
    // whether this process is a child that inherited the session.
    Session *fork_prev = nullptr;
    Session *fork_next = nullptr;
    bool fork_registered = false;
    void (*in_child)(void *ctx) = nullptr;
    void *child_ctx = nullptr;
    bool inherited = false;
    // The last write found the socket full (kept once socket_fd() was asked).
    bool write_blocked = false;
    // Requests whose messages are their owner's (claim(), and each wait for
    // one request while it waits), once for each claim, and the messages of
    // theirs that a poll() or a wait for any request came across, one each,
    // in the order they arrived, kept for the owner's next wait (poll.cpp).
    std::vector<int> claimed;
    std::map<int, std::deque<LdapMessagePtr>> held;
};

// libldap's client codes -1 .. -10 as 81 .. 90; everything else unchanged.
inline int to_classic(int code) { return (code <= -1 && code >= -10) ? 80 - code : code; }
inline int to_libldap(int code) { return (code >= 81 && code <= 90) ? 80 - code : code; }

// The session's last result code, classic numbering.
int last_code(Session *s) noexcept;

// Sets ld's error state to rc (libldap numbering) with no matched DN, no
// diagnostic text and no referral URLs. Every failure the client finds
// itself is recorded through it (set_error, client_failure and the texts
// set after them), so that none carries the texts of an earlier response;
// libldap, which keeps those texts when it fails a call itself, is followed
// by it too.
void set_error_code(LDAP *ld, int rc) noexcept;

// Sets the referral URLs of ld's error state to a copy of urls (null-
// terminated; null for none).
void set_referrals(LDAP *ld, char **urls) noexcept;

// Records a client-side failure rc (libldap numbering) in the error state,
// with no matched DN and no text (SUCCESS counts as LOCAL_ERROR); returns rc
// in classic numbering.
int client_failure(Session *s, int rc) noexcept;

// Clears a SERVER_DOWN or LOCAL_ERROR that another connection left in ld's
// error state while ld's own connection is open; done before each wait.
void clear_stale_failure(LDAP *ld) noexcept;

// One slice of a sliced wait: ldap_result on ld for at most 50 ms, less
// when the deadline (now_usec() time, 0 for none) is nearer. A signal that
// cuts the poll short is no failure: the poll goes on for the rest of the
// slice, and the session's restart setting is as it was.
int result_slice(LDAP *ld, int msgid, int all, long long deadline, LDAPMessage **out) noexcept;

// For loops that keep receiving, and so never come to the check after a
// slice in which nothing arrived: runs w's check (null: none) once at least
// kPacedCheckUsec have passed since the last such check on this thread, so
// that a stream of messages costs a check every so often and not one each.
// True when the check asked to stop.
constexpr long long kPacedCheckUsec = 50'000;
bool paced_check(const Waiter *w);

// --- Messages kept for the request that owns them (poll.cpp) ----------------

// Adds a claim of msgid (see claim()) when it is a request's id: true, or
// false when none was added (no memory, or no request's id).
bool claim_one(Session *s, int msgid) noexcept;
// Whether msgid is claimed by any caller.
bool claimed(const Session *s, int msgid) noexcept;
// Takes back one claim of msgid, if any is left.
void unclaim_one(Session *s, int msgid) noexcept;
// Drops every claim of msgid and the messages kept for it (its request is
// over: abandoned, or its final result given out).
void drop_claims(Session *s, int msgid) noexcept;
// Keeps chain, taken for another caller's claimed request, for that
// request's owner: true, or false without memory (chain is then still the
// caller's).
bool hold(Session *s, LDAPMessage *chain) noexcept;
// What a wait for msgid takes first of the messages kept for it, as
// ldap_result would give it for all (LDAP_MSG_ONE: the first; else all of
// them as one chain, for LDAP_MSG_ALL only once the final result is among
// them), or null.
LDAPMessage *take_held(Session *s, int msgid, int all) noexcept;
// chain (what ldap_result gave for msgid with LDAP_MSG_ALL) with the
// messages kept for msgid before it.
LDAPMessage *join_held(Session *s, int msgid, LDAPMessage *chain) noexcept;
// What a poll() or a wait for any request takes first of the messages kept
// for a request that nobody claims any more (its owner's wait was over
// before they came), as take_held() gives them; or null.
LDAPMessage *take_unclaimed(Session *s, int all) noexcept;

// Waits for the whole response to msgid and answers its result code; the
// response goes to *keep when keep is given.
int finish(Session *s, int msgid, const Waiter *w, MessagePtr *keep = nullptr);

// Waits for msgid (see result()); the type returned is the first message's.
int wait(Session *s, int msgid, int all, const timeval *timeout, LDAPMessage **out,
         const Waiter *w);

// A libldap handle for uris, not yet connected: LDAPv3, the certificate
// check at demand, and libldap's configured TLS settings. Null when uris do
// not parse (or without memory).
LDAP *new_handle(const char *uris) noexcept;

// Gives ld a TLS context of its own (LDAP_OPT_X_TLS_NEWCTX) made from its
// settings, with the CAs of a CA folder read by the layer, and with GnuTLS
// the system's store when no CA is named (trust.cpp). False with *why set
// (a text that starts "TLS: ") when no context could be made.
bool new_tls_context(LDAP *ld, std::string *why);

// Copies the TLS settings of libldap's configuration (ldap.conf, ldaprc,
// LDAPTLS_*), which a new handle lacks, into ld. False without memory.
bool inherit_tls_config(LDAP *ld) noexcept;

// How long one attempt to make a connection (TCP connect and TLS handshake)
// may take when neither the caller nor the session's network timeout says.
constexpr long long kConnectBoundUsec = 10'000'000;

// The deadline (now_usec() time) of one attempt to connect ld: the session's
// network timeout from now, else the caller's deadline (0 for none), else
// kConnectBoundUsec from now; never past the caller's deadline.
long long connect_deadline(LDAP *ld, long long deadline) noexcept;

// ldap_connect on a handle from new_handle, ending by deadline: a signal that
// cuts a wait short is waited past, and the reads and writes of a TLS
// handshake wait in slices with w's check (null: none) between them. Answers
// libldap's code; on failure *stop is TIMEOUT or INTERRUPTED when the deadline
// or the check ended it, else 0; *reached (when given) tells whether a TCP
// connect succeeded, so that a failure came after it (the TLS handshake). The
// connected socket is left non-blocking.
int guarded_connect(LDAP *ld, long long deadline, const Waiter *w, int *stop,
                    bool *reached = nullptr);

// ldap_install_tls on ld's connection, bounded and interruptible the same way.
int guarded_install_tls(LDAP *ld, long long deadline, const Waiter *w, int *stop);

// Why a connect to host:port failed, found by trying it (host as in a URL,
// IPv6 in brackets): an errno value, never 0; ECONNRESET when it answers now.
int connect_errno(const char *host, const char *port) noexcept;

// --- Fork safety (fork.cpp) -------------------------------------------------

// Registers a new handle, so that a child made by fork() finds its sockets:
// true, or false (the handle is then the caller's to free, unwatched).
bool watch_handle(LDAP *ld) noexcept;

// Takes s out of the registry (destroy()).
void forget_session(Session *s) noexcept;

// Ends an inherited session in the child without a word to the server and
// without touching its libldap handle: its sockets (/dev/null by now) are
// closed, and the session reads as unbound.
void drop_inherited(Session *s) noexcept;
// --- Connections of the layer's own to other servers (side_session.cpp) ------

struct SessionFree {
    void operator()(Session *s) const noexcept { destroy(s); }
};
using SessionPtr = std::unique_ptr<Session, SessionFree>;

// Sets to's error state to from's: code, matched DN, diagnostic text and
// referral URLs.
void copy_error(Session *from, Session *to) noexcept;

// What a side session is for: a referral hop, or a URL search the caller asked.
enum class SideUse { REFERRAL, URL_SEARCH };

// The URL that names the server of url to the rebind procedure and in
// diagnostic texts: scheme, host and port only. Empty without memory.
std::string server_url(const LDAPURLDesc *url);

// Whether a connection that carries TLS (secured) may lead to the server of
// url: not over a plain connection (ldap://, or an ldapi:// socket) unless
// set_plain_referrals allows it; with use URL_SEARCH, where the caller chose
// the server, only the rebind procedure's credentials are kept off it.
// SUCCESS, or CONFIDENTIALITY_REQUIRED with s's error state set.
int side_allowed(Session *s, bool secured, const LDAPURLDesc *url, SideUse use);

// Opens a session to the server of url (its scheme, host and port) with s's
// settings: the session values, the rebind procedure, the TLS settings and
// check level, the network timeout and the plain-referral switch, once
// side_allowed() agrees (secured: the connection that named the server
// carries TLS); connects it within the network timeout and the deadline;
// binds it with the rebind procedure's credentials for that server (told
// its URL; anonymous without a procedure), waiting with w against the
// deadline. SUCCESS with *out set; INTERRUPTED (the waiter or the procedure
// stopped it); TIMEOUT when the deadline passed; else the code of the
// failure. Every failure but INTERRUPTED sets s's error state with a text
// that says why.
int open_side(Session *s, bool secured, const LDAPURLDesc *url, SideUse use, Deadline deadline,
              const Waiter *w, SessionPtr *out);

// --- Following referrals (referrals.cpp) -------------------------------------

// Moves libldap's referral setting into the layer and switches libldap's
// chasing off; done once, before the session's first response is read.
void take_referrals(Session *s) noexcept;

// Keep a copy of a request just sent, so that a referral can repeat it
// elsewhere. Each returns msgid unchanged (-1 included, when nothing is kept).
int remember_update(Session *s, int msgid, bool add, const char *dn, Mod **mods) noexcept;
int remember_delete(Session *s, int msgid, const char *dn) noexcept;
int remember_rename(Session *s, int msgid, const char *dn, const char *newrdn, const char *newsup,
                    int delold) noexcept;
int remember_compare(Session *s, int msgid, const char *dn, const char *attr,
                     const Value *value) noexcept;
int remember_search(Session *s, int msgid, const char *base, int scope, const char *filter,
                    char **attrs, int attrsonly, bool keep_going = false) noexcept;

// Adds the server controls to the copy kept for msgid, if any; msgid unchanged.
int remember_controls(Session *s, int msgid, const RequestControls *c) noexcept;

// Drops the copy of msgid's request (abandoned, or its response given out),
// and its claims with the messages kept for it.
void forget(Session *s, int msgid) noexcept;

// Called by wait() with each message (chain) that ldap_result gave, of the
// given type. Follows what the message refers to and puts the outcome in
// *out; answers the type of the first message of *out, 0 when the message
// was used up and nothing is to be given out (wait on), -1 with the error
// state set, or INTERRUPTED. deadline_usec 0 means no limit.
int follow(Session *s, long long deadline_usec, int type, LDAPMessage **out, const Waiter *w);

}  // namespace ldaplib
