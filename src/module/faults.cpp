// The test build's control of the library layer's fault hooks:
//   _inject_fault(op, code [, skip=0 [, times=1]]), _clear_faults(),
//   _faults_fired(op) -> int
// Present only in a build with LDAPLIB_FAULTS.
#ifdef LDAPLIB_FAULTS

#include "../ldaplib/faults.h"

#include "module.h"

namespace {

// Lets a Python test make a named operation of the library layer fail and then count how often
// that happened. Arming, clearing and counting all go to the hooks in ldaplib::faults, so the
// functions here keep no state of their own.
PyObject *inject_fault(PyObject *, PyObject *args) {
    TextArg op;
    // Preset because PyArg_ParseTuple leaves omitted optional arguments untouched.
    int code, skip = 0, times = 1;
    if (!PyArg_ParseTuple(args, "O&i|ii:_inject_fault", text_arg, &op, &code, &skip, &times))
        return nullptr;
    ldaplib::faults::arm(op.c_str, code, skip, times);
    Py_RETURN_NONE;
}

PyObject *clear_faults(PyObject *, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":_clear_faults")) return nullptr;
    ldaplib::faults::clear();
    Py_RETURN_NONE;
}

PyObject *faults_fired(PyObject *, PyObject *args) {
    TextArg op;
    if (!PyArg_ParseTuple(args, "O&:_faults_fired", text_arg, &op)) return nullptr;
    return PyLong_FromLong(ldaplib::faults::fired(op.c_str));
}

}  // namespace

// Outside the unnamed namespace, since the module's start-up code registers this table by name;
// the null row ends that walk.
PyMethodDef fault_functions[] = {
    {"_inject_fault", guarded<inject_fault>, METH_VARARGS,
     "_inject_fault(op, code [, skip=0 [, times=1]]) -> None\n\n"
     "\tMakes the library layer's operation op fail with code (test builds only)."},
    {"_clear_faults", guarded<clear_faults>, METH_VARARGS, "_clear_faults() -> None"},
    {"_faults_fired", guarded<faults_fired>, METH_VARARGS, "_faults_fired(op) -> int"},
    {nullptr, nullptr, 0, nullptr},
};

#endif
