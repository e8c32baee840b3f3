// Following referrals in the layer.
//
// libldap's own chasing never completes a request whose chased request is
// itself answered with a referral (its parent keeps counting the finished
// child), so the call waits forever. The layer therefore switches libldap's
// chasing off and follows referrals itself: every request that may be
// referred is kept as a copy until its final result is given out; a final
// result of code REFERRAL repeats the request on the server a referral URL
// names, and a search reference runs the search there. Each server asked
// gets a connection of its own, bound with the rebind procedure's
// credentials (or left anonymous), and closed when the message that needed
// it has been dealt with. Chains end within the hop limit.
#include <cxxabi.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "session_impl.h"

namespace ldaplib {

namespace {

struct ModCopy {
    int op = 0;
    std::string type;
    bool has_values = false;
    std::vector<std::string> values;
};

// A request as the module sent it, enough to send it again elsewhere.
struct Request {
    ber_tag_t tag = 0;  // LDAP_REQ_ADD, LDAP_REQ_MODIFY, ...
    std::string dn;     // the target, or the search base
    std::vector<ModCopy> mods;
    std::string newrdn;
    int delold = 0;
    std::string attr;
    std::string value;
    int scope = 0;
    std::string filter;
    bool all_attrs = true;
    std::vector<std::string> attrs;
    int attrsonly = 0;
};

using RequestPtr = std::shared_ptr<const Request>;

struct MsgDeleter {
    void operator()(LDAPMessage *m) const noexcept { ldap_msgfree(m); }
};
using Msg = std::unique_ptr<LDAPMessage, MsgDeleter>;

struct VFree {
    void operator()(char **v) const noexcept { ldap_memvfree(reinterpret_cast<void **>(v)); }
};
using Refs = std::unique_ptr<char *, VFree>;

struct UrlFree {
    void operator()(LDAPURLDesc *u) const noexcept { ldap_free_urldesc(u); }
};
using Url = std::unique_ptr<LDAPURLDesc, UrlFree>;

bool is_final(int type) {
    return type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE &&
           type != LDAP_RES_INTERMEDIATE;
}

}  // namespace

// What a pending request keeps: its copy, and the first failure among the
// search references followed before its final result came (all = 0).
struct PendingEntry {
    RequestPtr request;
    Msg failure;
};

struct Pending {
    std::map<int, PendingEntry> requests;
};

void PendingFree::operator()(Pending *p) const noexcept { delete p; }

void take_referrals(Session *s) noexcept {
    if (s->referrals_taken || !s->ld) return;
    int on = 1;
    if (ldap_get_option(s->ld, LDAP_OPT_REFERRALS, &on) == LDAP_OPT_SUCCESS)
        s->follow_referrals = on != 0;
    ldap_set_option(s->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    s->referrals_taken = true;
}

namespace {

// Keeps r for msgid. Without memory the request is simply not followable.
template <typename Fill>
int keep(Session *s, int msgid, Fill fill) noexcept {
    take_referrals(s);
    if (msgid == -1 || !s->follow_referrals) return msgid;
    try {
        auto r = std::make_shared<Request>();
        fill(*r);
        if (!s->pending) s->pending.reset(new Pending);
        PendingEntry &entry = s->pending->requests[msgid];
        entry.request = std::move(r);
        entry.failure.reset();
    } catch (...) {
        forget(s, msgid);
    }
    return msgid;
}

std::string text(const char *p) { return p ? std::string(p) : std::string(); }

}  // namespace

int remember_update(Session *s, int msgid, bool add, const char *dn, Mod **mods) noexcept {
    return keep(s, msgid, [&](Request &r) {
        r.tag = add ? LDAP_REQ_ADD : LDAP_REQ_MODIFY;
        r.dn = text(dn);
        for (Mod **m = mods; m && *m; m++) {
            ModCopy c;
            c.op = (*m)->op;
            c.type = text((*m)->type);
            c.has_values = (*m)->values != nullptr;
            for (Value **v = (*m)->values; v && *v; v++)
                c.values.emplace_back((*v)->data, (*v)->len);
            r.mods.push_back(std::move(c));
        }
    });
}

int remember_delete(Session *s, int msgid, const char *dn) noexcept {
    return keep(s, msgid, [&](Request &r) {
        r.tag = LDAP_REQ_DELETE;
        r.dn = text(dn);
    });
}

int remember_rename(Session *s, int msgid, const char *dn, const char *newrdn,
                    int delold) noexcept {
    return keep(s, msgid, [&](Request &r) {
        r.tag = LDAP_REQ_MODDN;
        r.dn = text(dn);
        r.newrdn = text(newrdn);
        r.delold = delold;
    });
}

int remember_compare(Session *s, int msgid, const char *dn, const char *attr,
                     const Value *value) noexcept {
    return keep(s, msgid, [&](Request &r) {
        r.tag = LDAP_REQ_COMPARE;
        r.dn = text(dn);
        r.attr = text(attr);
        r.value.assign(value->data, value->len);
    });
}

int remember_search(Session *s, int msgid, const char *base, int scope, const char *filter,
                    char **attrs, int attrsonly) noexcept {
    return keep(s, msgid, [&](Request &r) {
        r.tag = LDAP_REQ_SEARCH;
        r.dn = text(base);
        r.scope = scope;
        r.filter = text(filter);
        r.all_attrs = attrs == nullptr;
        for (char **a = attrs; a && *a; a++) r.attrs.emplace_back(*a);
        r.attrsonly = attrsonly;
    });
}

void forget(Session *s, int msgid) noexcept {
    if (s->pending) s->pending->requests.erase(msgid);
}

namespace {

// One connection to a server that a referral named.
struct Hop {
    std::string key;  // scheme://host:port
    LDAP *ld = nullptr;
};

// Outcome of trying the URLs of one referral.
enum class Sent { FOLLOWED, NOT_FOLLOWED, FAILED };

// One follow() call: its connections, what it asked where, and its limits.
class Chase {
public:
    Chase(Session *s, const Waiter *w, long long deadline) : s_(s), w_(w), deadline_(deadline) {}
    ~Chase() {
        for (Hop &h : hops_) ldap_unbind_ext(h.ld, nullptr, nullptr);
    }
    Chase(const Chase &) = delete;
    Chase &operator=(const Chase &) = delete;

    // Takes chain, the response (or part of it) to r received at the given
    // depth, and puts in *out what is to be given out in its place. A failed
    // search reference's final result goes to *failure when that is still
    // empty. 0 ok; else a code (libldap numbering) or INTERRUPTED, which
    // ends the whole follow().
    int run(const Request &r, Msg chain, int depth, std::vector<LDAPMessage *> *out, Msg *failure);

private:
    int referral(const Request &r, LDAPMessage *m, int depth, std::vector<LDAPMessage *> *out,
                 Msg *failure, bool *followed);
    int reference(const Request &r, LDAPMessage *m, int depth, std::vector<LDAPMessage *> *out,
                  Msg *failure, bool *followed);
    Sent send_to(const Request &r, char **refs, bool sref, Request *sent, Msg *response, int *code);
    LDAP *connect(LDAPURLDesc *url, const std::string &key);
    bool bind(LDAP *ld);
    int send(LDAP *ld, const Request &r, int *msgid);
    int wait_on(LDAP *ld, int msgid, LDAPMessage **out);

    Session *s_;
    const Waiter *w_;
    long long deadline_;
    int stop_ = 0;  // INTERRUPTED or LDAP_TIMEOUT once a wait was cut short
    std::vector<Hop> hops_;
    std::set<std::pair<std::string, std::string>> asked_;  // (server, DN)
};

// Splits a chain into its messages, each on its own.
std::vector<Msg> split(LDAP *ld, Msg chain) {
    std::vector<Msg> parts;
    int count = ldap_count_messages(ld, chain.get());
    parts.reserve(count > 0 ? static_cast<size_t>(count) : 0);  // may throw: chain still owned
    LDAPMessage *list = chain.release();
    while (list) {
        LDAPMessage *head = list;
        ldap_delete_result_entry(&list, head);
        parts.emplace_back(head);
    }
    return parts;
}

// Links messages, in order, into one chain (null for none).
LDAPMessage *join(std::vector<LDAPMessage *> &parts) {
    LDAPMessage *list = nullptr;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) ldap_add_result_entry(&list, *it);
    parts.clear();
    return list;
}

void free_all(std::vector<LDAPMessage *> &parts) {
    for (LDAPMessage *m : parts) ldap_msgfree(m);
    parts.clear();
}

int final_code(LDAP *ld, LDAPMessage *m, Refs *refs) {
    int code = LDAP_SUCCESS;
    char **r = nullptr;
    if (ldap_parse_result(ld, m, &code, nullptr, nullptr, refs ? &r : nullptr, nullptr, 0) !=
        LDAP_SUCCESS)
        return LDAP_DECODING_ERROR;
    if (refs) refs->reset(r);
    return code;
}

int Chase::run(const Request &r, Msg chain, int depth, std::vector<LDAPMessage *> *out,
               Msg *failure) {
    std::vector<Msg> parts = split(s_->ld, std::move(chain));
    out->reserve(out->size() + parts.size());
    for (Msg &m : parts) {
        int type = ldap_msgtype(m.get());
        bool followed = false;
        int rc = 0;
        if (type == LDAP_RES_SEARCH_REFERENCE && r.tag == LDAP_REQ_SEARCH)
            rc = reference(r, m.get(), depth, out, failure, &followed);
        else if (is_final(type) && type != LDAP_RES_BIND)
            rc = referral(r, m.get(), depth, out, failure, &followed);
        if (rc != 0) return rc;
        if (followed) continue;  // m is replaced by what followed it
        if (is_final(type) && *failure && final_code(s_->ld, m.get(), nullptr) == LDAP_SUCCESS) {
            // A search that succeeded here but not behind one of its references.
            out->push_back(failure->get());
            (void)failure->release();  // out owns it now
            continue;
        }
        out->push_back(m.get());
        (void)m.release();  // out owns it now
    }
    return 0;
}

int Chase::referral(const Request &r, LDAPMessage *m, int depth, std::vector<LDAPMessage *> *out,
                    Msg *failure, bool *followed) {
    Refs refs;
    if (final_code(s_->ld, m, &refs) != LDAP_REFERRAL || !refs || !refs.get()[0]) return 0;
    if (depth >= s_->refhoplimit) return REFERRAL_LIMIT_EXCEEDED;
    Request sent;
    Msg response;
    int code = 0;
    switch (send_to(r, refs.get(), false, &sent, &response, &code)) {
    case Sent::NOT_FOLLOWED:
        return 0;  // the referral result stands
    case Sent::FAILED:
        return code;
    case Sent::FOLLOWED:
        break;
    }
    *followed = true;
    return run(sent, std::move(response), depth + 1, out, failure);
}

int Chase::reference(const Request &r, LDAPMessage *m, int depth, std::vector<LDAPMessage *> *out,
                     Msg *failure, bool *followed) {
    if (depth >= s_->refhoplimit) return 0;  // left in the response, unfollowed
    char **raw = nullptr;
    if (ldap_parse_reference(s_->ld, m, &raw, nullptr, 0) != LDAP_SUCCESS) return 0;
    Refs refs(raw);
    if (!refs || !refs.get()[0]) return 0;
    Request sent;
    Msg response;
    int code = 0;
    switch (send_to(r, refs.get(), true, &sent, &response, &code)) {
    case Sent::NOT_FOLLOWED:
        return 0;
    case Sent::FAILED:
        return code;
    case Sent::FOLLOWED:
        break;
    }
    *followed = true;
    std::vector<LDAPMessage *> found;
    Msg sub_failure;
    int rc = run(sent, std::move(response), depth + 1, &found, &sub_failure);
    if (rc != 0) {
        free_all(found);
        return rc;
    }
    // The entries (and unfollowed references) join the response; the final
    // result of the search behind the reference only counts when it failed.
    try {
        out->reserve(out->size() + found.size());
    } catch (...) {
        free_all(found);
        throw;
    }
    for (LDAPMessage *part : found) {
        if (!is_final(ldap_msgtype(part))) {
            out->push_back(part);
        } else if (!*failure && final_code(s_->ld, part, nullptr) != LDAP_SUCCESS) {
            failure->reset(part);
        } else {
            ldap_msgfree(part);
        }
    }
    if (!*failure && sub_failure) *failure = std::move(sub_failure);
    return 0;
}

// Asks the servers of refs in turn until one takes the request.
Sent Chase::send_to(const Request &r, char **refs, bool sref, Request *sent, Msg *response,
                    int *code) {
    bool looped = false;
    for (char **ref = refs; *ref; ref++) {
        LDAPURLDesc *raw = nullptr;
        if (ldap_url_parse(*ref, &raw) != LDAP_URL_SUCCESS || !raw) continue;
        Url url(raw);
        if (url->lud_crit_exts) continue;  // no critical extension is supported

        Request hop = r;
        if (url->lud_dn && *url->lud_dn)
            hop.dn = url->lud_dn;
        else if (sref)
            hop.dn.clear();  // a reference without a DN does not mean the old base
        if (hop.tag == LDAP_REQ_SEARCH) {
            if (url->lud_scope != LDAP_SCOPE_DEFAULT)
                hop.scope = url->lud_scope;
            else if (sref)
                hop.scope = (hop.scope == LDAP_SCOPE_SUBTREE || hop.scope == LDAP_SCOPE_SUBORDINATE)
                                ? LDAP_SCOPE_SUBTREE
                                : LDAP_SCOPE_BASE;
        }

        std::string key = text(url->lud_scheme) + "://" + text(url->lud_host) + ":" +
                          std::to_string(url->lud_port);
        if (!asked_.insert({key, hop.dn}).second) {
            looped = true;
            continue;
        }
        LDAP *ld = connect(url.get(), key);
        if (!ld) {
            if (stop_) {  // the bind's wait was cut short
                *code = stop_;
                return Sent::FAILED;
            }
            continue;
        }
        int msgid = -1;
        if (send(ld, hop, &msgid) != LDAP_SUCCESS) continue;
        LDAPMessage *got = nullptr;
        int type = wait_on(ld, msgid, &got);
        if (stop_) {
            *code = stop_;
            return Sent::FAILED;
        }
        if (type < 0 || !got) {
            // The request may have reached the server: asking another could
            // apply it twice, so the connection's failure ends the request.
            int err = LDAP_SERVER_DOWN;
            ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
            *code = err == LDAP_SUCCESS ? LDAP_SERVER_DOWN : err;
            return Sent::FAILED;
        }
        *sent = std::move(hop);
        response->reset(got);
        return Sent::FOLLOWED;
    }
    // A looping referral fails its request; a looping search reference is
    // left in the response, unfollowed, as libldap leaves it.
    if (looped && !sref) {
        *code = CLIENT_LOOP;
        return Sent::FAILED;
    }
    return Sent::NOT_FOLLOWED;
}

// A bound connection to the server of url, made once per follow().
LDAP *Chase::connect(LDAPURLDesc *url, const std::string &key) {
    for (Hop &h : hops_)
        if (h.key == key) return h.ld;

    // The URL of the server alone: no DN, attributes, scope, filter or extensions.
    LDAPURLDesc server = *url;
    server.lud_dn = nullptr;
    server.lud_attrs = nullptr;
    server.lud_scope = LDAP_SCOPE_DEFAULT;
    server.lud_filter = nullptr;
    server.lud_exts = nullptr;
    server.lud_next = nullptr;
    char *uri = ldap_url_desc2str(&server);
    if (!uri) return nullptr;
    LDAP *ld = new_handle(uri);  // LDAPv3, certificates checked for ldaps://
    ldap_memfree(uri);
    if (!ld) return nullptr;
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    for (int option : {LDAP_OPT_DEREF, LDAP_OPT_SIZELIMIT, LDAP_OPT_TIMELIMIT}) {
        int value = 0;
        if (ldap_get_option(s_->ld, option, &value) == LDAP_OPT_SUCCESS)
            ldap_set_option(ld, option, &value);
    }
    int restart = 0;
    ldap_get_option(s_->ld, LDAP_OPT_RESTART, &restart);
    ldap_set_option(ld, LDAP_OPT_RESTART, restart ? LDAP_OPT_ON : LDAP_OPT_OFF);
    // The connect waits no longer than the session's network timeout allows,
    // nor past the caller's time limit.
    timeval *net = nullptr;
    ldap_get_option(s_->ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
    timeval bound{0, 0};
    bool bounded = false;
    if (net) {
        bound = *net;
        bounded = true;
        ldap_memfree(net);
    }
    if (deadline_) {
        long long left = deadline_ - now_usec();
        if (left <= 0) left = 1;
        if (!bounded || left < static_cast<long long>(bound.tv_sec) * 1000000 + bound.tv_usec) {
            bound = timeval{static_cast<time_t>(left / 1000000),
                            static_cast<suseconds_t>(left % 1000000)};
            bounded = true;
        }
    }
    if (bounded) ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &bound);

    if (ldap_connect(ld) != LDAP_SUCCESS) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        if (deadline_ && now_usec() >= deadline_) stop_ = LDAP_TIMEOUT;
        return nullptr;
    }
    if (!bind(ld)) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        return nullptr;
    }
    try {
        hops_.push_back(Hop{key, ld});
    } catch (...) {
        ldap_unbind_ext(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

// Binds a new connection with the rebind procedure's credentials; without a
// procedure it stays anonymous. False when it is not to be used.
bool Chase::bind(LDAP *ld) {
    RebindProc proc = s_->rebind_proc.load();
    void *params = s_->rebind_params.load();
    if (!proc) return true;
    // An operation made from inside the procedure does not call it again.
    if (s_->rebinding > 0) return false;

    char *who = nullptr;
    char *cred = nullptr;
    int method = LDAP_AUTH_SIMPLE;
    s_->rebinding++;
    int rc = proc(s_, &who, &cred, &method, 0, params);
    if (rc == LDAP_SUCCESS) {
        if (method != LDAP_AUTH_SIMPLE) {
            rc = LDAP_AUTH_UNKNOWN;
        } else {
            berval passwd{cred ? std::strlen(cred) : 0, cred};
            int msgid = -1;
            rc = ldap_sasl_bind(ld, who ? who : "", LDAP_SASL_SIMPLE, &passwd, nullptr, nullptr,
                                &msgid);
            if (rc == LDAP_SUCCESS) {
                LDAPMessage *res = nullptr;
                int type = wait_on(ld, msgid, &res);
                Msg owned(res);
                rc = type == LDAP_RES_BIND ? final_code(ld, res, nullptr) : LDAP_SERVER_DOWN;
            }
        }
    }
    proc(s_, &who, &cred, &method, 1, params);  // releases (and wipes) the copies
    s_->rebinding--;
    return rc == LDAP_SUCCESS;
}

int Chase::send(LDAP *ld, const Request &r, int *msgid) {
    const char *dn = r.dn.c_str();
    switch (r.tag) {
    case LDAP_REQ_ADD:
    case LDAP_REQ_MODIFY: {
        std::vector<LDAPMod> mods(r.mods.size());
        std::vector<LDAPMod *> mod_ptrs;
        std::vector<std::vector<berval>> vals(r.mods.size());
        std::vector<std::vector<berval *>> val_ptrs(r.mods.size());
        for (size_t i = 0; i < r.mods.size(); i++) {
            const ModCopy &c = r.mods[i];
            for (const std::string &v : c.values)
                vals[i].push_back(berval{v.size(), const_cast<char *>(v.data())});
            for (berval &bv : vals[i]) val_ptrs[i].push_back(&bv);
            val_ptrs[i].push_back(nullptr);
            mods[i].mod_op = c.op;
            mods[i].mod_type = const_cast<char *>(c.type.c_str());
            mods[i].mod_bvalues = c.has_values ? val_ptrs[i].data() : nullptr;
            mod_ptrs.push_back(&mods[i]);
        }
        mod_ptrs.push_back(nullptr);
        return r.tag == LDAP_REQ_ADD
                   ? ldap_add_ext(ld, dn, mod_ptrs.data(), nullptr, nullptr, msgid)
                   : ldap_modify_ext(ld, dn, mod_ptrs.data(), nullptr, nullptr, msgid);
    }
    case LDAP_REQ_DELETE:
        return ldap_delete_ext(ld, dn, nullptr, nullptr, msgid);
    case LDAP_REQ_MODDN:
        return ldap_rename(ld, dn, r.newrdn.c_str(), nullptr, r.delold, nullptr, nullptr, msgid);
    case LDAP_REQ_COMPARE: {
        berval bv{r.value.size(), const_cast<char *>(r.value.data())};
        return ldap_compare_ext(ld, dn, r.attr.c_str(), &bv, nullptr, nullptr, msgid);
    }
    case LDAP_REQ_SEARCH: {
        std::vector<char *> attrs;
        for (const std::string &a : r.attrs) attrs.push_back(const_cast<char *>(a.c_str()));
        attrs.push_back(nullptr);
        return ldap_search_ext(ld, dn, r.scope, r.filter.c_str(),
                               r.all_attrs ? nullptr : attrs.data(), r.attrsonly, nullptr, nullptr,
                               nullptr, -1, msgid);
    }
    default:
        return LDAP_PARAM_ERROR;
    }
}

// The whole response to msgid on a referral connection, in slices: the
// type, 0 when the time ran out, -1 on failure, or INTERRUPTED (the last two
// also in stop_). The request is abandoned unless it got its response.
int Chase::wait_on(LDAP *ld, int msgid, LDAPMessage **out) {
    *out = nullptr;
    for (;;) {
        int type = result_slice(ld, msgid, LDAP_MSG_ALL, deadline_, out);
        if (type != 0) return type;
        if (deadline_ && now_usec() >= deadline_) {
            ldap_abandon_ext(ld, msgid, nullptr, nullptr);
            stop_ = LDAP_TIMEOUT;
            return 0;
        }
        if (w_ && w_->check(w_->ctx)) {
            ldap_abandon_ext(ld, msgid, nullptr, nullptr);
            stop_ = INTERRUPTED;
            return INTERRUPTED;
        }
    }
}

// The pending record of msgid, or null.
PendingEntry *entry_of(Session *s, int msgid) {
    if (!s->pending) return nullptr;
    auto it = s->pending->requests.find(msgid);
    return it == s->pending->requests.end() ? nullptr : &it->second;
}

}  // namespace

int follow(Session *s, long long deadline_usec, int type, LDAPMessage **out, const Waiter *w) {
    if (!*out || !s->pending) return type;
    const int msgid = ldap_msgid(*out);
    PendingEntry *entry = entry_of(s, msgid);
    if (!entry) return type;
    bool final = false;
    bool refers = false;
    for (LDAPMessage *m = ldap_first_message(s->ld, *out); m; m = ldap_next_message(s->ld, m)) {
        int t = ldap_msgtype(m);
        if (t == LDAP_RES_SEARCH_REFERENCE) {
            refers = true;
        } else if (is_final(t)) {
            final = true;
            if (t != LDAP_RES_BIND && final_code(s->ld, m, nullptr) == LDAP_REFERRAL) refers = true;
        }
    }
    if (!s->follow_referrals || (!refers && !(final && entry->failure))) {
        if (final) forget(s, msgid);
        return type;
    }
    RequestPtr request = entry->request;  // kept alive whatever the rebind procedure does
    Msg failure = std::move(entry->failure);
    if (final) forget(s, msgid);  // entry is gone from here on

    Msg chain(*out);
    *out = nullptr;
    std::vector<LDAPMessage *> parts;
    int rc;
    try {
        Chase chase(s, w, deadline_usec);
        rc = chase.run(*request, std::move(chain), 0, &parts, &failure);
    } catch (abi::__forced_unwind &) {
        throw;  // the thread is being ended (in the waiter or the rebind procedure)
    } catch (const std::bad_alloc &) {
        rc = LDAP_NO_MEMORY;
    } catch (...) {
        rc = LDAP_LOCAL_ERROR;
    }
    if (rc != 0) {
        free_all(parts);
        if (!final) forget(s, msgid);  // the request is abandoned
        if (rc == INTERRUPTED) return INTERRUPTED;
        set_error(s, to_classic(rc));
        return -1;
    }
    // A reference's failure waits for the final result that it overrides.
    if (failure && !final) {
        if (PendingEntry *later = entry_of(s, msgid)) later->failure = std::move(failure);
    }
    if (parts.empty()) return 0;  // a reference that led to nothing: wait on
    int first = ldap_msgtype(parts.front());
    *out = join(parts);
    return first;
}

}  // namespace ldaplib
