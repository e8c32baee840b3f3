// Referral rebinding through a Python function. (Not yet built.)
#include "ldap_object.h"

const char set_rebind_proc_doc[] = "set_rebind_proc(func) -> None";

PyObject *l_set_rebind_proc(LDAPObject *, PyObject *) {
    PyErr_SetString(PyExc_NotImplementedError, "set_rebind_proc");
    return nullptr;
}
