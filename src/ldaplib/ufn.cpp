// Searches by user-friendly name (RFC 1781), built on the layer's searches.
//
// A name such as "Babs Jensen, people, example" is resolved from its most
// significant component (the last) to the name itself (the first): each
// component is looked for below the entries the one before it found, with
// the filters of the session's filter set.
#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "faults.h"
#include "ufn_impl.h"

namespace ldaplib {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A component written type=value: its parts around the first '=', blanks
// trimmed. A quoted component is a literal value and has no type.
void find_type(NameComponent *c) {
    std::size_t eq = c->quoted ? std::string::npos : c->text.find('=');
    if (eq == std::string::npos) return;
    std::size_t end = eq, start = eq + 1;
    while (end > 0 && is_space(c->text[end - 1])) end--;
    while (start < c->text.size() && is_space(c->text[start])) start++;
    c->typed = true;
    c->type = c->text.substr(0, end);
    c->value = c->text.substr(start);
}

// Splits a name into its components at unquoted ',' and ';', in the order
// written. Double quotes protect what they enclose (kept literally, blanks
// included) and are removed. False with *why set when a quote is unbalanced
// or a component is empty.
bool split_name(const char *name, std::vector<NameComponent> *out, const char **why) {
    out->clear();
    std::string cur;
    std::size_t keep = 0;  // cur's length up to its last quoted character
    bool quoted = false, any_quote = false;
    auto finish = [&]() {
        std::size_t end = cur.size();
        while (end > keep && is_space(cur[end - 1])) end--;
        cur.resize(end);
        if (cur.empty()) return false;
        NameComponent c;
        c.text = cur;
        c.quoted = any_quote;
        find_type(&c);
        out->push_back(std::move(c));
        cur.clear();
        keep = 0;
        any_quote = false;
        return true;
    };
    for (const char *p = name; *p; p++) {
        char c = *p;
        if (c == '"') {
            quoted = !quoted;
            any_quote = true;
            keep = cur.size();
            continue;
        }
        if (!quoted && (c == ',' || c == ';')) {
            if (!finish()) {
                *why = "a component of the user-friendly name is empty";
                return false;
            }
            continue;
        }
        if (!quoted && !any_quote && cur.empty() && is_space(c)) continue;  // leading blanks
        cur += c;
        if (quoted) keep = cur.size();
    }
    if (quoted) {
        *why = "the user-friendly name has an unbalanced double quote";
        return false;
    }
    if (!finish()) {
        *why = out->empty() ? "the user-friendly name is empty"
                            : "a component of the user-friendly name is empty";
        return false;
    }
    return true;
}

// True when DN a is a proper ancestor of DN b (the root "" is everyone's).
// The DNs come from one server, so its spelling of a shared part is the same.
bool is_ancestor(const std::string &a, const std::string &b) {
    if (a.empty()) return !b.empty();
    if (b.size() <= a.size()) return false;
    if (strcasecmp(b.c_str() + (b.size() - a.size()), a.c_str()) != 0) return false;
    std::size_t i = b.size() - a.size();
    while (i > 0 && b[i - 1] == ' ') i--;
    if (i == 0 || b[i - 1] != ',') return false;
    std::size_t slashes = 0;  // an escaped comma is part of a value
    for (std::size_t j = i - 1; j > 0 && b[j - 1] == '\\'; j--) slashes++;
    return slashes % 2 == 0;
}

// Drops the DNs that lie below another DN of the list: a subtree search
// from the ancestor finds their entries already.
void drop_nested(std::vector<std::string> *dns) {
    std::vector<std::string> kept;
    for (const std::string &b : *dns) {
        bool nested = false;
        for (const std::string &a : *dns)
            if (&a != &b && is_ancestor(a, b)) nested = true;
        if (!nested) kept.push_back(b);
    }
    dns->swap(kept);
}

std::size_t rdn_count(const std::string &dn) {
    char **rdns = ldap_explode_dn(dn.c_str(), 0);
    std::size_t n = 0;
    if (rdns)
        while (rdns[n]) n++;
    ldap_memvfree(reinterpret_cast<void **>(rdns));
    return n;
}

class UfnSearch {
public:
    UfnSearch(Session *s, char **attrs, int attrsonly, const Waiter *w)
        : s_(s), attrs_(attrs), attrsonly_(attrsonly), w_(w) {}

    int run(const char *name, ChainList *out);

private:
    struct Target {
        std::string base;
        int scope;
    };

    int check_types(const std::vector<NameComponent> &comps);
    int attempt(const std::vector<NameComponent> &comps, const std::string &start, ChainList *out);
    int resolve(const NameComponent &comp, const char *tag, const std::vector<std::string> &bases,
                int scope, bool last, ChainList *out);
    int targets(const std::vector<std::string> &bases, int scope, std::vector<Target> *out);
    int one_search(const Target &t, const std::string &filter, bool last, MessagePtr *chain);
    int naming_contexts();

    Session *s_;
    char **attrs_;
    int attrsonly_;
    const Waiter *w_;
    std::shared_ptr<const FilterSet> filters_;  // the set in force when the search began
    bool has_deadline_ = false;
    long long deadline_ = 0;
    bool contexts_read_ = false;
    std::vector<std::string> contexts_;  // the root DSE's namingContexts
};

// The tag of the filter lists for component k of n.
const char *tag_of(std::size_t k, std::size_t n) {
    if (k == 0) return "ufn last";
    return k == n - 1 ? "ufn first" : "ufn intermediate";
}

int UfnSearch::run(const char *name, ChainList *out) {
    std::vector<NameComponent> comps;
    const char *why = nullptr;
    if (!split_name(name, &comps, &why)) return fail_with(s_, PARAM_ERROR, why);

    // What the session holds now; changes while this search runs are the
    // next search's.
    const UfnState *state = s_->ufn;
    if (state && state->filters)
        filters_ = state->filters;
    else  // the built-in set lives as long as the module: no owner to share
        filters_ =
            std::shared_ptr<const FilterSet>(std::shared_ptr<const FilterSet>(), default_filters());
    const std::string prefix = state ? state->prefix : std::string();
    int rc = check_types(comps);
    if (rc != SUCCESS) return rc;

    int timelimit = 0;  // the session's time limit bounds the whole search
    ldap_get_option(s_->ld, LDAP_OPT_TIMELIMIT, &timelimit);
    if (timelimit > 0) {
        has_deadline_ = true;
        deadline_ = now_usec() + static_cast<long long>(timelimit) * 1000000;
    }

    ChainList found;
    if (comps.size() > 2 || prefix.empty()) {
        rc = attempt(comps, "", &found);
        if (rc != SUCCESS) return rc;
    }
    if (found.empty() && !prefix.empty()) {
        // From the whole prefix up towards its last RDN.
        char **rdns = ldap_explode_dn(prefix.c_str(), 0);
        if (!rdns) return fail_with(s_, PARAM_ERROR, "the user-friendly-name prefix is not a DN");
        TextArray owned(rdns);
        std::size_t n = 0;
        while (rdns[n]) n++;
        for (std::size_t i = 0; i < n && found.empty(); i++) {
            std::string base;
            for (std::size_t j = i; j < n; j++) {
                if (j > i) base += ',';
                base += rdns[j];
            }
            rc = attempt(comps, base, &found);
            if (rc != SUCCESS) return rc;
        }
    }
    set_error(s_, SUCCESS);
    *out = std::move(found);
    return SUCCESS;
}

// Before anything is sent: a component written type=value whose filters
// put its type into the filter must have a valid attribute type and a value.
// Otherwise PARAM_ERROR, with the component named.
int UfnSearch::check_types(const std::vector<NameComponent> &comps) {
    for (std::size_t k = 0; k < comps.size(); k++) {
        const NameComponent &c = comps[k];
        if (!c.typed) continue;
        const FilterList *list = filters_->find(tag_of(k, comps.size()), c);
        if (!list) continue;
        bool uses_type = false;
        for (const FilterTemplate &f : list->filters) uses_type = uses_type || f.uses_attr;
        if (!uses_type) continue;
        if (!is_attribute_description(c.type))
            return fail_with(s_, PARAM_ERROR,
                             "the user-friendly name component \"" + c.text +
                                 "\" is not type=value with a valid attribute type; put it in "
                                 "double quotes to look for it as text");
        if (c.value.empty())
            return fail_with(
                s_, PARAM_ERROR,
                "the user-friendly name component \"" + c.text + "\" has no value after '='");
    }
    return SUCCESS;
}

// Resolves every component below start; *out gets the entries of the name
// itself, or stays empty when some component finds nothing.
int UfnSearch::attempt(const std::vector<NameComponent> &comps, const std::string &start,
                       ChainList *out) {
    out->clear();
    std::vector<std::string> bases{start};
    const std::size_t n = comps.size();
    for (std::size_t k = n; k-- > 0;) {
        if (k == 0) return resolve(comps[0], tag_of(0, n), bases, LDAP_SCOPE_SUBTREE, true, out);
        const char *tag = tag_of(k, n);
        ChainList found;
        int rc = resolve(comps[k], tag, bases, LDAP_SCOPE_ONELEVEL, false, &found);
        if (rc == SUCCESS && found.empty())
            rc = resolve(comps[k], tag, bases, LDAP_SCOPE_SUBTREE, false, &found);
        if (rc != SUCCESS) return rc;
        if (found.empty()) return SUCCESS;
        // The entries found are the bases of the next component.
        std::vector<std::string> next;
        std::set<std::string> seen;  // DNs in lower case
        for (MessagePtr &chain : found) {
            auto *msg = reinterpret_cast<LDAPMessage *>(chain.get());
            for (LDAPMessage *e = ldap_first_entry(s_->ld, msg); e;
                 e = ldap_next_entry(s_->ld, e)) {
                char *dn = ldap_get_dn(s_->ld, e);
                if (!dn) return client_failure(s_, LDAP_DECODING_ERROR);
                Text owned(dn);
                std::string key(dn);
                for (char &c : key)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (seen.insert(key).second) next.emplace_back(dn);
            }
        }
        bases.swap(next);
    }
    return SUCCESS;
}

// Tries the filters of the list that serves comp, each over every base;
// *out gets the chains of the first filter that finds entries.
int UfnSearch::resolve(const NameComponent &comp, const char *tag,
                       const std::vector<std::string> &bases, int scope, bool last,
                       ChainList *out) {
    out->clear();
    const FilterList *list = filters_->find(tag, comp);
    if (!list) return SUCCESS;
    std::vector<Target> where;
    int rc = targets(bases, scope, &where);
    if (rc != SUCCESS) return rc;
    // Of type=value, the value is looked for; its type was checked before
    // the search began, and only a valid one ever goes into a filter. A
    // verbatim template takes the whole text unchanged.
    const std::string &value = comp.typed ? comp.value : comp.text;
    const char *attr =
        comp.typed && is_attribute_description(comp.type) ? comp.type.c_str() : nullptr;
    const std::vector<std::string> words = split_words(value, list->delimiters);
    std::string filter;
    for (const FilterTemplate &f : list->filters) {
        if (!serves(f, comp)) continue;
        if (f.verbatim)
            filter = comp.text;
        else if (!expand_filter(f.text, value, words, attr, &filter))
            continue;
        ChainList found;
        for (const Target &t : where) {
            MessagePtr chain;
            rc = one_search(t, filter, last, &chain);
            if (rc != SUCCESS) return rc;
            if (chain &&
                ldap_count_entries(s_->ld, reinterpret_cast<LDAPMessage *>(chain.get())) > 0)
                found.push_back(std::move(chain));
        }
        if (!found.empty()) {
            *out = std::move(found);
            return SUCCESS;
        }
    }
    return SUCCESS;
}

// Where to search for bases at scope. Servers such as slapd refuse
// one-level and subtree searches of the root DSE, so the root stands for
// the naming contexts it lists: one level below the root are those of a
// single RDN, and the root's subtree is theirs.
int UfnSearch::targets(const std::vector<std::string> &bases, int scope, std::vector<Target> *out) {
    out->clear();
    std::vector<std::string> list = bases;
    if (scope == LDAP_SCOPE_SUBTREE) drop_nested(&list);
    for (const std::string &base : list) {
        if (!base.empty()) {
            out->push_back({base, scope});
            continue;
        }
        int rc = naming_contexts();
        if (rc != SUCCESS) return rc;
        if (contexts_.empty()) {
            out->push_back({base, scope});
            continue;
        }
        std::vector<std::string> tops = contexts_;
        if (scope == LDAP_SCOPE_SUBTREE) drop_nested(&tops);
        for (const std::string &nc : tops) {
            if (scope == LDAP_SCOPE_SUBTREE)
                out->push_back({nc, LDAP_SCOPE_SUBTREE});
            else if (rdn_count(nc) == 1)
                out->push_back({nc, LDAP_SCOPE_BASE});
        }
    }
    return SUCCESS;
}

// Reads the root DSE's namingContexts once per search. A server that does
// not show them leaves the list empty, and the root is searched as it is.
int UfnSearch::naming_contexts() {
    if (contexts_read_) return SUCCESS;
    contexts_read_ = true;
    MessagePtr chain;
    int rc = one_search({"", LDAP_SCOPE_BASE}, "(objectClass=*)", true, &chain);
    if (rc == INTERRUPTED || rc == TIMEOUT) return rc;
    if (rc != SUCCESS || !chain) return SUCCESS;
    auto *msg = reinterpret_cast<LDAPMessage *>(chain.get());
    LDAPMessage *e = ldap_first_entry(s_->ld, msg);
    if (!e) return SUCCESS;
    berval **values = ldap_get_values_len(s_->ld, e, "namingContexts");
    if (!values) return SUCCESS;
    for (berval **v = values; *v; v++) contexts_.emplace_back((*v)->bv_val, (*v)->bv_len);
    ldap_value_free_len(values);
    return SUCCESS;
}

// One search within what is left of the time limit. A base that does not
// exist finds nothing; other failures end the whole search.
int UfnSearch::one_search(const Target &t, const std::string &filter, bool last,
                          MessagePtr *chain) {
    static char object_class[] = "objectClass";
    static char naming[] = "namingContexts";
    static char *object_only[] = {object_class, nullptr};
    static char *naming_only[] = {naming, nullptr};
    timeval tv{};
    const timeval *limit = nullptr;
    if (has_deadline_) {
        long long left = deadline_ - now_usec();
        if (left <= 0) return fail_with(s_, TIMEOUT, "the time limit ran out");
        tv.tv_sec = static_cast<time_t>(left / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
        limit = &tv;
    }
    char **attrs;
    int attrsonly;
    if (t.base.empty() && t.scope == LDAP_SCOPE_BASE) {  // the root DSE
        attrs = naming_only;
        attrsonly = 0;
    } else if (last) {
        attrs = attrs_;
        attrsonly = attrsonly_;
    } else {  // a base for the next component: its DN is all that counts
        attrs = object_only;
        attrsonly = 1;
    }
    int rc =
        search_st(s_, t.base.c_str(), t.scope, filter.c_str(), attrs, attrsonly, limit, chain, w_);
    if (rc == LDAP_NO_SUCH_OBJECT) {
        chain->reset();
        return SUCCESS;
    }
    return rc;
}

}  // namespace

void free_ufn_state(UfnState *state) noexcept { delete state; }

int ufn_setfilter(Session *s, const char *path) noexcept {
    if (int f = LDAPLIB_FAULT("ufn_setfilter")) {
        errno = f == NO_MEMORY ? ENOMEM : EIO;
        return -1;
    }
    try {
        std::unique_ptr<FilterSet> set;
        if (load_filter_file(path, &set) != 0) return -1;
        if (!s->ufn) s->ufn = new UfnState;
        s->ufn->filters = std::move(set);
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int ufn_setprefix(Session *s, const char *prefix) noexcept {
    try {
        if (!s->ufn) s->ufn = new UfnState;
        s->ufn->prefix = prefix ? prefix : "";
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int ufn_search_s(Session *s, const char *name, char **attrs, int attrsonly, ChainList *chains,
                 const Waiter *w) {
    if (int f = LDAPLIB_FAULT("ufn_search_s")) {
        set_error(s, f);
        return f;
    }
    try {
        chains->clear();
        UfnSearch search(s, attrs, attrsonly, w);
        return search.run(name, chains);
    } catch (const std::bad_alloc &) {
        chains->clear();
        set_error(s, NO_MEMORY);
        return NO_MEMORY;
    }
}

}  // namespace ldaplib
