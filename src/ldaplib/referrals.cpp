// Following referrals in the layer.
//
// libldap's own chasing never completes a request whose chased request is
// itself answered with a referral (its parent keeps counting the finished
// child), so the call waits forever. The layer therefore switches libldap's
// chasing off and follows referrals itself: every request that may be
// referred is kept as a copy until its final result is given out; a final
// result of code REFERRAL repeats the request on the server a referral URL
// names, and a search reference runs the search there. Each server asked
// gets a connection of its own (open_side: the session's settings, the
// rebind procedure's credentials or none), closed when the message that
// needed it has been dealt with. Chains end within the hop limit.
#include <cxxabi.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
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
    bool has_newsup = false;
    std::string newsup;
    int delold = 0;
    std::string attr;
    std::string value;
    int scope = 0;
    std::string filter;
    bool all_attrs = true;
    std::vector<std::string> attrs;
    int attrsonly = 0;
    // A search whose references may fail without failing it (see
    // ldaplib::search): such a reference stays in the response instead.
    bool keep_going = false;
    Controls controls;  // the server controls it went with
};

using RequestPtr = std::shared_ptr<const Request>;

// Whether an LDAP URL that ldap_url_parse took has a scope part: a non-empty
// field after the second '?' of "scheme://hostport/dn?attrs?scope?...".
// ldap_url_parse reads a missing scope as base, which is not what a missing
// scope means in a referral. The DN and attributes are percent-encoded, so
// a '?' always separates fields.
bool has_scope(const char *url) {
    const char *p = std::strstr(url, "://");
    if (!p) return false;
    p = std::strchr(p + 3, '/');
    if (!p) return false;
    for (int marks = 0; marks < 2; marks++) {
        p = std::strchr(p, '?');
        if (!p) return false;
        p++;
    }
    return *p && *p != '?' && *p != '>';
}

}  // namespace

// What a pending request keeps: its copy, and the first failure among the
// search references followed before its final result came (all = 0).
struct PendingEntry {
    RequestPtr request;
    LdapMessagePtr failure;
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

int remember_rename(Session *s, int msgid, const char *dn, const char *newrdn, const char *newsup,
                    int delold) noexcept {
    return keep(s, msgid, [&](Request &r) {
        r.tag = LDAP_REQ_MODDN;
        r.dn = text(dn);
        r.newrdn = text(newrdn);
        r.has_newsup = newsup != nullptr;
        r.newsup = text(newsup);
        r.delold = delold;
    });
}

int remember_controls(Session *s, int msgid, const RequestControls *c) noexcept {
    if (msgid == -1 || !c || c->server.empty() || !s->pending) return msgid;
    auto found = s->pending->requests.find(msgid);
    if (found == s->pending->requests.end()) return msgid;
    try {
        auto r = std::make_shared<Request>(*found->second.request);
        r->controls = c->server;
        found->second.request = std::move(r);
    } catch (...) {
        forget(s, msgid);  // not followable without them
    }
    return msgid;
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
                    char **attrs, int attrsonly, bool keep_going) noexcept {
    return keep(s, msgid, [&](Request &r) {
        r.keep_going = keep_going;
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
    drop_claims(s, msgid);
}

namespace {

// One connection to a server that a referral named.
struct Hop {
    std::string key;  // scheme://host:port
    SessionPtr session;
};

// Outcome of trying the URLs of one referral.
enum class Sent { FOLLOWED, NOT_FOLLOWED, FAILED };

// One response being dealt with: the request it answers, how many hops
// away from the session it came and whether over TLS, its messages still to
// be looked at, what they turned into so far, and the first failure among
// the search references followed from it.
struct Level {
    RequestPtr request;
    int depth = 0;
    bool secured = false;
    std::vector<LdapMessagePtr> parts;
    std::size_t next = 0;  // the first part not yet looked at
    std::vector<LdapMessagePtr> out;
    LdapMessagePtr failure;
    LdapMessagePtr reference;  // the search reference this level follows, if any
};

// One follow() call: its connections, what it asked where, and its limits.
// Responses behind search references are dealt with on a stack of levels of
// its own, and a referral's response replaces the referral in its level, so
// that a chain of any length within the hop limit takes no C stack.
class Chase {
public:
    Chase(Session *s, const Waiter *w, Deadline deadline) : s_(s), w_(w), deadline_(deadline) {}
    Chase(const Chase &) = delete;
    Chase &operator=(const Chase &) = delete;

    // Takes chain, the response (or part of it) to r, and puts in *out what
    // is to be given out in its place, in order. *failure is the first
    // failed search reference's final result (kept from an earlier part, or
    // found now) while no final result of r overrode it. 0 ok; else a code
    // (libldap numbering) or INTERRUPTED, which ends the whole follow().
    int run(RequestPtr r, LdapMessagePtr chain, std::vector<LdapMessagePtr> *out,
            LdapMessagePtr *failure);

private:
    int step(std::vector<Level> *levels);
    Sent send_to(const Level &from, char **refs, bool sref, RequestPtr *sent,
                 LdapMessagePtr *response, bool *secured, int *code);
    Session *connect(bool secured, LDAPURLDesc *url, const std::string &key);
    int send(LDAP *ld, const Request &r, int *msgid);
    int wait_on(LDAP *ld, int msgid, LDAPMessage **out);

    Session *s_;
    const Waiter *w_;
    Deadline deadline_;
    int stop_ = 0;  // INTERRUPTED or LDAP_TIMEOUT once a wait was cut short
    std::vector<Hop> hops_;
    std::set<std::pair<std::string, std::string>> asked_;  // (server, DN)
};

// Splits a chain into its messages, each on its own, appended to *parts.
void split(LDAP *ld, LdapMessagePtr chain, std::vector<LdapMessagePtr> *parts) {
    int count = ldap_count_messages(ld, chain.get());
    // may throw: chain still owned
    parts->reserve(parts->size() + (count > 0 ? static_cast<size_t>(count) : 0));
    LDAPMessage *list = chain.release();
    while (list) {
        LDAPMessage *head = list;
        ldap_delete_result_entry(&list, head);
        parts->emplace_back(head);
    }
}

// Links messages, in order, into one chain (null for none).
LDAPMessage *join(std::vector<LdapMessagePtr> &parts) {
    LDAPMessage *list = nullptr;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        ldap_add_result_entry(&list, it->release());
    parts.clear();
    return list;
}

int final_code(LDAP *ld, LDAPMessage *m, TextArray *refs) {
    int code = LDAP_SUCCESS;
    char **r = nullptr;
    if (ldap_parse_result(ld, m, &code, nullptr, nullptr, refs ? &r : nullptr, nullptr, 0) !=
        LDAP_SUCCESS)
        return LDAP_DECODING_ERROR;
    if (refs) refs->reset(r);
    return code;
}

// Hands what a search behind a reference found to the level the reference
// came from: its entries (and unfollowed references) join the response; its
// final result only counts when it failed.
void merge(Session *s, Level *done, Level *into) {
    into->out.reserve(into->out.size() + done->out.size() + 1);
    LdapMessagePtr failure = std::move(done->failure);
    for (LdapMessagePtr &part : done->out) {
        if (!is_final(ldap_msgtype(part.get())))
            into->out.push_back(std::move(part));
        else if (!failure && final_code(s->ld, part.get(), nullptr) != LDAP_SUCCESS)
            failure = std::move(part);
    }
    done->out.clear();
    if (!failure) return;
    // A search that keeps going gives out the reference whose search failed
    // (its entries found so far stay); another takes the failure as its own.
    if (into->request->keep_going && done->reference)
        into->out.push_back(std::move(done->reference));
    else if (!into->failure)
        into->failure = std::move(failure);
}

int Chase::run(RequestPtr r, LdapMessagePtr chain, std::vector<LdapMessagePtr> *out,
               LdapMessagePtr *failure) {
    std::vector<Level> levels(1);
    levels[0].request = std::move(r);
    levels[0].failure = std::move(*failure);
    levels[0].secured = tls_active(s_);
    split(s_->ld, std::move(chain), &levels[0].parts);
    int rc = 0;
    while (rc == 0 && (levels.size() > 1 || levels[0].next < levels[0].parts.size())) {
        // A server that answers every hop at once never leaves a wait's
        // slice empty: the time limit and the waiter are looked at here too.
        if (deadline_.passed()) {
            rc = LDAP_TIMEOUT;
            break;
        }
        if (paced_check(w_)) {
            rc = INTERRUPTED;
            break;
        }
        Level &top = levels.back();
        if (top.next == top.parts.size()) {
            Level done = std::move(top);
            levels.pop_back();
            merge(s_, &done, &levels.back());
            continue;
        }
        rc = step(&levels);
    }
    *out = std::move(levels[0].out);
    *failure = std::move(levels[0].failure);
    return rc;
}

// Looks at the next part of the top level: follows it, or passes it on.
int Chase::step(std::vector<Level> *levels) {
    Level &top = levels->back();
    LdapMessagePtr m = std::move(top.parts[top.next++]);
    const int type = ldap_msgtype(m.get());
    if (type == LDAP_RES_SEARCH_REFERENCE && top.request->tag == LDAP_REQ_SEARCH) {
        char **raw = nullptr;
        // Beyond the hop limit a reference is left in the response, unfollowed.
        if (top.depth < s_->refhoplimit &&
            ldap_parse_reference(s_->ld, m.get(), &raw, nullptr, 0) == LDAP_SUCCESS) {
            TextArray refs(raw);
            if (refs && refs.get()[0]) {
                RequestPtr sent;
                LdapMessagePtr response;
                bool secured = false;
                int code = 0;
                switch (send_to(top, refs.get(), true, &sent, &response, &secured, &code)) {
                case Sent::FAILED:
                    return code;
                case Sent::NOT_FOLLOWED:
                    break;
                case Sent::FOLLOWED: {  // m is replaced by what the search there finds
                    Level next;
                    next.request = std::move(sent);
                    next.depth = top.depth + 1;
                    next.secured = secured;
                    next.reference = std::move(m);
                    split(s_->ld, std::move(response), &next.parts);
                    levels->push_back(std::move(next));  // top dangles from here on
                    return 0;
                }
                }
            }
        }
    } else if (is_final(type) && type != LDAP_RES_BIND) {
        TextArray refs;
        if (final_code(s_->ld, m.get(), &refs) == LDAP_REFERRAL && refs && refs.get()[0]) {
            if (top.depth >= s_->refhoplimit) return REFERRAL_LIMIT_EXCEEDED;
            RequestPtr sent;
            LdapMessagePtr response;
            bool secured = false;
            int code = 0;
            switch (send_to(top, refs.get(), false, &sent, &response, &secured, &code)) {
            case Sent::FAILED:
                return code;
            case Sent::NOT_FOLLOWED:
                break;            // the referral result stands
            case Sent::FOLLOWED:  // m is replaced by the response from there
                top.request = std::move(sent);
                top.depth++;
                top.secured = secured;
                split(s_->ld, std::move(response), &top.parts);
                return 0;
            }
        }
        if (top.failure && final_code(s_->ld, m.get(), nullptr) == LDAP_SUCCESS) {
            // A search that succeeded here but not behind one of its references.
            top.out.push_back(std::move(top.failure));
            return 0;
        }
    }
    top.out.push_back(std::move(m));
    return 0;
}

// Asks the servers of refs, named in the response of level from, in turn
// until one takes the request; *secured tells whether its connection
// carries TLS.
Sent Chase::send_to(const Level &from, char **refs, bool sref, RequestPtr *sent,
                    LdapMessagePtr *response, bool *secured, int *code) {
    const Request &r = *from.request;
    bool looped = false;
    for (char **ref = refs; *ref; ref++) {
        LDAPURLDesc *raw = nullptr;
        if (ldap_url_parse(*ref, &raw) != LDAP_URL_SUCCESS || !raw) continue;
        UrlPtr url(raw);
        if (url->lud_crit_exts) continue;  // no critical extension is supported

        auto hop = std::make_shared<Request>(r);
        if (url->lud_dn && *url->lud_dn)
            hop->dn = url->lud_dn;
        else if (sref)
            hop->dn.clear();  // a reference without a DN does not mean the old base
        // Without a scope part, a referral keeps the search's scope; a search
        // reference (a continuation) of a subtree search is searched as a
        // subtree, of a one-level or base search as a base (RFC 4511 4.5.3).
        if (hop->tag == LDAP_REQ_SEARCH) {
            if (has_scope(*ref))
                hop->scope = url->lud_scope;
            else if (sref)
                hop->scope =
                    (hop->scope == LDAP_SCOPE_SUBTREE || hop->scope == LDAP_SCOPE_SUBORDINATE)
                        ? LDAP_SCOPE_SUBTREE
                        : LDAP_SCOPE_BASE;
        }

        std::string key = server_url(url.get());
        if (key.empty()) throw std::bad_alloc();
        if (!asked_.insert({key, hop->dn}).second) {
            looped = true;
            continue;
        }
        Session *side = connect(from.secured, url.get(), key);
        if (stop_) {  // the connect or the bind was cut short
            *code = stop_;
            return Sent::FAILED;
        }
        if (!side) continue;
        int msgid = -1;
        if (send(side->ld, *hop, &msgid) != LDAP_SUCCESS) continue;
        LDAPMessage *got = nullptr;
        int type = wait_on(side->ld, msgid, &got);
        if (stop_) {
            *code = stop_;
            return Sent::FAILED;
        }
        if (type < 0 || !got) {
            // The request may have reached the server: asking another could
            // apply it twice, so the connection's failure ends the request.
            int err = LDAP_SERVER_DOWN;
            ldap_get_option(side->ld, LDAP_OPT_RESULT_CODE, &err);
            *code = err == LDAP_SUCCESS ? LDAP_SERVER_DOWN : err;
            return Sent::FAILED;
        }
        *sent = std::move(hop);
        response->reset(got);
        *secured = tls_active(side);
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

// A bound connection to the server of url, made once per follow(), or null
// when it cannot be used (stop_ set when the time ran out or the wait was
// stopped).
Session *Chase::connect(bool secured, LDAPURLDesc *url, const std::string &key) {
    if (side_allowed(s_, secured, url, SideUse::REFERRAL) != SUCCESS) return nullptr;
    for (Hop &h : hops_)
        if (h.key == key) return h.session.get();
    SessionPtr side;
    int rc = open_side(s_, secured, url, SideUse::REFERRAL, deadline_, w_, &side);
    if (rc == INTERRUPTED) stop_ = INTERRUPTED;
    if (rc == TIMEOUT) stop_ = LDAP_TIMEOUT;
    if (rc != SUCCESS) return nullptr;
    hops_.push_back(Hop{key, std::move(side)});
    return hops_.back().session.get();
}

int Chase::send(LDAP *ld, const Request &r, int *msgid) {
    const char *dn = r.dn.c_str();
    ControlArray ctrls;
    if (!ctrls.fill(&r.controls)) return LDAP_NO_MEMORY;
    LDAPControl **sctrls = ctrls.get();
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
                   ? ldap_add_ext(ld, dn, mod_ptrs.data(), sctrls, nullptr, msgid)
                   : ldap_modify_ext(ld, dn, mod_ptrs.data(), sctrls, nullptr, msgid);
    }
    case LDAP_REQ_DELETE:
        return ldap_delete_ext(ld, dn, sctrls, nullptr, msgid);
    case LDAP_REQ_MODDN:
        return ldap_rename(ld, dn, r.newrdn.c_str(), r.has_newsup ? r.newsup.c_str() : nullptr,
                           r.delold, sctrls, nullptr, msgid);
    case LDAP_REQ_COMPARE: {
        berval bv{r.value.size(), const_cast<char *>(r.value.data())};
        return ldap_compare_ext(ld, dn, r.attr.c_str(), &bv, sctrls, nullptr, msgid);
    }
    case LDAP_REQ_SEARCH: {
        std::vector<char *> attrs;
        for (const std::string &a : r.attrs) attrs.push_back(const_cast<char *>(a.c_str()));
        attrs.push_back(nullptr);
        return ldap_search_ext(ld, dn, r.scope, r.filter.c_str(),
                               r.all_attrs ? nullptr : attrs.data(), r.attrsonly, sctrls, nullptr,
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
        int type = result_slice(ld, msgid, LDAP_MSG_ALL, deadline_.at, out);
        if (type != 0) return type;
        if (deadline_.passed()) {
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
    LdapMessagePtr failure = std::move(entry->failure);
    if (final) forget(s, msgid);  // entry is gone from here on

    LdapMessagePtr chain(*out);
    *out = nullptr;
    std::vector<LdapMessagePtr> parts;
    int rc;
    try {
        Chase chase(s, w, Deadline{deadline_usec});
        rc = chase.run(std::move(request), std::move(chain), &parts, &failure);
    } catch (abi::__forced_unwind &) {
        throw;  // the thread is being ended (in the waiter or the rebind procedure)
    } catch (const std::bad_alloc &) {
        rc = LDAP_NO_MEMORY;
    } catch (const std::exception &) {
        rc = LDAP_LOCAL_ERROR;
    }
    if (rc != 0) {
        parts.clear();
        if (!final) {  // the rest of the response is not wanted any more
            ldap_abandon_ext(s->ld, msgid, nullptr, nullptr);
            forget(s, msgid);
        }
        if (rc == INTERRUPTED) return INTERRUPTED;
        set_error(s, to_classic(rc));
        return -1;
    }
    // A reference's failure waits for the final result that it overrides.
    if (failure && !final) {
        if (PendingEntry *later = entry_of(s, msgid)) later->failure = std::move(failure);
    }
    if (parts.empty()) return 0;  // a reference that led to nothing: wait on
    int first = ldap_msgtype(parts.front().get());
    *out = join(parts);
    return first;
}

}  // namespace ldaplib
