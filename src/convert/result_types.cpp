// The names of result types, from the map the module binds as _reverse.
#include "../kit/kit.h"
#include "../kit/state.h"
#include "convert.h"

PyObject *result_type_name(ModuleState *state, int code) {
    PyRef key(PyLong_FromLong(code));
    if (!key) return nullptr;
    PyObject *name = PyObject_GetItem(state->reverse_map, key.get());
    if (name) return name;
    PyErr_Clear();
    return key.release();
}

PyObject *v3_result_type_name(ModuleState *state, int code) {
    for (const ldaplib::NamedInt *row = ldaplib::kV3ResultTypes; row->name; ++row)
        if (row->value == code) return PyUnicode_InternFromString(row->name);
    return result_type_name(state, code);
}
