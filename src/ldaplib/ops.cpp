// Directory operations, waits and results on libldap's current API.
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "faults.h"
#include "session_impl.h"

namespace ldaplib {

namespace {

// Slice of a wait between two checks of the caller's waiter.
constexpr long kSliceUsec = 50'000;
constexpr long long kCenturySec = 100LL * 366 * 24 * 3600;

// A request the test build's fault hook refused: -1 with the error state set.
[[maybe_unused]] int refused(Session *s, int code) {
    set_error(s, code);
    return -1;
}

// The message id of an asynchronous request, or -1 with the error state set.
int started(Session *s, int rc, int msgid) {
    if (rc == LDAP_SUCCESS) return msgid;
    client_failure(s, rc);
    return -1;
}

}  // namespace

int finish(Session *s, int msgid, const Waiter *w, MessagePtr *keep) {
    LDAPMessage *msg = nullptr;
    int type = wait(s, msgid, LDAP_MSG_ALL, nullptr, &msg, w);
    if (type == INTERRUPTED) return INTERRUPTED;
    if (type <= 0) {
        int code = last_code(s);
        return code == SUCCESS ? client_failure(s, LDAP_LOCAL_ERROR) : code;
    }
    MessagePtr owned(reinterpret_cast<Message *>(msg));
    int code = result_code(s, owned.get());
    if (keep) *keep = std::move(owned);
    return code;
}

namespace {

int sync(Session *s, int msgid, const Waiter *w) {
    if (msgid == -1) return last_code(s);
    return finish(s, msgid, w);
}

}  // namespace

long long now_usec() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int result_slice(LDAP *ld, int msgid, int all, long long deadline, LDAPMessage **out) noexcept {
    long long slice = kSliceUsec;
    if (deadline) {
        long long left = deadline - now_usec();
        if (left < 0) left = 0;
        if (left < slice) slice = left;
    }
    timeval tv{static_cast<time_t>(slice / 1000000), static_cast<suseconds_t>(slice % 1000000)};
    // Without restart, libldap reports a poll cut short by a signal as
    // SERVER_DOWN and keeps that code, which then fails every ldap_result on
    // the session until the next request. With restart on, it polls again
    // for what is left of the slice, and the signal's handler runs when the
    // caller checks its waiter. The caller's own setting is put back.
    int restart = 0;
    ldap_get_option(ld, LDAP_OPT_RESTART, &restart);
    if (!restart) ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
    errno = 0;
    int type = ldap_result(ld, msgid, all, &tv, out);
    if (!restart) {
        int err = errno;
        ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_OFF);
        errno = err;
    }
    if (type == -1) {
        // libldap reports a response it had no memory to read as SERVER_DOWN
        // (or DECODING_ERROR) and drops the connection; errno tells the cause.
        int code = LDAP_OTHER;
        if (errno == ENOMEM)
            code = LDAP_NO_MEMORY;
        else
            ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
        int err = errno;
        set_error_code(ld, code);  // not the texts of an earlier response
        errno = err;
    }
    return type;
}

bool paced_check(const Waiter *w) {
    if (!w) return false;
    thread_local long long due = 0;
    const long long now = now_usec();
    if (now < due) return false;
    due = now + kPacedCheckUsec;
    return w->check(w->ctx) != 0;
}

namespace {

// A wait's claim of the request it waits for, for as long as it waits; once
// it gives out the request's final result, the request's other claims (an
// iterator's) go too.
class WaitClaim {
public:
    WaitClaim(Session *s, int msgid, LDAPMessage **out)
        : s_(s), msgid_(msgid), out_(out), held_(claim_one(s, msgid)) {}
    ~WaitClaim() {
        if (!held_) return;
        unclaim_one(s_, msgid_);
        if (!*out_ || !claimed(s_, msgid_)) return;
        for (LDAPMessage *m = *out_; m; m = ldap_next_message(s_->ld, m)) {
            if (!is_final(ldap_msgtype(m))) continue;
            drop_claims(s_, msgid_);
            return;
        }
    }
    WaitClaim(const WaitClaim &) = delete;
    WaitClaim &operator=(const WaitClaim &) = delete;

private:
    Session *s_;
    int msgid_;
    LDAPMessage **out_;
    bool held_;
};

// A wait its waiter stopped: the request waited for is abandoned.
int interrupted(Session *s, int msgid) noexcept {
    if (msgid > 0) {
        ldap_abandon_ext(s->ld, msgid, nullptr, nullptr);
        forget(s, msgid);
    }
    return INTERRUPTED;
}

}  // namespace

int wait(Session *s, int msgid, int all, const timeval *timeout, LDAPMessage **out,
         const Waiter *w) {
    *out = nullptr;
    take_referrals(s);  // before any response is read
    clear_stale_failure(s->ld);
    // A limit beyond a century is no limit (and cannot overflow the clock).
    if (timeout && timeout->tv_sec > kCenturySec) timeout = nullptr;
    const long long deadline =
        timeout ? now_usec() + static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec
                : 0;
    WaitClaim claim(s, msgid, out);
    const bool any = msgid == LDAP_RES_ANY;
    // A poll gives its message back at once: its caller looks for signals.
    const bool polls = timeout && timeout->tv_sec == 0 && timeout->tv_usec == 0;
    for (;;) {
        if (int f = LDAPLIB_FAULT("wait")) return refused(s, f);
        // What a poll() (or a wait for any request) kept for this wait comes
        // first, in the order it arrived.
        int type = 0;
        if ((*out = any ? take_unclaimed(s, all) : take_held(s, msgid, all))) {
            type = ldap_msgtype(*out);
        } else {
            type = result_slice(s->ld, msgid, all, timeout ? deadline : 0, out);
            if (type > 0 && all == LDAP_MSG_ALL) {
                *out = join_held(s, ldap_msgid(*out), *out);
                type = ldap_msgtype(*out);
            }
        }
        const bool received = type > 0;
        if (received && any && claimed(s, ldap_msgid(*out)) && hold(s, *out)) {
            *out = nullptr;  // kept for the request's owner
            type = 0;
        } else if (received) {
            // Referrals are followed here; a poll's follow-up is not cut short.
            type = follow(s, timeout && deadline > now_usec() ? deadline : 0, type, out, w);
            // A server that was down left its failure in the error state.
            if (type == 0) clear_stale_failure(s->ld);
        }
        if (type > 0 && !any && !polls && all != LDAP_MSG_ALL && !is_final(type) &&
            paced_check(w)) {
            // A stream of messages is interruptible too.
            ldap_msgfree(*out);
            *out = nullptr;
            return interrupted(s, msgid);
        }
        if (type != 0) return type;
        if (timeout && now_usec() >= deadline) return 0;
        if (received ? paced_check(w) : w && w->check(w->ctx)) return interrupted(s, msgid);
    }
}

int abandon(Session *s, int msgid) noexcept {
    if (int f = LDAPLIB_FAULT("abandon")) return refused(s, f);
    if (msgid < 0) {  // libldap asserts on negative ids
        set_error(s, PARAM_ERROR);
        return -1;
    }
    int rc = ldap_abandon_ext(s->ld, msgid, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        client_failure(s, rc);
        return -1;
    }
    forget(s, msgid);
    return 0;
}

int simple_bind(Session *s, const char *who, const char *passwd,
                const RequestControls *c) noexcept {
    if (int f = LDAPLIB_FAULT("simple_bind")) return refused(s, f);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    berval cred{passwd ? std::strlen(passwd) : 0, const_cast<char *>(passwd)};
    int msgid = -1;
    int rc = ldap_sasl_bind(s->ld, who, LDAP_SASL_SIMPLE, &cred, ctrls.server.get(),
                            ctrls.client.get(), &msgid);
    return started(s, rc, msgid);
}

int simple_bind_s(Session *s, const char *who, const char *passwd, const Waiter *w) {
    return sync(s, simple_bind(s, who, passwd), w);
}

int bind(Session *s, const char *who, const char *cred, int method) noexcept {
    if (method != LDAP_AUTH_SIMPLE) {
        set_error(s, AUTH_UNKNOWN);
        return -1;
    }
    return simple_bind(s, who, cred);
}

int bind_s(Session *s, const char *who, const char *cred, int method, const Waiter *w) {
    if (method != LDAP_AUTH_SIMPLE) {
        set_error(s, AUTH_UNKNOWN);
        return AUTH_UNKNOWN;
    }
    return simple_bind_s(s, who, cred, w);
}

int add(Session *s, const char *dn, Mod **mods, const RequestControls *c) noexcept {
    if (int f = LDAPLIB_FAULT("add")) return refused(s, f);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    int msgid = -1;
    int rc = ldap_add_ext(s->ld, dn, reinterpret_cast<LDAPMod **>(mods), ctrls.server.get(),
                          ctrls.client.get(), &msgid);
    msgid = remember_update(s, started(s, rc, msgid), true, dn, mods);
    return remember_controls(s, msgid, c);
}

int add_s(Session *s, const char *dn, Mod **mods, const Waiter *w) {
    return sync(s, add(s, dn, mods), w);
}

int modify(Session *s, const char *dn, Mod **mods, const RequestControls *c) noexcept {
    if (int f = LDAPLIB_FAULT("modify")) return refused(s, f);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    int msgid = -1;
    int rc = ldap_modify_ext(s->ld, dn, reinterpret_cast<LDAPMod **>(mods), ctrls.server.get(),
                             ctrls.client.get(), &msgid);
    msgid = remember_update(s, started(s, rc, msgid), false, dn, mods);
    return remember_controls(s, msgid, c);
}

int modify_s(Session *s, const char *dn, Mod **mods, const Waiter *w) {
    return sync(s, modify(s, dn, mods), w);
}

int modrdn2(Session *s, const char *dn, const char *newrdn, int delold) noexcept {
    if (int f = LDAPLIB_FAULT("modrdn2")) return refused(s, f);
    int msgid = -1;
    int rc = ldap_rename(s->ld, dn, newrdn, nullptr, delold, nullptr, nullptr, &msgid);
    return remember_rename(s, started(s, rc, msgid), dn, newrdn, nullptr, delold);
}

int modrdn2_s(Session *s, const char *dn, const char *newrdn, int delold, const Waiter *w) {
    return sync(s, modrdn2(s, dn, newrdn, delold), w);
}

int delete_(Session *s, const char *dn, const RequestControls *c) noexcept {
    if (int f = LDAPLIB_FAULT("delete")) return refused(s, f);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    int msgid = -1;
    int rc = ldap_delete_ext(s->ld, dn, ctrls.server.get(), ctrls.client.get(), &msgid);
    msgid = remember_delete(s, started(s, rc, msgid), dn);
    return remember_controls(s, msgid, c);
}

int delete_s(Session *s, const char *dn, const Waiter *w) { return sync(s, delete_(s, dn), w); }

int compare(Session *s, const char *dn, const char *attr, const Value *value,
            const RequestControls *c) noexcept {
    if (int f = LDAPLIB_FAULT("compare")) return refused(s, f);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    int msgid = -1;
    berval bv{value->len, value->data};
    int rc = ldap_compare_ext(s->ld, dn, attr, &bv, ctrls.server.get(), ctrls.client.get(), &msgid);
    msgid = remember_compare(s, started(s, rc, msgid), dn, attr, value);
    return remember_controls(s, msgid, c);
}

int compare_s(Session *s, const char *dn, const char *attr, const Value *value, const Waiter *w) {
    return sync(s, compare(s, dn, attr, value), w);
}

int search(Session *s, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
           const RequestControls *c, int sizelimit, bool keep_going) noexcept {
    if (int f = LDAPLIB_FAULT("search")) return refused(s, f);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    int msgid = -1;
    // No timeout, and a size limit of -1 sends the session's own.
    int rc = ldap_search_ext(s->ld, base, scope, filter, attrs, attrsonly, ctrls.server.get(),
                             ctrls.client.get(), nullptr, sizelimit, &msgid);
    msgid = remember_search(s, started(s, rc, msgid), base, scope, filter, attrs, attrsonly,
                            keep_going);
    return remember_controls(s, msgid, c);
}

int rename(Session *s, const char *dn, const char *newrdn, const char *newsup, int delold,
           const RequestControls *c) noexcept {
    if (int f = LDAPLIB_FAULT("rename")) return refused(s, f);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    int msgid = -1;
    int rc = ldap_rename(s->ld, dn, newrdn, newsup, delold, ctrls.server.get(), ctrls.client.get(),
                         &msgid);
    msgid = remember_rename(s, started(s, rc, msgid), dn, newrdn, newsup, delold);
    return remember_controls(s, msgid, c);
}

int extended(Session *s, const char *oid, const Value *value, const RequestControls *c) noexcept {
    if (int f = LDAPLIB_FAULT("extended")) return refused(s, f);
    if (!oid || !*oid) {  // libldap asserts on an empty name
        set_error(s, PARAM_ERROR);
        return -1;
    }
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    take_referrals(s);  // an extended operation's referral is given out, not followed
    berval bv{value ? value->len : 0, value ? value->data : nullptr};
    int msgid = -1;
    int rc = ldap_extended_operation(s->ld, oid, value ? &bv : nullptr, ctrls.server.get(),
                                     ctrls.client.get(), &msgid);
    return started(s, rc, msgid);
}

int passwd(Session *s, const Value *user, const Value *oldpw, const Value *newpw,
           const RequestControls *c) noexcept {
    if (int f = LDAPLIB_FAULT("passwd")) return refused(s, f);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    take_referrals(s);
    auto bv = [](const Value *v) { return berval{v ? v->len : 0, v ? v->data : nullptr}; };
    berval u = bv(user), o = bv(oldpw), n = bv(newpw);
    int msgid = -1;
    int rc = ldap_passwd(s->ld, user ? &u : nullptr, oldpw ? &o : nullptr, newpw ? &n : nullptr,
                         ctrls.server.get(), ctrls.client.get(), &msgid);
    return started(s, rc, msgid);
}

int cancel(Session *s, int msgid, const RequestControls *c) noexcept {
    if (int f = LDAPLIB_FAULT("cancel")) return refused(s, f);
    RequestArrays ctrls;
    if (!ctrls.fill(s, c)) return -1;
    take_referrals(s);
    int id = -1;
    int rc = ldap_cancel(s->ld, msgid, ctrls.server.get(), ctrls.client.get(), &id);
    return started(s, rc, id);
}

int wait_response(Session *s, int msgid, const timeval *timeout, MessagePtr *chain,
                  const Waiter *w) {
    chain->reset();
    LDAPMessage *msg = nullptr;
    int type = wait(s, msgid, LDAP_MSG_ALL, timeout, &msg, w);
    if (type == INTERRUPTED) return INTERRUPTED;
    if (type == 0) {
        ldap_abandon_ext(s->ld, msgid, nullptr, nullptr);
        forget(s, msgid);
        set_error(s, TIMEOUT);
        return TIMEOUT;
    }
    if (type < 0) {
        int code = last_code(s);
        return code == SUCCESS ? client_failure(s, LDAP_LOCAL_ERROR) : code;
    }
    chain->reset(reinterpret_cast<Message *>(msg));
    return SUCCESS;
}

int search_st(Session *s, const char *base, int scope, const char *filter, char **attrs,
              int attrsonly, const timeval *timeout, MessagePtr *chain, const Waiter *w) {
    chain->reset();
    int msgid = search(s, base, scope, filter, attrs, attrsonly, nullptr, -1, /*keep_going=*/true);
    if (msgid == -1) return last_code(s);
    int rc = wait_response(s, msgid, timeout, chain, w);
    if (rc != SUCCESS) return rc;
    return result_code(s, chain->get());  // a failed one's chain holds what came before
}

SearchReader::SearchReader(Session *s, const timeval *timeout) noexcept
    : s_(s), deadline_(Deadline::after(timeout)) {}

SearchReader::~SearchReader() {
    if (msgid_ == -1 || done_) return;
    ldap_abandon_ext(s_->ld, msgid_, nullptr, nullptr);
    forget(s_, msgid_);
}

int SearchReader::start(const char *base, int scope, const char *filter, char **attrs,
                        int attrsonly) noexcept {
    msgid_ = search(s_, base, scope, filter, attrs, attrsonly, nullptr, -1, /*keep_going=*/true);
    if (msgid_ != -1) return SUCCESS;
    done_ = true;
    return last_code(s_);
}

int SearchReader::next(MessagePtr *part, const Waiter *w) {
    part->reset();
    timeval left;
    LDAPMessage *msg = nullptr;
    int type = wait(s_, msgid_, LDAP_MSG_RECEIVED, deadline_.left(&left), &msg, w);
    return received(type, reinterpret_cast<Message *>(msg), part);
}

// What next() makes of wait()'s answer: the message in *part, or the end of
// the search.
int SearchReader::received(int type, Message *got, MessagePtr *part) noexcept {
    auto *msg = reinterpret_cast<LDAPMessage *>(got);
    if (type <= 0 || type == INTERRUPTED) {
        done_ = true;  // wait() has abandoned an interrupted search
        if (type == INTERRUPTED) return INTERRUPTED;
        if (type == 0) {
            ldap_abandon_ext(s_->ld, msgid_, nullptr, nullptr);
            forget(s_, msgid_);
            set_error(s_, TIMEOUT);
            return TIMEOUT;
        }
        int code = last_code(s_);
        return code == SUCCESS ? client_failure(s_, LDAP_LOCAL_ERROR) : code;
    }
    part->reset(got);
    for (LDAPMessage *m = msg; m; m = ldap_next_message(s_->ld, m)) {
        if (!is_final(ldap_msgtype(m))) continue;
        done_ = true;
        int code = result_code(s_, part->get());
        refused_ = code != SUCCESS;  // the entries received with it stay in *part
        return code;
    }
    return SUCCESS;
}

namespace {

// A batch is handed over once it holds this many entries or value bytes, so
// that the caller's conversion keeps pace with the network and the messages
// held at once stay few: beside a large result they are the memory it needs
// on top of its objects (about a megabyte here; 4096 entries a batch added
// a tenth to a search_s of 20000 entries, and were no faster).
constexpr std::size_t kBatchEntries = 1024;
constexpr std::size_t kBatchBytes = 1 << 20;

}  // namespace

int SearchReader::next_batch(EntryBatch *batch, const Waiter *w) {
    batch->clear();
    MessagePtr part;
    int rc = next(&part, w);
    while (rc == SUCCESS || refused_) {
        // The entries that came with a refusal are decoded too.
        int decoded = decode_entries(s_, MessagePtr(part.release()), batch);
        if (decoded != SUCCESS) {
            rc = decoded;
            refused_ = false;
        }
        if (rc != SUCCESS || done_) break;
        if (batch->entries.size() >= kBatchEntries || batch->bytes >= kBatchBytes) break;
        // What has arrived already; a deadline in the past makes the slice a
        // poll. One message at a time: a poll for all received ones leaves
        // the message it reads in libldap's list and answers a time-out. A
        // reference followed to a server that was down left that failure in
        // the error state, which would fail the poll.
        clear_stale_failure(s_->ld);
        LDAPMessage *msg = nullptr;
        int type = result_slice(s_->ld, msgid_, LDAP_MSG_ONE, 1, &msg);
        if (type > 0) type = follow(s_, deadline_.at, type, &msg, w);
        if (type == 0) break;  // nothing more for now
        rc = received(type, reinterpret_cast<Message *>(msg), &part);
    }
    // After a failed decode the search is not done: the destructor abandons
    // it (later, as an abandon clears the error state read for the raise).
    if (rc != SUCCESS && !refused_) batch->clear();
    return rc;
}

namespace {

// Notes the search references of chain, whose entries were decoded into
// batch after its first `before` ones, at their places among them: SUCCESS,
// or a client failure with the error state set.
int note_references(Session *s, Message *chain, std::size_t before, EntryBatch *batch) noexcept {
    std::size_t position = before;
    try {
        for (LDAPMessage *m = reinterpret_cast<LDAPMessage *>(chain); m;
             m = ldap_next_message(s->ld, m)) {
            const int type = ldap_msgtype(m);
            if (type == LDAP_RES_SEARCH_ENTRY) position++;
            if (type != LDAP_RES_SEARCH_REFERENCE) continue;
            char **raw = nullptr;
            int rc = ldap_parse_reference(s->ld, m, &raw, nullptr, 0);
            TextArray urls(raw);
            if (rc != LDAP_SUCCESS) return client_failure(s, rc);
            EntryBatch::Reference reference{position, {}};
            for (char **u = raw; u && *u; u++) reference.urls.emplace_back(*u);
            batch->references.push_back(std::move(reference));
        }
    } catch (const std::bad_alloc &) {
        return client_failure(s, LDAP_NO_MEMORY);
    }
    return SUCCESS;
}

}  // namespace

int gather_entries(Session *s, int msgid, const timeval *timeout, EntryBatch *batch,
                   Message **final, int *failed_after, const Waiter *w) {
    batch->clear();
    *final = nullptr;
    *failed_after = 0;
    MessagePtr msg;
    int type = result(s, msgid, 0, timeout, &msg, w);
    if (type <= 0 || type == INTERRUPTED) return type;
    for (int taken = 1;; taken++) {
        // A followed referral's whole response is one chain with its final
        // result in it.
        const bool last = is_final(type);
        Message *held = msg.get();
        const std::size_t before = batch->entries.size();
        if (decode_entries(s, std::move(msg), batch) != SUCCESS ||
            note_references(s, held, before, batch) != SUCCESS) {
            batch->clear();
            // The abandon would clear the error state read for the raise.
            const int code = last_code(s);
            ldap_abandon_ext(s->ld, msgid, nullptr, nullptr);
            forget(s, msgid);
            set_error(s, code);
            return -1;
        }
        if (last) {
            *final = held;
            return taken;
        }
        if (batch->entries.size() >= kBatchEntries || batch->bytes >= kBatchBytes) return taken;
        // What has arrived already.
        const timeval zero{0, 0};
        type = result(s, msgid, 0, &zero, &msg, w);
        if (type <= 0 || type == INTERRUPTED) {
            if (type != 0) *failed_after = type;
            return taken;
        }
    }
}

int result(Session *s, int msgid, int all, const timeval *timeout, MessagePtr *msg,
           const Waiter *w) {
    msg->reset();
    LDAPMessage *chain = nullptr;
    int type = wait(s, msgid, all, timeout, &chain, w);
    if (type == -1) {
        if (last_code(s) == SUCCESS) client_failure(s, LDAP_LOCAL_ERROR);
        return -1;
    }
    if (type == 0 && !chain) {
        // A time-out is not a failure; libldap records it as one, undo that.
        if (last_code(s) == TIMEOUT) set_error(s, SUCCESS);
        return 0;
    }
    msg->reset(reinterpret_cast<Message *>(chain));
    if (!chain) return type;
    // With all set, libldap names the chain by its first message; the type
    // that counts is the final result's.
    for (LDAPMessage *m = ldap_first_message(s->ld, chain); m; m = ldap_next_message(s->ld, m)) {
        int t = ldap_msgtype(m);
        if (is_final(t)) return t;
    }
    return type;
}

int result_code(Session *s, Message *msg) noexcept {
    if (int f = LDAPLIB_FAULT("result_code")) {
        set_error(s, f);
        return f;
    }
    auto *chain = reinterpret_cast<LDAPMessage *>(msg);
    for (LDAPMessage *m = ldap_first_message(s->ld, chain); m; m = ldap_next_message(s->ld, m)) {
        if (!is_final(ldap_msgtype(m))) continue;
        int code = LDAP_SUCCESS;
        int rc = ldap_parse_result(s->ld, m, &code, nullptr, nullptr, nullptr, nullptr, 0);
        if (rc != LDAP_SUCCESS) return client_failure(s, rc);
        return to_classic(code);
    }
    return SUCCESS;
}

// --- entries ---------------------------------------------------------------

Message *first_entry(Session *s, Message *chain) noexcept {
    return reinterpret_cast<Message *>(
        ldap_first_entry(s->ld, reinterpret_cast<LDAPMessage *>(chain)));
}

Message *next_entry(Session *s, Message *entry) noexcept {
    return reinterpret_cast<Message *>(
        ldap_next_entry(s->ld, reinterpret_cast<LDAPMessage *>(entry)));
}

void EntryBatch::clear() noexcept {
    entries.clear();
    attributes.clear();
    values.clear();
    messages.clear();
    references.clear();
    text.clear();
    bytes = 0;
}

namespace {

// The failure of an entry reader, its error state set: its code.
int read_failure(Session *s) noexcept {
    int code = last_code(s);
    return code == SUCCESS ? client_failure(s, LDAP_DECODING_ERROR) : code;
}

}  // namespace

int decode_entries(Session *s, MessagePtr chain, EntryBatch *batch) noexcept {
    try {
        batch->messages.push_back(std::move(chain));
        Message *held = batch->messages.back().get();
        EntryReader reader;
        for (Message *entry = first_entry(s, held); entry; entry = next_entry(s, entry)) {
            EntryBatch::Entry e{{0, nullptr}, batch->attributes.size(), 0};
            if (!reader.begin(s, entry, &e.dn)) return read_failure(s);
            Value name;
            const Value *values;
            std::size_t count;
            int more;
            while ((more = reader.next(&name, &values, &count)) == 1) {
                batch->attributes.push_back({name, batch->values.size(), count});
                batch->values.insert(batch->values.end(), values, values + count);
                for (std::size_t i = 0; i < count; i++) batch->bytes += values[i].len;
            }
            if (more < 0) return read_failure(s);
            e.count = batch->attributes.size() - e.first;
            batch->entries.push_back(e);
        }
        return SUCCESS;
    } catch (const std::bad_alloc &) {
        return client_failure(s, LDAP_NO_MEMORY);
    }
}

EntryReader::~EntryReader() { release(); }

void EntryReader::release() noexcept {
    if (values_) ber_memfree(values_);
    values_ = nullptr;
    if (ber_) ber_free(static_cast<BerElement *>(ber_), 0);
    ber_ = nullptr;
}

bool EntryReader::begin(Session *s, Message *entry, Value *dn) noexcept {
    release();
    session_ = s;
    entry_ = entry;
    if (int f = LDAPLIB_FAULT("entry_dn")) {
        set_error(s, f);
        return false;
    }
    BerElement *ber = nullptr;
    berval bv{0, nullptr};
    int rc = ldap_get_dn_ber(s->ld, reinterpret_cast<LDAPMessage *>(entry), &ber, &bv);
    ber_ = ber;
    if (rc != LDAP_SUCCESS || !bv.bv_val) {
        client_failure(s, rc == LDAP_SUCCESS ? LDAP_DECODING_ERROR : rc);
        return false;
    }
    dn->len = bv.bv_len;
    dn->data = bv.bv_val;
    return true;
}

int EntryReader::next(Value *name, const Value **values, std::size_t *count) noexcept {
    if (int f = LDAPLIB_FAULT("entry_attribute")) {
        set_error(session_, f);
        return -1;
    }
    if (values_) ber_memfree(values_);
    values_ = nullptr;
    berval attr{0, nullptr};
    BerVarray vals = nullptr;
    int rc = ldap_get_attribute_ber(session_->ld, reinterpret_cast<LDAPMessage *>(entry_),
                                    static_cast<BerElement *>(ber_), &attr, &vals);
    if (rc != LDAP_SUCCESS) {
        if (vals) ber_memfree(vals);
        client_failure(session_, rc);
        return -1;
    }
    if (!attr.bv_val) return 0;
    values_ = reinterpret_cast<Value *>(vals);
    std::size_t n = 0;
    if (values_)
        while (values_[n].data) n++;
    name->len = attr.bv_len;
    name->data = attr.bv_val;
    *values = values_;
    *count = n;
    return 1;
}

}  // namespace ldaplib
