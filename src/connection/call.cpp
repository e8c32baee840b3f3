// The answers of a method call's library call (see call.h).
#include "call.h"

#include "../convert/convert.h"
#include "../errors/errors.h"

PyObject *Call::none(int rc) const {
    if (rc == ldaplib::SUCCESS) Py_RETURN_NONE;
    return failed(rc);
}

PyObject *Call::message_id(int msgid) const {
    if (msgid == -1) return raise_ldap_error(state(), self_->ldap);
    return PyLong_FromLong(msgid);
}

PyObject *Call::failed(int rc) const {
    if (rc == ldaplib::INTERRUPTED && PyErr_Occurred()) return nullptr;
    return raise_ldap_error(state(), self_->ldap);
}

bool Call::converted(int rc) const {
    if (rc == SESSION_FAILED) raise_ldap_error(state(), self_->ldap);
    return rc == 0;
}
