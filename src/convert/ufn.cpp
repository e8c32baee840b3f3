// Searches by user-friendly name. (Not yet built.)
#include "../connection/ldap_object.h"
#include "convert.h"

// Answers each user-friendly-name call with NotImplementedError: the three methods ignore their
// arguments and share one helper that sets the exception and returns null.
const char ufn_doc[] = "ufn_setfilter(filtername) -> None";

static PyObject *not_built() {
    PyErr_SetString(PyExc_NotImplementedError, "user-friendly-name search");
    return nullptr;
}
PyObject *l_ufn_search_s(LDAPObject *, PyObject *) { return not_built(); }
PyObject *l_ufn_setfilter(LDAPObject *, PyObject *) { return not_built(); }
PyObject *l_ufn_setprefix(LDAPObject *, PyObject *) { return not_built(); }
