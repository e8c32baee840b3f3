// Protocol constants, the RES_* names and the maps between result types and
// their names.
#include "../convert/convert.h"
#include "../kit/state.h"
#include "../ldaplib/ldaplib.h"
#include "module.h"

namespace {

// Binds each row of a table that ends with a null name.
int bind_ints(PyObject *dict, const ldaplib::NamedInt *table) {
    // The loop ends on a null name, not on a value, so a constant whose value is 0 is bound like
    // the others.
    for (const ldaplib::NamedInt *c = table; c->name; ++c) {
        PyRef value(PyLong_FromLong(c->value));
        if (!value || PyDict_SetItemString(dict, c->name, value.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace

// Both maps are reachable from Python as _reverse and _forward while they are still being filled,
// because the dict stores references to the same objects that the state keeps later.
int add_constants(ModuleState *state, PyObject *dict) {
    PyRef reverse(PyDict_New());
    PyRef forward(PyDict_New());
    if (!reverse || !forward) return -1;
    if (PyDict_SetItemString(dict, "_reverse", reverse.get()) < 0 ||
        PyDict_SetItemString(dict, "_forward", forward.get()) < 0)
        return -1;
    if (bind_ints(dict, ldaplib::kFirstConstants) < 0) return -1;

    // Code 0 maps to None in the reverse map only, so looking it up there finds None instead of
    // raising KeyError.
    PyRef zero(PyLong_FromLong(0));
    if (!zero || PyDict_SetItem(reverse.get(), zero.get(), Py_None) < 0) return -1;
    for (const ldaplib::NamedInt *c = ldaplib::kResultTypes; c->name; ++c) {
        // The module attribute is the name itself as a str, not its number; the number is reached
        // through the forward map.
        PyRef name(PyUnicode_InternFromString(c->name));
        PyRef code(PyLong_FromLong(c->value));
        if (!name || !code || PyDict_SetItem(dict, name.get(), name.get()) < 0 ||
            PyDict_SetItem(reverse.get(), code.get(), name.get()) < 0 ||
            PyDict_SetItem(forward.get(), name.get(), code.get()) < 0)
            return -1;
    }
    if (bind_ints(dict, ldaplib::kLastConstants) < 0) return -1;
    if (bind_ints(dict, ldaplib::kTlsConstants) < 0) return -1;
    if (bind_ints(dict, ldaplib::kSaslConstants) < 0) return -1;
    if (bind_ints(dict, ldaplib::kDnConstants) < 0) return -1;
    if (add_control_oids(dict) < 0) return -1;

    PyRef author(PyUnicode_FromString("the _ldap developers"));
    if (!author || PyDict_SetItemString(dict, "__author__", author.get()) < 0) return -1;

    // The references move into the state only after the last step that can fail. On an earlier
    // return the PyRefs drop them and the state's fields stay null.
    state->reverse_map = reverse.release();
    state->forward_map = forward.release();
    return 0;
}
