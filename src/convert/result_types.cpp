// The names of result types, from the map the module binds as _reverse.
#include "../kit/kit.h"
#include "convert.h"

namespace {

// Kept for the life of the process: rebinding _ldap._reverse never changes
// what result_type_name consults.
PyObject *reverse_map = nullptr;

}  // namespace

void keep_result_type_names(PyObject *reverse) { reverse_map = reverse; }

PyObject *result_type_name(int code) {
    PyRef key(PyLong_FromLong(code));
    if (!key) return nullptr;
    PyObject *name = PyObject_GetItem(reverse_map, key.get());
    if (name) return name;
    PyErr_Clear();
    return key.release();
}

PyObject *v3_result_type_name(int code) {
    for (const ldaplib::NamedInt *row = ldaplib::kV3ResultTypes; row->name; ++row)
        if (row->value == code) return PyUnicode_InternFromString(row->name);
    return result_type_name(code);
}
