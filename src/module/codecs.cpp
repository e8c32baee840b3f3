// The module's control codecs: Python values to control values and back.
// A control value is bytes; a control is (oid, criticality, value).
#include <string>
#include <vector>

#include "../errors/errors.h"
#include "../kit/state.h"
#include "../ldaplib/ldaplib.h"
#include "module.h"

namespace {

// Raises for a codec's failure: the class of code (module's) with a
// diagnostic that names the control. Always null.
PyObject *codec_error(PyObject *module, int code, const char *what) {
    // An exception that is already pending wins: it is left as it is, and the code is not turned
    // into a second one on top of it.
    if (PyErr_Occurred()) return nullptr;
    std::string info;
    // Encoding and decoding failures are worded with what, while a filter error has a fixed text.
    // For another code, such as NO_MEMORY, info stays empty and the call below passes null instead
    // of an empty diagnostic.
    if (code == ldaplib::PARAM_ERROR || code == ldaplib::ENCODING_ERROR)
        info = std::string("cannot encode the ") + what + " control value";
    else if (code == ldaplib::DECODING_ERROR)
        info = std::string("malformed ") + what + " control value";
    else if (code == ldaplib::FILTER_ERROR)
        info = "the assertion filter does not parse";
    return raise_ldap_code(module_state(module), code, nullptr,
                           info.empty() ? nullptr : info.c_str());
}

// Returns a new reference, or null with an exception set. The explicit size keeps NUL bytes, which
// BER values and cookies may contain.
PyObject *bytes_of(const std::string &s) {
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A bytes argument (a control value, a cookie) into *out: 1, or 0 with
// TypeError set.
int bytes_arg(PyObject *obj, void *out) {
    // Only bytes and its subclasses pass; str, bytearray and memoryview raise TypeError. The 1 or
    // 0 result is what PyArg_ParseTuple expects of an "O&" converter.
    if (!PyBytes_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, not %.100s", Py_TYPE(obj)->tp_name);
        return 0;
    }
    // The bytes are copied by length, so embedded NULs survive and the string does not depend on
    // the Python object afterwards.
    static_cast<std::string *>(out)->assign(PyBytes_AS_STRING(obj),
                                            static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return 1;
}

// bytes_arg for an optional value: None leaves *out unset.
struct OptBytes {
    // Tells an absent value from an empty one: b'' gives given = true with an empty string, None
    // gives false.
    bool given = false;
    std::string value;
};
// Converter for "O&" with an OptBytes target. The parser does not call it for an omitted argument,
// so omission and None end in the same state. When bytes_arg refuses the object, given is already
// true, but the whole parse fails and the caller returns without reading it.
int opt_bytes_arg(PyObject *obj, void *out) {
    auto *o = static_cast<OptBytes *>(out);
    if (obj == Py_None) return 1;
    o->given = true;
    return bytes_arg(obj, &o->value);
}

// Returns null in every case, so that an encoder can raise and leave in one return statement.
PyObject *count_error(const char *name) {
    PyErr_Format(PyExc_ValueError, "%s must not be negative", name);
    return nullptr;
}

// What every decoder starts with: its one bytes argument, parsed by format
// ("O&:name"), read by the ldaplib decoder into out. True with out filled, or
// false with an exception set (a decoding failure raised as codec_error does
// for what).
template <typename... Out>
bool decoded(PyObject *module, PyObject *args, const char *format, const char *what,
             int (*decode)(const std::string &, Out *...) noexcept, Out *...out) {
    // Out is deduced both from the decoder's signature and from the pointers passed, so a mismatch
    // between the two does not compile. For decode_sort it is int, bool, std::string. The outputs
    // may be used only after a true result.
    std::string value;
    if (!PyArg_ParseTuple(args, format, bytes_arg, &value)) return false;
    int rc = decode(value, out...);
    if (rc) codec_error(module, rc, what);
    return rc == 0;
}

const char encode_paged_doc[] =
    "encode_paged(size, cookie=b'') -> bytes\n"
    "\n"
    "\tThe value of a simple paged results control (CONTROL_PAGEDRESULTS)\n"
    "\tthat asks for pages of size entries. cookie is the one the previous\n"
    "\tpage's response control carried (b'' for the first page); size 0\n"
    "\twith the last cookie ends the paged search.";

// size is required and cookie optional. An omitted cookie leaves the string empty, which encodes
// the same as b'', the first page.
PyObject *encode_paged(PyObject *module, PyObject *args, PyObject *kwargs) {
    int size = 0;
    std::string cookie, out;
    static const char *kwlist[] = {"size", "cookie", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|O&:encode_paged", const_cast<char **>(kwlist),
                                     &size, bytes_arg, &cookie))
        return nullptr;
    // Checked before encoding so that the caller gets a ValueError naming the argument rather than
    // an LDAP error about the whole control. Zero passes, since it ends a paged search.
    if (size < 0) return count_error("size");
    int rc = ldaplib::encode_paged(size, cookie, &out);
    return rc ? codec_error(module, rc, "paged results") : bytes_of(out);
}

const char decode_paged_doc[] =
    "decode_paged(value) -> (estimate, cookie)\n"
    "\n"
    "\tReads the value of the paged results control of a search's response:\n"
    "\tthe server's estimate of the entry count (0 when it gives none) and\n"
    "\tthe cookie that asks for the next page, b'' after the last page.";

PyObject *decode_paged(PyObject *module, PyObject *args) {
    int estimate = 0;
    std::string cookie;
    if (!decoded(module, args, "O&:decode_paged", "paged results", ldaplib::decode_paged, &estimate,
                 &cookie))
        return nullptr;
    // "y#" reads a pointer and a Py_ssize_t, hence the cast. It would give None for a null
    // pointer, but data() of an empty string is not null, so the last page's cookie comes out as
    // b''.
    return Py_BuildValue("(iy#)", estimate, cookie.data(), static_cast<Py_ssize_t>(cookie.size()));
}

// One sort key: a str "[-]attr[:rule]" or an (attr, rule or None, reverse)
// tuple. 1, or 0 with an exception set.
int sort_key_from(PyObject *item, ldaplib::SortKey *key) {
    // Declared ahead of both branches so that it is still alive when the text returned by
    // text_c_str is copied into the key.
    PyRef owner;
    Py_ssize_t size = 0;
    // The tuple form takes its parts literally: '-' and ':' have no special meaning here, so
    // ("-cn", None, False) names the attribute "-cn". The length must be exactly 3, with None
    // standing for no rule.
    if (PyTuple_Check(item)) {
        if (PyTuple_GET_SIZE(item) != 3) {
            PyErr_SetString(PyExc_TypeError,
                            "a sort key is a str or an (attr, rule, reverse) tuple");
            return 0;
        }
        const char *attr = text_c_str(PyTuple_GET_ITEM(item, 0), &owner, &size);
        if (!attr) return 0;
        key->attr.assign(attr, static_cast<size_t>(size));
        PyObject *rule = PyTuple_GET_ITEM(item, 1);
        // With None, has_rule keeps its initial value. An empty str sets it, and the check at the
        // end of the function then refuses the key.
        if (rule != Py_None) {
            PyRef rule_owner;
            const char *r = text_c_str(rule, &rule_owner, &size);
            if (!r) return 0;
            key->has_rule = true;
            key->rule.assign(r, static_cast<size_t>(size));
        }
        // Any object is accepted for its truth value, so 0, None and "" mean ascending. The test
        // can run Python code and fail, which shows as -1 with an exception set.
        int reverse = PyObject_IsTrue(PyTuple_GET_ITEM(item, 2));
        if (reverse < 0) return 0;
        key->reverse = reverse != 0;
    } else {
        const char *text = text_c_str(item, &owner, &size);
        if (!text) return 0;
        std::string s(text, static_cast<size_t>(size));
        // Only one leading '-' is taken off. "-cn:caseIgnoreOrderingMatch" sets reverse and leaves
        // "cn:caseIgnoreOrderingMatch" for the split below.
        if (!s.empty() && s[0] == '-') {
            key->reverse = true;
            s.erase(0, 1);
        }
        // Splits at the first colon. In "cn:caseIgnoreOrderingMatch" colon is 2, so the rule is
        // the text from index 3 and erasing from index 2 leaves "cn". The rule has to be copied
        // before the erase, which removes it from s.
        size_t colon = s.find(':');
        if (colon != std::string::npos) {
            key->has_rule = true;
            key->rule = s.substr(colon + 1);
            s.erase(colon);
        }
        key->attr = s;
    }
    // Holds for both forms. It refuses "", "-" and ":rule", which have no attribute, and "cn:",
    // which has a colon but no rule.
    if (key->attr.empty() || (key->has_rule && key->rule.empty())) {
        PyErr_SetString(PyExc_ValueError, "a sort key names an attribute (and a rule after ':')");
        return 0;
    }
    return 1;
}

const char encode_sort_doc[] =
    "encode_sort(keys) -> bytes\n"
    "\n"
    "\tThe value of a server-side sort request control (CONTROL_SORTREQUEST).\n"
    "\tkeys is a non-empty list of sort keys, most significant first; each is\n"
    "\ta str \"attr\", \"-attr\" (descending) or \"attr:orderingRule\", or an\n"
    "\t(attr, orderingRule or None, reverse) tuple.";

PyObject *encode_sort(PyObject *module, PyObject *args) {
    PyObject *seq;
    if (!PyArg_ParseTuple(args, "O:encode_sort", &seq)) return nullptr;
    // A str or bytes is itself a sequence and would be read as one key per character. A tuple is
    // refused because a single key may be one: ("cn", None, True) passed without its list would
    // otherwise look like three keys.
    if (PyUnicode_Check(seq) || PyBytes_Check(seq) || PyTuple_Check(seq)) {
        PyErr_SetString(PyExc_TypeError, "keys must be a list of sort keys");
        return nullptr;
    }
    // This reference must last through the loop, because PySequence_Fast_GET_ITEM returns borrowed
    // pointers.
    PyRef items(owned_items(seq, "keys must be a list of sort keys"));
    if (!items) return nullptr;
    std::vector<ldaplib::SortKey> keys;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    // An empty list is refused here with a ValueError, unlike in encode_read, where it has a
    // meaning of its own.
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "a sort request needs at least one key");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        // A new key for each item, since sort_key_from only ever sets has_rule and, in the str
        // form, reverse; a reused key would carry these over from the item before. The order of
        // the list is kept, as it gives the keys' significance.
        ldaplib::SortKey key;
        if (!sort_key_from(PySequence_Fast_GET_ITEM(items.get(), i), &key)) return nullptr;
        keys.push_back(std::move(key));
    }
    std::string out;
    int rc = ldaplib::encode_sort(keys, &out);
    return rc ? codec_error(module, rc, "sort request") : bytes_of(out);
}

const char decode_sort_doc[] =
    "decode_sort(value) -> (result, attribute)\n"
    "\n"
    "\tReads a sort response control (CONTROL_SORTRESPONSE): the result code\n"
    "\tof the sort (0, SUCCESS, when the entries came sorted) and the\n"
    "\tattribute the server names as the cause of a failure, or None.";

PyObject *decode_sort(PyObject *module, PyObject *args) {
    int result = 0;
    bool has_attr = false;
    std::string attr;
    if (!decoded(module, args, "O&:decode_sort", "sort response", ldaplib::decode_sort, &result,
                 &has_attr, &attr))
        return nullptr;
    // Both arms give a PyRef, so name is released the same way whether it holds a new str or None.
    // It is null only when making the str failed, and the exception is then already set.
    PyRef name = has_attr ? PyRef(text_from(attr.data(), static_cast<Py_ssize_t>(attr.size())))
                          : PyRef::borrow(Py_None);
    if (!name) return nullptr;
    // "O" takes a reference of its own, so name can drop its one on return.
    return Py_BuildValue("(iO)", result, name.get());
}

const char encode_vlv_doc[] =
    "encode_vlv(before, after, offset=0, count=0, value=None, context=None) -> bytes\n"
    "\n"
    "\tThe value of a virtual list view request control\n"
    "\t(CONTROL_VLVREQUEST), sent with a sort request: the window of before\n"
    "\tentries, the target and after entries. The target is the entry at\n"
    "\toffset (1 for the first) in a list the client believes has count\n"
    "\tentries (0: unknown), or, when value (bytes) is given, the first\n"
    "\tentry whose sort key is at least value. context is the previous\n"
    "\tresponse's context (bytes), or None.";

PyObject *encode_vlv(PyObject *module, PyObject *args, PyObject *kwargs) {
    ldaplib::VlvRequest request;
    OptBytes value, context;
    static const char *kwlist[] = {"before", "after",   "offset", "count",
                                   "value",  "context", nullptr};
    // Only before and after are required. The names in kwlist, the format units and the targets
    // must stay in the same order, and each "O&" uses up two arguments, the converter and its
    // target. An omitted offset or count keeps the value VlvRequest starts with.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ii|iiO&O&:encode_vlv",
                                     const_cast<char **>(kwlist), &request.before, &request.after,
                                     &request.offset, &request.count, opt_bytes_arg, &value,
                                     opt_bytes_arg, &context))
        return nullptr;
    // The counts are checked in signature order, so when several are negative the error names the
    // first one.
    if (request.before < 0) return count_error("before");
    if (request.after < 0) return count_error("after");
    if (request.offset < 0) return count_error("offset");
    if (request.count < 0) return count_error("count");
    // by_value follows from whether value was given, not from its length: value=b'' asks for a
    // target by an empty value, value=None for one by offset. offset and count are filled in
    // either way. context is treated alike, so b'' is sent as a context and None is not.
    request.by_value = value.given;
    request.value = value.value;
    request.has_context = context.given;
    request.context = context.value;
    std::string out;
    int rc = ldaplib::encode_vlv(request, &out);
    return rc ? codec_error(module, rc, "virtual list view request") : bytes_of(out);
}

const char decode_vlv_doc[] =
    "decode_vlv(value) -> (target, count, result, context)\n"
    "\n"
    "\tReads a virtual list view response control (CONTROL_VLVRESPONSE): the\n"
    "\ttarget's position in the list, the server's count of its entries, the\n"
    "\tresult code of the view (0 for success), and the context to send\n"
    "\twith the next request (bytes), or None.";

PyObject *decode_vlv(PyObject *module, PyObject *args) {
    ldaplib::VlvResponse r;
    if (!decoded(module, args, "O&:decode_vlv", "virtual list view response", ldaplib::decode_vlv,
                 &r))
        return nullptr;
    // A context that is present but empty becomes b'', and an absent one None. Since encode_vlv
    // makes the same distinction, the result can be passed straight back as its context argument.
    PyRef context = r.has_context ? PyRef(bytes_of(r.context)) : PyRef::borrow(Py_None);
    if (!context) return nullptr;
    return Py_BuildValue("(iiiO)", r.target, r.count, r.result, context.get());
}

const char encode_assertion_doc[] =
    "encode_assertion(filter) -> bytes\n"
    "\n"
    "\tThe value of an assertion control (CONTROL_ASSERT): the operation is\n"
    "\tdone only if its entry matches filter (a search filter string), and\n"
    "\telse fails with ASSERTION_FAILED. A filter that does not parse\n"
    "\traises FILTER_ERROR.";

PyObject *encode_assertion(PyObject *module, PyObject *args) {
    TextArg filter;
    if (!PyArg_ParseTuple(args, "O&:encode_assertion", text_arg, &filter)) return nullptr;
    std::string out;
    // The filter is parsed during encoding, so a syntax error comes back as a code here, and
    // codec_error gives FILTER_ERROR its own text.
    int rc = ldaplib::encode_assertion(filter.c_str, &out);
    return rc ? codec_error(module, rc, "assertion") : bytes_of(out);
}

const char encode_read_doc[] =
    "encode_read(attrs) -> bytes\n"
    "\n"
    "\tThe value of a pre-read or post-read control (CONTROL_PRE_READ,\n"
    "\tCONTROL_POST_READ): the entry's attributes to return as they were\n"
    "\tbefore, or are after, the change (a list of names; [] or ['*'] for\n"
    "\tall user attributes).";

PyObject *encode_read(PyObject *module, PyObject *args) {
    PyObject *seq;
    if (!PyArg_ParseTuple(args, "O:encode_read", &seq)) return nullptr;
    // A bare str would otherwise be read letter by letter, "cn" as the attributes "c" and "n". A
    // tuple is not refused here as it is in encode_sort, because a single name cannot be mistaken
    // for one.
    if (PyUnicode_Check(seq) || PyBytes_Check(seq)) {
        PyErr_SetString(PyExc_TypeError, "attrs must be a list of attribute names");
        return nullptr;
    }
    PyRef items(owned_items(seq, "attrs must be a list of attribute names"));
    if (!items) return nullptr;
    std::vector<std::string> attrs;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    // An empty list skips the loop and is encoded as an empty selection, which asks for all user
    // attributes.
    for (Py_ssize_t i = 0; i < n; i++) {
        // One owner per name is enough: emplace_back copies the text before owner goes out of
        // scope at the end of the pass.
        PyRef owner;
        Py_ssize_t size = 0;
        const char *name = text_c_str(PySequence_Fast_GET_ITEM(items.get(), i), &owner, &size);
        if (!name) return nullptr;
        attrs.emplace_back(name, static_cast<size_t>(size));
    }
    std::string out;
    int rc = ldaplib::encode_read_attrs(attrs, &out);
    return rc ? codec_error(module, rc, "read entry") : bytes_of(out);
}

const char decode_read_doc[] =
    "decode_read(value) -> (dn, {name: [values]})\n"
    "\n"
    "\tReads the response control of a pre-read or post-read request: the\n"
    "\tentry, in the form search_s gives entries (DN and names as str,\n"
    "\tvalues as bytes).";

PyObject *decode_read(PyObject *module, PyObject *args) {
    ldaplib::ReadEntry entry;
    if (!decoded(module, args, "O&:decode_read", "read entry", ldaplib::decode_read_entry, &entry))
        return nullptr;
    PyRef dn(text_from(entry.dn.data(), static_cast<Py_ssize_t>(entry.dn.size())));
    PyRef attrs(PyDict_New());
    if (!dn || !attrs) return nullptr;
    for (const auto &attr : entry.attrs) {
        PyRef name(text_from(attr.first.data(), static_cast<Py_ssize_t>(attr.first.size())));
        if (!name) return nullptr;
        // An attribute that occurs more than once in the entry has its values gathered in one
        // list: "cn" with [a] and later "cn" with [b] gives {"cn": [a, b]}. Names are compared
        // exactly, so "cn" and "CN" stay separate keys.
        PyObject *list = PyDict_GetItemWithError(attrs.get(), name.get());  // borrowed
        if (!list) {
            // Null means either a missing key or a failed lookup, and only the pending exception
            // tells them apart.
            if (PyErr_Occurred()) return nullptr;
            // The list goes into the dict before it has values, so an attribute without any still
            // appears, with an empty list.
            PyRef made(PyList_New(0));
            if (!made || PyDict_SetItem(attrs.get(), name.get(), made.get()) < 0) return nullptr;
            list = made.get();  // the dict holds it
        }
        for (const std::string &v : attr.second) {
            PyRef b(bytes_of(v));
            if (!b || PyList_Append(list, b.get()) < 0) return nullptr;
        }
    }
    // PyTuple_Pack takes its own references, so dn and attrs release theirs on return.
    return PyTuple_Pack(2, dn.get(), attrs.get());
}

const char encode_proxy_authz_doc[] =
    "encode_proxy_authz(authzid) -> bytes\n"
    "\n"
    "\tThe value of a proxied authorization control (CONTROL_PROXY_AUTHZ,\n"
    "\tsent critical): the identity to act as, \"dn:...\" or \"u:...\", or\n"
    "\t\"\" for anonymous.";

// The control's value is the identity's text itself with no BER around it, so no ldaplib encoder
// is called, no codec error can arise and the module argument goes unnamed. The explicit size
// makes "" come out as b''.
PyObject *encode_proxy_authz(PyObject *, PyObject *args) {
    TextArg authzid;
    if (!PyArg_ParseTuple(args, "O&:encode_proxy_authz", value_arg, &authzid)) return nullptr;
    return PyBytes_FromStringAndSize(authzid.c_str, authzid.size);
}

const char decode_password_policy_doc[] =
    "decode_password_policy(value) -> (expire, grace, error, error_text)\n"
    "\n"
    "\tReads a password policy response control\n"
    "\t(CONTROL_PASSWORDPOLICYRESPONSE), which a bind or change answers to a\n"
    "\tpassword policy request control (CONTROL_PASSWORDPOLICYREQUEST, no\n"
    "\tvalue): seconds until the password expires, grace logins left, and\n"
    "\tthe policy error's code (0 password expired, 1 account locked,\n"
    "\t2 change after reset, ... 9 password too long) and libldap's text\n"
    "\tfor it. Each part the server did not send is None.";

PyObject *decode_password_policy(PyObject *module, PyObject *args) {
    ldaplib::PasswordPolicy p;
    if (!decoded(module, args, "O&:decode_password_policy", "password policy",
                 ldaplib::decode_password_policy, &p))
        return nullptr;
    // A negative number marks a part the server did not send. Zero is a real value and must stay
    // one: error 0 means the password expired and grace 0 that no logins are left, while -1
    // becomes None.
    auto optional = [](int v) {
        return v < 0 ? PyRef::borrow(Py_None) : PyRef(PyLong_FromLong(v));
    };
    PyRef expire = optional(p.expire), grace = optional(p.grace), error = optional(p.error);
    PyRef text = p.error_text ? PyRef(PyUnicode_FromString(p.error_text)) : PyRef::borrow(Py_None);
    // A null here is a failed allocation or conversion, not an absent part, since absent parts
    // hold None. PyTuple_Pack must not be given a null.
    if (!expire || !grace || !error || !text) return nullptr;
    return PyTuple_Pack(4, expire.get(), grace.get(), error.get(), text.get());
}

// A 32-bit flag word: 0 .. 2**32 - 1 (or the same bits as a negative int).
int flags_arg(PyObject *obj, void *out) {
    // bool is a subclass of int and passes, True as 1; a float or str raises TypeError.
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "flags must be an int, not %.100s", Py_TYPE(obj)->tp_name);
        return 0;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // -1 is also a valid input, so only a pending exception makes it a failure. A number too large
    // for long long sets overflow instead and raises nothing, which is why the next test looks at
    // it.
    if (v == -1 && PyErr_Occurred()) return 0;
    // The range joins the signed and unsigned readings of 32 bits. 2147483648 and -2147483648 both
    // end as 0x80000000, and -1 as 0xFFFFFFFF, because the cast keeps the low 32 bits; 4294967296
    // is refused.
    if (overflow || v < -(1LL << 31) || v >= (1LL << 32)) {
        PyErr_SetString(PyExc_OverflowError, "flags must fit in 32 bits");
        return 0;
    }
    *static_cast<unsigned *>(out) = static_cast<unsigned>(v);
    return 1;
}

const char encode_sd_flags_doc[] =
    "encode_sd_flags(flags) -> bytes\n"
    "\n"
    "\tThe value of Active Directory's security-descriptor flags control\n"
    "\t(CONTROL_X_SD_FLAGS): which parts of nTSecurityDescriptor to read or\n"
    "\twrite, an OR of 1 owner, 2 group, 4 DACL and 8 SACL.";

PyObject *encode_sd_flags(PyObject *module, PyObject *args) {
    unsigned flags = 0;
    if (!PyArg_ParseTuple(args, "O&:encode_sd_flags", flags_arg, &flags)) return nullptr;
    std::string out;
    int rc = ldaplib::encode_sd_flags(flags, &out);
    return rc ? codec_error(module, rc, "security descriptor flags") : bytes_of(out);
}

const char encode_dirsync_doc[] =
    "encode_dirsync(flags=0, max_bytes=0, cookie=b'') -> bytes\n"
    "\n"
    "\tThe value of Active Directory's DirSync control (CONTROL_X_DIRSYNC,\n"
    "\tsent critical): its flags (1 object security, 0x800 ancestors first,\n"
    "\t0x2000 public data only, 0x80000000 incremental values), the most\n"
    "\tbytes to return (0: the server's limit) and the cookie of the last\n"
    "\tresponse (b'' for a first synchronization).";

PyObject *encode_dirsync(PyObject *module, PyObject *args, PyObject *kwargs) {
    unsigned flags = 0;
    int max_bytes = 0;
    std::string cookie;
    static const char *kwlist[] = {"flags", "max_bytes", "cookie", nullptr};
    // Every argument is optional, and those left out keep the zeros and the empty cookie set
    // above, which make up the request for a first synchronization.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&iO&:encode_dirsync",
                                     const_cast<char **>(kwlist), flags_arg, &flags, &max_bytes,
                                     bytes_arg, &cookie))
        return nullptr;
    // flags needs no such check: flags_arg has already limited it, and a negative int is a valid
    // spelling of its bits.
    if (max_bytes < 0) return count_error("max_bytes");
    std::string out;
    int rc = ldaplib::encode_dirsync(flags, max_bytes, cookie, &out);
    return rc ? codec_error(module, rc, "DirSync") : bytes_of(out);
}

const char decode_dirsync_doc[] =
    "decode_dirsync(value) -> (flags, max_bytes, cookie)\n"
    "\n"
    "\tReads a DirSync response control: its flags (non-zero: more changes\n"
    "\tare waiting), the most bytes returned, and the cookie to send with\n"
    "\tthe next request.";

PyObject *decode_dirsync(PyObject *module, PyObject *args) {
    unsigned flags = 0;
    int max_bytes = 0;
    std::string cookie;
    if (!decoded(module, args, "O&:decode_dirsync", "DirSync", ldaplib::decode_dirsync, &flags,
                 &max_bytes, &cookie))
        return nullptr;
    // "k" reads an unsigned long from the variable arguments, so the cast to that width is
    // required. Being unsigned, it returns 0x80000000 as 2147483648 and not as a negative number.
    return Py_BuildValue("(kiy#)", static_cast<unsigned long>(flags), max_bytes, cookie.data(),
                         static_cast<Py_ssize_t>(cookie.size()));
}

// Expands to two fields of a table row, the function and its flags. The cast is needed because a
// function that takes kwargs has a third parameter which PyCFunction lacks; METH_KEYWORDS makes
// the interpreter call it with all three.
#define WITH_KEYWORDS(f) reinterpret_cast<PyCFunction>(guarded<f>), METH_VARARGS | METH_KEYWORDS

}  // namespace

// Function objects made from this table keep pointing at its rows and doc strings, so both must
// have static storage. The row of nulls ends it, and new rows go before that. A function with a
// kwargs parameter must be entered through WITH_KEYWORDS, the others with METH_VARARGS alone.
PyMethodDef codec_functions[] = {
    {"encode_paged", WITH_KEYWORDS(encode_paged), encode_paged_doc},
    {"decode_paged", guarded<decode_paged>, METH_VARARGS, decode_paged_doc},
    {"encode_sort", guarded<encode_sort>, METH_VARARGS, encode_sort_doc},
    {"decode_sort", guarded<decode_sort>, METH_VARARGS, decode_sort_doc},
    {"encode_vlv", WITH_KEYWORDS(encode_vlv), encode_vlv_doc},
    {"decode_vlv", guarded<decode_vlv>, METH_VARARGS, decode_vlv_doc},
    {"encode_assertion", guarded<encode_assertion>, METH_VARARGS, encode_assertion_doc},
    {"encode_read", guarded<encode_read>, METH_VARARGS, encode_read_doc},
    {"decode_read", guarded<decode_read>, METH_VARARGS, decode_read_doc},
    {"encode_proxy_authz", guarded<encode_proxy_authz>, METH_VARARGS, encode_proxy_authz_doc},
    {"decode_password_policy", guarded<decode_password_policy>, METH_VARARGS,
     decode_password_policy_doc},
    {"encode_sd_flags", guarded<encode_sd_flags>, METH_VARARGS, encode_sd_flags_doc},
    {"encode_dirsync", WITH_KEYWORDS(encode_dirsync), encode_dirsync_doc},
    {"decode_dirsync", guarded<decode_dirsync>, METH_VARARGS, decode_dirsync_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Adds each name of kControlOids to dict as a str, up to the entry with a null name. The dict
// takes its own reference, so value is released on every pass. Returns -1 with an exception set at
// the first failure, and the names added until then stay in dict.
int add_control_oids(PyObject *dict) {
    for (const ldaplib::NamedText *c = ldaplib::kControlOids; c->name; ++c) {
        PyRef value(PyUnicode_FromString(c->value));
        if (!value || PyDict_SetItemString(dict, c->name, value.get()) < 0) return -1;
    }
    return 0;
}
