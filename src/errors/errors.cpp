// Exception classes and error raising.
#include "errors.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "../ldaplib/ldaplib.h"
#include "../module/module.h"
#include "../module/state.h"

namespace {

constexpr int kMaxCode = kMaxErrorCode;

// Stores text under key when it is non-empty; a string that cannot be made
// leaves the key out.
void put_text(PyObject *dict, const char *key, const char *text) {
    if (!text || !*text) return;
    PyRef value(text_from(text, static_cast<Py_ssize_t>(std::strlen(text))));
    if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) PyErr_Clear();
}

}  // namespace

PyObject *ldap_error_class() { return current_state()->ldap_error; }

int add_exceptions(ModuleState *state, PyObject *dict) {
    PyObject *base = PyErr_NewException("ldap.LDAPError", nullptr, nullptr);
    if (!base) return -1;
    state->ldap_error = base;
    if (PyDict_SetItemString(dict, "LDAPError", base) < 0 ||
        PyDict_SetItemString(dict, "error", base) < 0)
        return -1;
    // One table both creates the classes and picks the class when raising.
    for (const ldaplib::NamedInt *row = ldaplib::kResultCodes; row->name; ++row) {
        if (row->value < 0 || row->value > kMaxCode) {
            PyErr_Format(PyExc_SystemError, "result code %d of %s has no class slot", row->value,
                         row->name);
            return -1;
        }
        std::string qualified = std::string("ldap.") + row->name;
        PyObject *cls = PyErr_NewException(qualified.c_str(), base, nullptr);
        if (!cls) return -1;
        state->error_classes[row->value] = cls;
        if (PyDict_SetItemString(dict, row->name, cls) < 0) return -1;
    }
    return 0;
}

PyObject *raise_ldap_code(int code, const char *matched, const char *info) {
    if (PyErr_Occurred()) return nullptr;
    if (code == ldaplib::NO_MEMORY) return PyErr_NoMemory();
    ModuleState *state = current_state();
    PyObject *cls = state->ldap_error;
    if (code >= 0 && code <= kMaxCode && state->error_classes[code])
        cls = state->error_classes[code];
    PyRef value(PyDict_New());
    if (!value) return nullptr;
    put_text(value.get(), "desc", ldaplib::err2string(code));
    put_text(value.get(), "matched", matched);
    put_text(value.get(), "info", info);
    PyErr_SetObject(cls, value.get());
    return nullptr;
}

PyObject *raise_ldap_error(ldaplib::Session *session) {
    if (PyErr_Occurred()) return nullptr;
    if (!session) {
        if (errno == 0) errno = EINVAL;  // an errno pair never reads "Success"
        return PyErr_SetFromErrno(LDAPError);
    }
    int code = 0;
    ldaplib::Text matched, info;
    ldaplib::error_state(session, &code, &matched, &info);
    return raise_ldap_code(code, matched.get(), info.get());
}

PyObject *raise_connect_error(int err) {
    if (PyErr_Occurred()) return nullptr;
    errno = err ? err : EINVAL;
    PyObject *cls = LDAPError;
    if (errno != EINVAL && errno != ENAMETOOLONG && errno != ENOMEM) {
        PyObject *down = current_state()->error_classes[ldaplib::SERVER_DOWN];
        if (down) cls = down;
    }
    return PyErr_SetFromErrno(cls);
}
