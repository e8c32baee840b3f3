// Exception classes and error raising.
#include "errors.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "../ldaplib/ldaplib.h"
#include "../module/module.h"
#include "../module/state.h"

namespace {

struct ErrorClass {
    int code;
    const char *name;
};

// One table both creates the classes and picks the class when raising.
const ErrorClass kClasses[] = {
    {0, "SUCCESS"},
    {1, "OPERATIONS_ERROR"},
    {2, "PROTOCOL_ERROR"},
    {3, "TIMELIMIT_EXCEEDED"},
    {4, "SIZELIMIT_EXCEEDED"},
    {5, "COMPARE_FALSE"},
    {6, "COMPARE_TRUE"},
    {7, "STRONG_AUTH_NOT_SUPPORTED"},
    {8, "STRONG_AUTH_REQUIRED"},
    {9, "PARTIAL_RESULTS"},
    {16, "NO_SUCH_ATTRIBUTE"},
    {17, "UNDEFINED_TYPE"},
    {18, "INAPPROPRIATE_MATCHING"},
    {19, "CONSTRAINT_VIOLATION"},
    {20, "TYPE_OR_VALUE_EXISTS"},
    {21, "INVALID_SYNTAX"},
    {32, "NO_SUCH_OBJECT"},
    {33, "ALIAS_PROBLEM"},
    {34, "INVALID_DN_SYNTAX"},
    {35, "IS_LEAF"},
    {36, "ALIAS_DEREF_PROBLEM"},
    {48, "INAPPROPRIATE_AUTH"},
    {49, "INVALID_CREDENTIALS"},
    {50, "INSUFFICIENT_ACCESS"},
    {51, "BUSY"},
    {52, "UNAVAILABLE"},
    {53, "UNWILLING_TO_PERFORM"},
    {54, "LOOP_DETECT"},
    {64, "NAMING_VIOLATION"},
    {65, "OBJECT_CLASS_VIOLATION"},
    {66, "NOT_ALLOWED_ON_NONLEAF"},
    {67, "NOT_ALLOWED_ON_RDN"},
    {68, "ALREADY_EXISTS"},
    {69, "NO_OBJECT_CLASS_MODS"},
    {70, "RESULTS_TOO_LARGE"},
    {80, "OTHER"},
    {81, "SERVER_DOWN"},
    {82, "LOCAL_ERROR"},
    {83, "ENCODING_ERROR"},
    {84, "DECODING_ERROR"},
    {85, "TIMEOUT"},
    {86, "AUTH_UNKNOWN"},
    {87, "FILTER_ERROR"},
    {88, "USER_CANCELLED"},
    {89, "PARAM_ERROR"},
    {90, "NO_MEMORY"},
};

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
    for (const ErrorClass &row : kClasses) {
        std::string qualified = std::string("ldap.") + row.name;
        PyObject *cls = PyErr_NewException(qualified.c_str(), base, nullptr);
        if (!cls) return -1;
        state->error_classes[row.code] = cls;
        if (PyDict_SetItemString(dict, row.name, cls) < 0) return -1;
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
