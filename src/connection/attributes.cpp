// The session attributes of a connection and its text form.
//
// The slots wait (Hold) while another thread's call on the connection runs,
// since that call may change the values they read. After a successful unbind
// the session is released and never touched again: its attributes then
// raise LDAPError "LDAP connection invalid", as the methods do (setting them
// too, once the name and value passed their checks); `valid` still reads,
// and the text form reads "<LDAP (unbound)>".
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "../errors/errors.h"
#include "../kit/kit.h"
#include "ldap_object.h"

namespace {

enum class Attr {
    LBEROPTIONS,
    DEREF,
    TIMELIMIT,
    SIZELIMIT,
    ERRNO,
    ERROR,
    MATCHED,
    REFHOPLIMIT,
    OPTIONS,
    VALID,
    NONE,
};

struct AttrName {
    const char *text;
    Attr attr;
};

// In the order the getter tests them.
constexpr AttrName kNames[] = {
    {"lberoptions", Attr::LBEROPTIONS},
    {"deref", Attr::DEREF},
    {"timelimit", Attr::TIMELIMIT},
    {"sizelimit", Attr::SIZELIMIT},
    {"errno", Attr::ERRNO},
    {"error", Attr::ERROR},
    {"matched", Attr::MATCHED},
    {"refhoplimit", Attr::REFHOPLIMIT},
    {"options", Attr::OPTIONS},
    {"valid", Attr::VALID},
};

// Exact, case-sensitive match of the whole name.
Attr attr_of(PyObject *name) {
    if (!PyUnicode_Check(name)) return Attr::NONE;
    for (const AttrName &n : kNames)
        if (PyUnicode_CompareWithASCIIString(name, n.text) == 0) return n.attr;
    return Attr::NONE;
}

// The writable attributes: their layer field and their range.
struct Writable {
    ldaplib::Field field;
    int low, high;
};

bool writable(Attr a, Writable *w) {
    switch (a) {
    case Attr::LBEROPTIONS:
        *w = {ldaplib::Field::LBEROPTIONS, 0, 127};
        return true;
    case Attr::DEREF:
        *w = {ldaplib::Field::DEREF, 0, INT_MAX};
        return true;
    case Attr::TIMELIMIT:
        *w = {ldaplib::Field::TIMELIMIT, 0, INT_MAX};
        return true;
    case Attr::SIZELIMIT:
        *w = {ldaplib::Field::SIZELIMIT, 0, INT_MAX};
        return true;
    case Attr::REFHOPLIMIT:
        *w = {ldaplib::Field::REFHOPLIMIT, 0, INT_MAX};
        return true;
    case Attr::OPTIONS:
        // 6, both named bits together, lies outside: the classic bound.
        *w = {ldaplib::Field::OPTIONS, 0, 4};
        return true;
    default:
        return false;
    }
}

PyObject *invalid(LDAPObject *self) {
    return raise_ldap_message(state_of(self), "LDAP connection invalid");
}

// New str from a text of the session, or None for none.
PyObject *text_or_none(const char *p) {
    if (!p) Py_RETURN_NONE;
    return text_from(p, static_cast<Py_ssize_t>(std::strlen(p)));
}

PyObject *field_value(LDAPObject *self, ldaplib::Session *s, ldaplib::Field f) {
    int value = 0;
    if (ldaplib::get_field(s, f, &value) != 0) return invalid(self);
    return PyLong_FromLong(value);
}

const char *deref_name(int deref) {
    switch (deref) {
    case 0:
        return "DEREF_NEVER";
    case 1:
        return "DEREF_SEARCHING";
    case 2:
        return "DEREF_FINDING";
    case 3:
        return "DEREF_ALWAYS";
    default:
        return "*illegal*";
    }
}

void append_int(std::string *out, int value) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%d", value);
    out->append(digits, static_cast<size_t>(n));
}

void append_text(std::string *out, const char *text) {
    if (text) {
        out->append("'");
        out->append(text);
        out->append("'");
    } else {
        out->append("None");
    }
}

}  // namespace

// New reference, or null with an exception set.
PyObject *getattr_ldap_object(PyObject *obj, PyObject *name) {
    auto *self = reinterpret_cast<LDAPObject *>(obj);
    Attr a = attr_of(name);
    if (a == Attr::NONE) return PyObject_GenericGetAttr(obj, name);  // the methods
    if (a == Attr::VALID) return PyLong_FromLong(self->valid);

    Hold hold(self, /*require_valid=*/false);
    if (!hold.ok()) return nullptr;
    ldaplib::Session *s = self->ldap;
    if (!ldaplib::is_open(s)) return invalid(self);
    switch (a) {
    case Attr::ERRNO:
    case Attr::ERROR:
    case Attr::MATCHED: {
        int code = 0;
        ldaplib::Text matched, info;
        ldaplib::error_state(s, &code, &matched, &info);
        if (a == Attr::ERRNO) return PyLong_FromLong(code);
        return text_or_none(a == Attr::ERROR ? info.get() : matched.get());
    }
    default: {
        Writable w{};
        writable(a, &w);
        return field_value(self, s, w.field);
    }
    }
}

// 0, or -1 with an exception set. value is null for a deletion.
int setattr_ldap_object(PyObject *obj, PyObject *name, PyObject *value) {
    auto *self = reinterpret_cast<LDAPObject *>(obj);
    Attr a = attr_of(name);
    if (a == Attr::ERRNO || a == Attr::ERROR || a == Attr::VALID || a == Attr::MATCHED) {
        PyErr_SetString(PyExc_AttributeError, "read-only attribute");
        return -1;
    }
    int v = 0;
    if (!value || !PyArg_Parse(value, "i", &v)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "expected integer");
        return -1;
    }
    Writable w;
    if (!writable(a, &w)) {
        PyErr_SetString(PyExc_NameError, "cannot set that field");
        return -1;
    }
    if (v < w.low || v > w.high) {
        PyErr_SetString(PyExc_ValueError, "value out of range");
        return -1;
    }
    Hold hold(self, /*require_valid=*/false);
    if (!hold.ok()) return -1;
    if (!ldaplib::is_open(self->ldap)) {
        invalid(self);
        return -1;
    }
    if (ldaplib::set_field(self->ldap, w.field, v) != 0) {
        PyErr_SetString(PyExc_ValueError, "value out of range");  // libldap refused it
        return -1;
    }
    return 0;
}

// New str, or null with an exception set. Composed in a string of its own:
// the error text and matched DN come from the server, of any length.
PyObject *repr_ldap_object(PyObject *obj) {
    auto *self = reinterpret_cast<LDAPObject *>(obj);
    Hold hold(self, /*require_valid=*/false);
    if (!hold.ok()) return nullptr;
    ldaplib::Session *s = self->ldap;
    if (!ldaplib::is_open(s)) return PyUnicode_FromString("<LDAP (unbound)>");

    int lberoptions = 0, deref = 0, timelimit = 0, sizelimit = 0, refhoplimit = 0, options = 0;
    if (ldaplib::get_field(s, ldaplib::Field::LBEROPTIONS, &lberoptions) != 0 ||
        ldaplib::get_field(s, ldaplib::Field::DEREF, &deref) != 0 ||
        ldaplib::get_field(s, ldaplib::Field::TIMELIMIT, &timelimit) != 0 ||
        ldaplib::get_field(s, ldaplib::Field::SIZELIMIT, &sizelimit) != 0 ||
        ldaplib::get_field(s, ldaplib::Field::REFHOPLIMIT, &refhoplimit) != 0 ||
        ldaplib::get_field(s, ldaplib::Field::OPTIONS, &options) != 0)
        return invalid(self);
    int code = 0;
    ldaplib::Text matched, info;
    ldaplib::error_state(s, &code, &matched, &info);

    std::string out;
    try {
        out.reserve(256);
        out.append("<LDAP {lberoptions:");
        append_int(&out, lberoptions);
        out.append(", deref:");
        out.append(deref_name(deref));
        out.append(", timelimit:");
        append_int(&out, timelimit);
        if (timelimit == 0) out.append(" (NO_LIMIT)");
        out.append(", sizelimit:");
        append_int(&out, sizelimit);
        if (sizelimit == 0) out.append(" (NO_LIMIT)");
        out.append(", errno:");
        append_int(&out, code);
        out.append(", error:");
        append_text(&out, info.get());
        out.append(", matched:");
        append_text(&out, matched.get());
        out.append(", refhoplimit:");
        append_int(&out, refhoplimit);
        out.append(", options:< ");
        if (options & ldaplib::OPT_REFERRALS) out.append("OPT_REFERRALS ");
        if (options & ldaplib::OPT_RESTART) out.append("OPT_RESTART ");
        out.append(">}>");
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    // Server texts that are not UTF-8 keep their bytes as escaped surrogates.
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogateescape");
}
