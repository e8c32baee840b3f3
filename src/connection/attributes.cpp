// The session attributes and the text form. (Minimal: methods only.)
#include "ldap_object.h"

PyObject *getattr_ldap_object(PyObject *self, PyObject *name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "valid") == 0)
        return PyLong_FromLong(reinterpret_cast<LDAPObject *>(self)->valid);
    return PyObject_GenericGetAttr(self, name);
}

int setattr_ldap_object(PyObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_NameError, "cannot set that field");
    return -1;
}

PyObject *repr_ldap_object(PyObject *self) { return PyUnicode_FromFormat("<LDAP at %p>", self); }
