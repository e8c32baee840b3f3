// What each import of the module owns: the LDAP type, the exception classes,
// the result type maps and the rebind installation. Every import (in the main
// interpreter, in each subinterpreter, and again after a del of
// sys.modules["_ldap"]) has its own, found from the module object or from
// the type of one of its objects, never from a process-wide variable, so no
// Python object of one interpreter is ever reached from another.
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
    // The dicts bound as _reverse and _forward: the module's own references,
    // so that rebinding _ldap._reverse never changes what result_type_name
    // consults.
    PyObject *reverse_map;
    PyObject *forward_map;
    // The rebind installation: both null, or both set and owned.
    PyObject *rebind_func;
    LDAPObject *rebind_ld;
};

// The state of module, an import of this module (borrowed).
inline ModuleState *module_state(PyObject *module) {
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

// The state of the import that made type, one of the module's heap types (the
// LDAP type, the iterator type), as the type of one of its objects. Borrowed;
// lives as long as the type does.
inline ModuleState *type_state(PyTypeObject *type) {
    return static_cast<ModuleState *>(PyType_GetModuleState(type));
}
