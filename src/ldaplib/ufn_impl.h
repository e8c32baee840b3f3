// Filter lists for searches by user-friendly name, and the per-session state
// of those searches; shared by the layer's filters.cpp, ufn.cpp and url.cpp.
#pragma once

#include <regex.h>

#include <memory>
#include <string>
#include <vector>

#include "session_impl.h"

namespace ldaplib {

// One filter of a list: a template and what it is for. The scope is read
// and checked but a search by user-friendly name chooses its own.
struct FilterTemplate {
    std::string text;
    std::string description;
    int scope = LDAP_SCOPE_SUBTREE;
    bool verbatim = false;   // exactly "%v": the value is the filter
    bool uses_attr = false;  // has %a: needs a component written type=value
};

// One component of a user-friendly name, as the filters see it.
struct NameComponent {
    std::string text;     // as written, quotes removed, outer blanks trimmed
    bool quoted = false;  // had double quotes: a literal value, never a filter
    // An unquoted component with '=' is written type=value; type and value
    // are the parts around its first '=', blanks trimmed. Whether type is a
    // valid attribute description is checked where a filter uses it.
    bool typed = false;
    std::string type, value;
};

// True when filter f may be used for component c: a verbatim template for
// an unquoted component, a template with %a for a component written
// type=value, any other template for the other components.
bool serves(const FilterTemplate &f, const NameComponent &c);

// True when type is an attribute description (RFC 4512 2.5): a name or a
// numeric OID, then options, each ";" and letters, digits or hyphens.
bool is_attribute_description(const std::string &type);

struct RegFree {
    void operator()(regex_t *re) const noexcept {
        regfree(re);
        delete re;
    }
};

// A filter list: the values it serves (a POSIX basic regular expression),
// the characters that split a value into words, and its filters in order.
struct FilterList {
    std::string tag;
    std::string pattern;
    std::unique_ptr<regex_t, RegFree> regex;
    std::string delimiters;
    std::vector<FilterTemplate> filters;
};

// The lists of a filter file, in the order written. Immutable once parsed.
class FilterSet {
public:
    // The set the text describes, or null when it is malformed. May throw
    // std::bad_alloc.
    static std::unique_ptr<FilterSet> parse(const char *text, std::size_t size);

    // The first list of tag whose pattern matches the component's text and
    // that has a filter serving it, or null.
    const FilterList *find(const char *tag, const NameComponent &c) const;

private:
    std::vector<FilterList> lists_;
};

// The built-in set, compiled in from ufn_filters.conf. Never null.
const FilterSet *default_filters();

// Reads and parses the filter file at path into *out. 0, or -1 with errno
// set: the file's own errno when it cannot be read, EINVAL when it is
// malformed, EFBIG when it is implausibly large; *out is untouched then.
int load_filter_file(const char *path, std::unique_ptr<FilterSet> *out) noexcept;

// value split into words at any of delimiters; empty words are dropped.
std::vector<std::string> split_words(const std::string &value, const std::string &delimiters);

// Expands a template for value and its words into *out, escaping every
// value and word it substitutes; attr (a checked attribute description, or
// null) goes in as it is. False when the template names a word the value
// does not have, or has %a and attr is null. A verbatim template is the
// caller's to handle: here it is expanded like any other.
bool expand_filter(const std::string &text, const std::string &value,
                   const std::vector<std::string> &words, const char *attr, std::string *out);

// value escaped as an RFC 4515 assertion value (* ( ) \ and NUL).
std::string escape_filter_value(const std::string &value);

// Filters and prefix of a session's searches by user-friendly name; the
// session holds it from the first ufn_setfilter or ufn_setprefix on. A
// search takes its own reference to the filters and a copy of the prefix
// when it starts, so a change made while it runs (from a rebind function or
// a signal handler) applies to the next search and frees nothing in use.
struct UfnState {
    std::shared_ptr<const FilterSet> filters;  // null: the built-in set
    std::string prefix;                        // empty: none
};

// Sets the session's error state to code (classic numbering) with info as
// its diagnostic text; returns code.
int fail_with(Session *s, int code, const std::string &info) noexcept;

}  // namespace ldaplib
