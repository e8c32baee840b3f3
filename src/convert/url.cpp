// Searches by LDAP URL. (Not yet built.)
#include "../connection/ldap_object.h"
#include "convert.h"

const char url_search_doc[] = "url_search_s(url [,attrsonly=0])";

PyObject *l_url_search_s(LDAPObject *, PyObject *) {
    PyErr_SetString(PyExc_NotImplementedError, "URL search");
    return nullptr;
}
