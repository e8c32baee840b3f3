// Filter files in the classic format: parsing, choosing a list for a value,
// and expanding templates into search filters.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "ufn_filters.h"  // kUfnFilters, generated from ufn_filters.conf
#include "ufn_impl.h"

namespace ldaplib {

namespace {

// A filter file larger than this is not a filter file (think /dev/zero).
constexpr std::size_t kMaxFileSize = 1 << 20;

// Newline is missing because parse cuts lines at it first. Counting '\r' as blank lets files with
// CRLF line ends parse the same way.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits one line into tokens. Double quotes group and are removed; an
// unbalanced quote makes the line malformed (false).
bool line_tokens(const char *p, const char *end, std::vector<std::string> *tokens) {
    // parse reuses one vector for all lines, so the tokens of the line before must go.
    tokens->clear();
    for (;;) {
        while (p < end && is_blank(*p)) p++;
        if (p == end) return true;
        std::string token;
        bool quoted = false;
        // Quotes may open and close inside a token: a"b c"d becomes the single token ab cd, and ""
        // gives an empty token. A quote character itself cannot be written, as there is no escape
        // for it.
        while (p < end && (quoted || !is_blank(*p))) {
            if (*p == '"')
                quoted = !quoted;
            else
                token += *p;
            p++;
        }
        if (quoted) return false;
        tokens->push_back(std::move(token));
    }
}

// Ignores case. An unknown word leaves *scope untouched and returns false, which makes parse
// reject the file.
bool parse_scope(const std::string &word, int *scope) {
    if (strcasecmp(word.c_str(), "base") == 0)
        *scope = LDAP_SCOPE_BASE;
    else if (strcasecmp(word.c_str(), "onelevel") == 0)
        *scope = LDAP_SCOPE_ONELEVEL;
    else if (strcasecmp(word.c_str(), "subtree") == 0)
        *scope = LDAP_SCOPE_SUBTREE;
    else
        return false;
    return true;
}

// One step of a template: a literal run, or a substitution.
enum class Piece { literal, value, words, last_word, attr };

// Reads the piece at text[*i] and advances *i. For words, *first and *last
// are word numbers from 0 (*last -1: to the last word). False when the
// template is malformed there.
bool next_piece(const std::string &text, std::size_t *i, Piece *kind, char *literal, int *first,
                int *last) {
    // The caller must pass *i below text.size(), as the first character is read unchecked. *i
    // moves only on success, and *first and *last are set only for words.
    std::size_t at = *i;
    if (text[at] != '%') {
        *kind = Piece::literal;
        *literal = text[at];
        *i = at + 1;
        return true;
    }
    if (at + 1 >= text.size()) return false;  // a lone % at the end
    char c = text[at + 1];
    if (c == '%') {
        *kind = Piece::literal;
        *literal = '%';
        *i = at + 2;
        return true;
    }
    if (c == 'a') {
        *kind = Piece::attr;
        *i = at + 2;
        return true;
    }
    if (c != 'v') return false;
    at += 2;
    if (at < text.size() && text[at] == '$') {
        *kind = Piece::last_word;
        *i = at + 1;
        return true;
    }
    if (at < text.size() && text[at] == '0') return false;  // words count from 1
    // No digit follows, so this is a plain %v. In "(cn=%v)" the piece ends before the closing
    // parenthesis, which is then read as a literal.
    if (at >= text.size() || text[at] < '1' || text[at] > '9') {
        *kind = Piece::value;
        *i = at;
        return true;
    }
    *kind = Piece::words;
    *first = text[at] - '1';
    *last = *first;
    // A word number is a single digit: %v12 means word 1 followed by a literal 2.
    at++;
    // With a dash, %v2-4 gives first 1 and last 3, and %v2- gives first 1 and last -1. A falling
    // range such as %v3-2 is malformed.
    if (at < text.size() && text[at] == '-') {
        at++;
        if (at < text.size() && text[at] >= '1' && text[at] <= '9') {
            *last = text[at] - '1';
            if (*last < *first) return false;
            at++;
        } else {
            *last = -1;
        }
    }
    *i = at;
    return true;
}

// Checks a template and notes whether it uses %a. False when malformed.
bool template_ok(const std::string &text, bool *uses_attr) {
    // Walks the template with the same reader as expand_filter, so syntax accepted when the file
    // is loaded cannot turn out malformed at expansion.
    Piece kind;
    char literal;
    int first, last;
    *uses_attr = false;
    for (std::size_t i = 0; i < text.size();) {
        if (!next_piece(text, &i, &kind, &literal, &first, &last)) return false;
        if (kind == Piece::attr) *uses_attr = true;
    }
    return true;
}

// Plain ASCII ranges are used here and in is_digit, so the result does not depend on the locale as
// isalpha's would.
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_keychar(char c) { return is_alpha(c) || is_digit(c) || c == '-'; }

// A numeric OID: numbers without leading zeros, joined by single dots.
bool is_numeric_oid(const std::string &s) {
    std::size_t i = 0, numbers = 0;
    for (;;) {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) i++;
        // An empty run of digits catches a leading, doubled or trailing dot, as in 2..5 or "2.5.";
        // the second test rejects 2.05 but lets a single 0 through. A lone number fails below,
        // where at least two are required.
        if (i == start || (s[start] == '0' && i - start > 1)) return false;
        numbers++;
        if (i == s.size()) return numbers >= 2;
        if (s[i] != '.') return false;
        i++;
    }
}

}  // namespace

// The number of tokens decides what a line is. One token sets the tag for the lists that follow;
// four or five start a list with pattern, delimiters and a first filter; two or three add a filter
// to the current list. A filter is a template, a description and an optional scope. Any malformed
// line makes the whole result null.
std::unique_ptr<FilterSet> FilterSet::parse(const char *text, std::size_t size) {
    auto set = std::make_unique<FilterSet>();
    std::vector<std::string> tok;
    std::string tag;
    bool have_tag = false;
    FilterList *current = nullptr;  // the list that 2- and 3-token lines extend
    const char *end = text + size;
    for (const char *line = text; line < end;) {
        const char *eol = static_cast<const char *>(std::memchr(line, '\n', end - line));
        if (!eol) eol = end;
        const char *p = line;
        line = eol + 1;
        while (p < eol && is_blank(*p)) p++;
        if (p == eol || *p == '#') continue;
        if (!line_tokens(p, eol, &tok)) return nullptr;
        std::size_t n = tok.size();
        std::size_t next = 0;  // where the filter's own tokens start
        if (n == 1) {
            tag = tok[0];
            have_tag = true;
            // A new tag closes the current list, so the next filter line has to bring its own
            // pattern and delimiters.
            current = nullptr;
            continue;
        }
        if (n == 4 || n == 5) {
            if (!have_tag) return nullptr;
            FilterList list;
            list.tag = tag;
            list.pattern = tok[0];
            list.delimiters = tok[1];
            list.regex.reset(new regex_t);
            // The pattern is a basic regular expression, since REG_EXTENDED is not given.
            // REG_NOSUB fits find, which only asks whether the text matches.
            if (regcomp(list.regex.get(), tok[0].c_str(), REG_NOSUB) != 0) {
                // After a failed regcomp the regex_t holds nothing that regfree may be given, so
                // it is taken away from its owner and only its memory is deleted.
                delete list.regex.release();  // nothing to regfree
                return nullptr;
            }
            set->lists_.push_back(std::move(list));
            // lists_ may move its elements when it grows, so the pointer is taken again after each
            // push_back; nothing else adds to lists_ while it is in use.
            current = &set->lists_.back();
            next = 2;
        } else if (n == 2 || n == 3) {
            if (!current) return nullptr;
        } else {
            return nullptr;
        }
        FilterTemplate filter;
        filter.text = tok[next];
        filter.description = tok[next + 1];
        // next is 2 on a line that starts a list and 0 otherwise, so a remainder of three tokens
        // means a scope was given. Without one, the filter keeps the default scope of
        // FilterTemplate.
        if (n - next == 3 && !parse_scope(tok[next + 2], &filter.scope)) return nullptr;
        if (!template_ok(filter.text, &filter.uses_attr)) return nullptr;
        filter.verbatim = filter.text == "%v";
        current->filters.push_back(std::move(filter));
    }
    return set;
}

// The first fitting list in file order wins, so specific patterns belong before general ones. A
// list whose pattern matches but which has no template that serves c is passed over, and the
// search goes on. The result points into this set and lives no longer than it does; null means
// nothing fits.
const FilterList *FilterSet::find(const char *tag, const NameComponent &c) const {
    for (const FilterList &list : lists_) {
        if (list.tag != tag) continue;
        if (regexec(list.regex.get(), c.text.c_str(), 0, nullptr, 0) != 0) continue;
        for (const FilterTemplate &f : list.filters)
            if (serves(f, c)) return &list;
    }
    return nullptr;
}

// A template that is just %v depends on quoted alone. Any other template needs uses_attr and typed
// to agree: those with %a serve typed components, those without serve untyped ones.
bool serves(const FilterTemplate &f, const NameComponent &c) {
    if (f.verbatim) return !c.quoted;
    return f.uses_attr == c.typed;
}

bool is_attribute_description(const std::string &type) {
    std::size_t semi = type.find(';');
    std::string oid = type.substr(0, semi);
    bool name = !oid.empty() && is_alpha(oid[0]);
    for (char c : oid)
        if (!is_keychar(c)) name = false;
    if (!name && !is_numeric_oid(oid)) return false;
    while (semi != std::string::npos) {  // options
        std::size_t next = type.find(';', semi + 1);
        std::size_t stop = next == std::string::npos ? type.size() : next;
        // Two semicolons in a row, or one at the end as in "cn;", leave an empty option.
        if (stop == semi + 1) return false;
        for (std::size_t i = semi + 1; i < stop; i++)
            if (!is_keychar(type[i])) return false;
        semi = next;
    }
    return true;
}

const FilterSet *default_filters() {
    // Parsed once; the file is part of the build, so it always parses (a
    // test loads the same file through ufn_setfilter).
    static const std::unique_ptr<FilterSet> set =
        FilterSet::parse(reinterpret_cast<const char *>(kUfnFilters), sizeof kUfnFilters - 1);
    // Stands in for a null set, so callers get a usable pointer in either case; find on it returns
    // null.
    static const FilterSet empty;
    return set ? set.get() : &empty;
}

// Returns 0, or -1 with errno telling why: the system's own error, EFBIG, EINVAL for malformed
// content or ENOMEM. *out is replaced only on success, so a failed load keeps the filters already
// there.
int load_filter_file(const char *path, std::unique_ptr<FilterSet> *out) noexcept {
    try {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        std::string text;
        char buf[8192];
        for (;;) {
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR) continue;
                // close may change errno, so the error of the read is kept across it.
                int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
            if (got == 0) break;
            // Tested before the append, so the text never grows past the limit, even for a device
            // that has no end. A file of exactly 1048576 bytes still passes.
            if (text.size() + static_cast<std::size_t>(got) > kMaxFileSize) {
                ::close(fd);
                errno = EFBIG;
                return -1;
            }
            text.append(buf, static_cast<std::size_t>(got));
        }
        ::close(fd);
        std::unique_ptr<FilterSet> set;
        // A NUL byte counts as malformed: patterns go to regcomp as C strings and would silently
        // end there.
        if (text.find('\0') == std::string::npos) set = FilterSet::parse(text.data(), text.size());
        if (!set) {
            errno = EINVAL;
            return -1;
        }
        *out = std::move(set);
        return 0;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

// Runs of delimiters count as one, and those at the ends yield no empty words: "J. Smith" split at
// " ." gives J and Smith. With no delimiters a non-empty value is one word, and an empty value has
// none.
std::vector<std::string> split_words(const std::string &value, const std::string &delimiters) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t start = value.find_first_not_of(delimiters, i);
        if (start == std::string::npos) break;
        std::size_t stop = value.find_first_of(delimiters, start);
        if (stop == std::string::npos) stop = value.size();
        words.push_back(value.substr(start, stop - start));
        i = stop;
    }
    return words;
}

// Escapes the characters that have a meaning in a search filter as a backslash and two hex digits:
// '*' is 0x2a and becomes \2a. Other bytes, UTF-8 included, pass unchanged.
std::string escape_filter_value(const std::string &value) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            unsigned char u = static_cast<unsigned char>(c);
            out += '\\';
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// For the words Ann and Lee, "(&(sn=%v$)(givenName=%v1))" becomes "(&(sn=Lee)(givenName=Ann))". On
// false, *out may hold a partial filter and must not be used.
bool expand_filter(const std::string &text, const std::string &value,
                   const std::vector<std::string> &words, const char *attr, std::string *out) {
    out->clear();
    const int count = static_cast<int>(words.size());
    Piece kind;
    char literal = 0;
    int first = 0, last = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!next_piece(text, &i, &kind, &literal, &first, &last)) return false;
        switch (kind) {
        case Piece::literal:
            *out += literal;
            break;
        case Piece::value:
            *out += escape_filter_value(value);
            break;
        case Piece::attr:
            // Unlike the value and its words, attr goes in unescaped, so it has to be a
            // well-formed attribute description already; is_attribute_description tests for that
            // form.
            if (!attr) return false;
            *out += attr;
            break;
        case Piece::last_word:
            if (count == 0) return false;
            *out += escape_filter_value(words.back());
            break;
        case Piece::words: {
            if (first >= count) return false;
            // Only the first word of a range must exist; the end is cut to the words there are.
            // With three words, %v2-5 has first 1 and last 4, stop becomes 2, and words two and
            // three are used.
            int stop = (last < 0 || last >= count) ? count - 1 : last;
            for (int w = first; w <= stop; w++) {
                // Words are joined again with one space, whatever delimiters had separated them.
                if (w > first) *out += ' ';
                *out += escape_filter_value(words[w]);
            }
            break;
        }
        }
    }
    return true;
}

// Returns code, so a caller can report and return in one statement. The info text is attached only
// when there is a libldap handle to hold it and the text is not empty.
int fail_with(Session *s, int code, const std::string &info) noexcept {
    set_error(s, code);
    if (s->ld && !info.empty()) ldap_set_option(s->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, info.c_str());
    return code;
}

}  // namespace ldaplib
