// What each interpreter's import of the module owns: the LDAP type, the
// exception classes and the rebind installation. Every interpreter (the main
// one and each subinterpreter) has its own, so no Python object of one is
// ever reached from another.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

struct LDAPObject;

// The highest result code with a class of its own (PROXIED_AUTHORIZATION_DENIED).
constexpr int kMaxErrorCode = 123;

struct ModuleState {
    PyObject *ldap_type;  // the LDAP heap type
    PyObject *search_iterator_type;
    PyObject *ldap_error;
    PyObject *error_classes[kMaxErrorCode + 1];  // empty slots stay null
    // The rebind installation: both null, or both set and owned.
    PyObject *rebind_func;
    LDAPObject *rebind_ld;
};

// The state of the module as the calling interpreter imported it (the latest
// import, should it have imported it twice). Borrowed; needs the interpreter
// lock. Null only when the interpreter holds no import of the module.
ModuleState *current_state();

// The module object of that import (borrowed), under the same terms.
PyObject *current_module();
