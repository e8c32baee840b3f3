// DNs as libldap parses and writes them (str2dn, dn2str), and the escaping
// of filter assertion values (escape_filter_value).
#include <string>

#include "../errors/errors.h"
#include "../kit/state.h"
#include "../ldaplib/ldaplib.h"
#include "module.h"

namespace {

// Raises for a failed ldaplib call: MemoryError for NO_MEMORY, else the
// class of code with info as its diagnostic. Always null.
PyObject *dn_error(PyObject *module, int code, const char *info) {
    // An exception that is already set is kept, since raising another from code would hide the
    // first cause.
    if (PyErr_Occurred()) return nullptr;
    if (code == ldaplib::NO_MEMORY) return PyErr_NoMemory();
    return raise_ldap_code(module_state(module), code, nullptr, info);
}

// An unsigned 32-bit flag word into *out: 1, or 0 with TypeError (not an
// int) or OverflowError (negative, or more than 32 bits) set.
int dn_flags_arg(PyObject *obj, void *out) {
    // PyLong_Check accepts subclasses of int, so True passes and counts as 1.
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "flags must be an int, not %.100s", Py_TYPE(obj)->tp_name);
        return 0;
    }
    int overflow = 0;
    // A value too big for long long raises nothing here: it sets overflow and returns -1. A -1
    // with no error pending is therefore either a real -1 or an overflow, and the range test below
    // turns both away.
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) return 0;
    // 4294967295 is the largest value accepted and 4294967296 is refused, so the cast to unsigned
    // below loses no bits.
    if (overflow || v < 0 || v >= (1LL << 32)) {
        PyErr_SetString(PyExc_OverflowError, "flags must be 0 .. 2**32 - 1");
        return 0;
    }
    *static_cast<unsigned *>(out) = static_cast<unsigned>(v);
    // Returning 1 or 0 is what an "O&" converter must do, so the argument parsers can use this
    // function directly, and ava_from calls it for the flags of a single AVA.
    return 1;
}

PyObject *bytes_of(const std::string &s) {
    // The size is passed explicitly, so a value holding NUL bytes is not cut short.
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The parsed DN as a new list of lists of (attr, value, flags) tuples, or
// null with an error set.
PyObject *dn_to_list(const ldaplib::Dn &dn) {
    // PyList_New(n) leaves n null slots that the loop has to fill. A list dropped halfway is still
    // freed properly, because list deallocation skips null slots, but it must not reach Python
    // code before it is full.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(dn.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < dn.size(); i++) {
        const ldaplib::Rdn &rdn = dn[i];
        PyRef avas(PyList_New(static_cast<Py_ssize_t>(rdn.size())));
        if (!avas) return nullptr;
        for (std::size_t j = 0; j < rdn.size(); j++) {
            const ldaplib::Ava &a = rdn[j];
            // The type becomes str while the value stays bytes, since a value need not be text.
            PyRef attr(text_from(a.attr.data(), static_cast<Py_ssize_t>(a.attr.size())));
            PyRef value(bytes_of(a.value));
            PyRef flags(PyLong_FromUnsignedLong(a.flags));
            if (!attr || !value || !flags) return nullptr;
            // PyTuple_Pack takes references of its own, so the three PyRefs still drop theirs at
            // the end of each round.
            PyObject *ava = PyTuple_Pack(3, attr.get(), value.get(), flags.get());
            if (!ava) return nullptr;
            PyList_SET_ITEM(avas.get(), static_cast<Py_ssize_t>(j), ava);  // steals ava
        }
        // release() gives up ownership because the slot takes over the reference; passing get()
        // would have the list and the PyRef both drop the same one.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), avas.release());  // steals
    }
    return list.release();
}

// A sequence that is not a text: str and bytes are sequences too, and an
// RDN or an AVA written as one is a mistake to report, not to walk.
PyObject *owned_sequence(PyObject *obj, const char *message) {
    // Without this test the text "cn" given as an AVA would pass the length check in ava_from as a
    // pair, with type "c" and value "n".
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    return owned_items(obj, message);
}

// One (attr, value) or (attr, value, flags) item into *ava: 1, or 0 with an
// error set. flags default to AVA_STRING.
int ava_from(PyObject *item, ldaplib::Ava *ava) {
    static const char kShape[] = "an AVA is an (attr, value) or (attr, value, flags) tuple";
    PyRef parts(owned_sequence(item, kShape));
    if (!parts) return 0;
    // The length and the item pointer are read from the owned copy, so they stay valid while the
    // conversions below run.
    Py_ssize_t n = PySequence_Fast_GET_SIZE(parts.get());
    if (n != 2 && n != 3) {
        PyErr_SetString(PyExc_TypeError, kShape);
        return 0;
    }
    PyObject **p = PySequence_Fast_ITEMS(parts.get());
    // owner is declared beside attr so that it outlives the assign below, which copies the bytes.
    // After that the Ava no longer depends on the Python objects.
    PyRef owner;
    Py_ssize_t size = 0;
    const char *attr = text_c_str(p[0], &owner, &size);
    if (!attr) return 0;
    ava->attr.assign(attr, static_cast<std::size_t>(size));
    TextArg value;
    if (!value_arg(p[1], &value)) return 0;
    ava->value.assign(value.c_str, static_cast<std::size_t>(value.size));
    // The default goes in first: a pair keeps it, and a third item replaces it only if
    // dn_flags_arg accepts that item.
    ava->flags = ldaplib::AVA_STRING;
    if (n == 3 && !dn_flags_arg(p[2], &ava->flags)) return 0;
    return 1;
}

// A sequence of RDNs, each a sequence of AVAs, into *dn: 1, or 0 with an
// error set. Every level is walked through an owned copy (item code may
// change the caller's lists).
int dn_from(PyObject *obj, ldaplib::Dn *dn) {
    PyRef rdns(owned_sequence(obj, "a DN is a sequence of RDNs"));
    if (!rdns) return 0;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(rdns.get());
    // The outer vector gets its full size once, before the loop, so the rdn reference taken in
    // each round is not invalidated by a later resize. An empty sequence gives an empty Dn.
    dn->resize(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; i++) {
        // The item is borrowed from rdns, which holds it for the whole loop; the copy in avas does
        // the same for the AVAs of this RDN. An RDN with no AVAs passes here and is left for
        // ldaplib::dn2str to judge.
        PyRef avas(owned_sequence(PySequence_Fast_GET_ITEM(rdns.get(), i),
                                  "an RDN is a sequence of AVAs"));
        if (!avas) return 0;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(avas.get());
        ldaplib::Rdn &rdn = (*dn)[static_cast<std::size_t>(i)];
        rdn.resize(static_cast<std::size_t>(n));
        // A failure leaves *dn partly filled, with empty AVAs after the bad one, so a caller has
        // to discard it on 0, as dn2str does.
        for (Py_ssize_t j = 0; j < n; j++)
            if (!ava_from(PySequence_Fast_GET_ITEM(avas.get(), j),
                          &rdn[static_cast<std::size_t>(j)]))
                return 0;
    }
    return 1;
}

const char str2dn_doc[] =
    "str2dn(dn, flags=DN_FORMAT_LDAPV3) -> list\n"
    "\n"
    "\tParses a DN text with libldap's ldap_str2dn into its RDNs, the\n"
    "\tentry's own first: a list of lists of (attr, value, flags) tuples,\n"
    "\tone list for each RDN with its AVAs in the order written. attr is\n"
    "\tthe attribute type as written (str), value the value unescaped\n"
    "\t(bytes; for a #hex value the BER bytes it stands for), flags\n"
    "\tAVA_BINARY for a #hex value, else AVA_STRING, with AVA_NONPRINTABLE\n"
    "\tadded when the value holds bytes other than printable ASCII. flags\n"
    "\tgives the format (DN_FORMAT_LDAPV3, RFC 4514; DN_FORMAT_LDAP also\n"
    "\ttakes RFC 1779's forms; DN_FORMAT_LDAPV2; DN_FORMAT_DCE) and may add\n"
    "\tDN_P_NOLEADTRAILSPACES, DN_P_NOSPACEAFTERRDN or DN_PEDANTIC. The\n"
    "\tempty DN gives []. Text that does not parse raises\n"
    "\tINVALID_DN_SYNTAX; so does, in the LDAPv3 format, an attribute type\n"
    "\twith options (cn;lang-en=x), which libldap would drop unseen. Flags\n"
    "\tlibldap refuses raise PARAM_ERROR.";

// Parses into C++ values first and builds Python objects only from a complete result, so a DN that
// fails to parse never yields a partial list.
PyObject *str2dn(PyObject *module, PyObject *args, PyObject *kwargs) {
    TextArg dn;
    // The parser leaves this variable alone when flags is omitted, so the default has to be in
    // place before the call.
    unsigned flags = ldaplib::DN_FORMAT_LDAPV3;
    static const char *kwlist[] = {"dn", "flags", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O&:str2dn", const_cast<char **>(kwlist),
                                     text_arg, &dn, dn_flags_arg, &flags))
        return nullptr;
    ldaplib::Dn parsed;
    int rc = ldaplib::str2dn(dn.c_str, flags, &parsed);
    // Only a syntax error gets a diagnostic of its own. Other codes, such as the one for refused
    // flags, pass null so that the text does not blame the DN.
    if (rc)
        return dn_error(module, rc,
                        rc == ldaplib::INVALID_DN_SYNTAX ? "the DN does not parse" : nullptr);
    return dn_to_list(parsed);
}

const char dn2str_doc[] =
    "dn2str(rdns, flags=DN_FORMAT_LDAPV3) -> str\n"
    "\n"
    "\tWrites a DN with libldap's ldap_dn2str: rdns is a sequence of RDNs,\n"
    "\tthe entry's own first, each a sequence of (attr, value) or (attr,\n"
    "\tvalue, flags) AVAs as str2dn() gives them. value is bytes, or str\n"
    "\tas UTF-8; flags is AVA_STRING when left out, AVA_BINARY to write the\n"
    "\tvalue as #hex. flags gives the format: DN_FORMAT_LDAPV3 (RFC 4514;\n"
    "\tlibldap escapes more than the RFC asks, non-ASCII too unless\n"
    "\tDN_PRETTY is added), DN_FORMAT_LDAPV2, DN_FORMAT_DCE, DN_FORMAT_UFN\n"
    "\tor DN_FORMAT_AD_CANONICAL. An empty RDN or an attribute type that is\n"
    "\tneither a name nor a numeric OID raises INVALID_DN_SYNTAX; a value\n"
    "\tthe format cannot hold raises ENCODING_ERROR: one that is not UTF-8\n"
    "\tin the LDAPv3, LDAPv2, DCE and AD canonical formats, one with a NUL\n"
    "\tin the last three (AVA_BINARY values are hex, and always fit).\n"
    "\tFlags libldap refuses raise PARAM_ERROR.";

// The inverse of str2dn: dn_from copies the Python sequences into a Dn, the library writes that as
// text, and the text goes back as str. The flags argument here picks the format of the whole DN,
// while the flags inside each tuple describe one value.
PyObject *dn2str(PyObject *module, PyObject *args, PyObject *kwargs) {
    PyObject *rdns = nullptr;
    unsigned flags = ldaplib::DN_FORMAT_LDAPV3;
    static const char *kwlist[] = {"rdns", "flags", nullptr};
    // rdns is taken as a plain object, borrowed from the arguments; its shape is checked in
    // dn_from, which raises TypeError for a wrong one.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O&:dn2str", const_cast<char **>(kwlist),
                                     &rdns, dn_flags_arg, &flags))
        return nullptr;
    ldaplib::Dn dn;
    // The whole structure is converted before the library is called, so a malformed AVA anywhere
    // raises its Python error first.
    if (!dn_from(rdns, &dn)) return nullptr;
    std::string text;
    int rc = ldaplib::dn2str(dn, flags, &text);
    // The library reports only a code and not which RDN or value was at fault, so the two codes
    // that depend on the caller's data get a text naming the possible causes.
    if (rc == ldaplib::INVALID_DN_SYNTAX)
        return dn_error(
            module, rc,
            "an RDN is empty, or an attribute type is neither a name nor a numeric OID");
    if (rc == ldaplib::ENCODING_ERROR)
        return dn_error(module, rc, "a value cannot be written in this DN format");
    if (rc) return dn_error(module, rc, nullptr);
    return text_from(text.data(), static_cast<Py_ssize_t>(text.size()));
}

const char escape_filter_value_doc[] =
    "escape_filter_value(value) -> str\n"
    "\n"
    "\tThe value escaped for a search filter (RFC 4515) with libldap's\n"
    "\tldap_bv2escaped_filter_value: NUL, the control characters, '(',\n"
    "\t')', '*', '\\', DEL and every byte from 0x80 up become \\XX, so\n"
    "\tthe text is ASCII and stands for exactly the bytes given. value is\n"
    "\tbytes, or str as UTF-8.";

// Pointer and size travel together, so a NUL inside the value is escaped instead of ending it. For
// example, the three bytes a(b come back as the five characters a\28b.
PyObject *escape_filter_value(PyObject *module, PyObject *args) {
    TextArg value;
    if (!PyArg_ParseTuple(args, "O&:escape_filter_value", value_arg, &value)) return nullptr;
    std::string escaped;
    int rc =
        ldaplib::escape_filter_value(value.c_str, static_cast<std::size_t>(value.size), &escaped);
    if (rc) return dn_error(module, rc, nullptr);
    return text_from(escaped.data(), static_cast<Py_ssize_t>(escaped.size()));
}

// Expands to two initialisers of a PyMethodDef row, the function and its call flags. The cast is
// needed because a keyword function takes three arguments and PyCFunction two; METH_KEYWORDS makes
// the interpreter pass the third, so the two must stay together.
#define WITH_KEYWORDS(f) reinterpret_cast<PyCFunction>(guarded<f>), METH_VARARGS | METH_KEYWORDS

}  // namespace

// Defined outside the unnamed namespace because the module's start-up code signs and registers
// this table. The row of nulls ends it, so new functions go above that row.
PyMethodDef dn_functions[] = {
    {"str2dn", WITH_KEYWORDS(str2dn), str2dn_doc},
    {"dn2str", WITH_KEYWORDS(dn2str), dn2str_doc},
    {"escape_filter_value", guarded<escape_filter_value>, METH_VARARGS, escape_filter_value_doc},
    {nullptr, nullptr, 0, nullptr},
};
