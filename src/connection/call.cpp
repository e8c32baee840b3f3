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

PyObject *Call::search_failed(PyObject *entries, PyObject *extra) const {
    PyRef items(extra ? PyDict_Copy(extra) : PyDict_New());
    if (!items || PyDict_SetItemString(items.get(), "entries", entries) < 0) return nullptr;
    return raise_ldap_error(state(), self_->ldap, items.get());
}

PyObject *Call::search_failed(ldaplib::MessagePtr chain) const {
    // Decoding entries leaves the error state alone unless it fails, and
    // then that failure is raised.
    PyRef entries;
    if (!converted(entries_to_list(self_->ldap, std::move(chain), &entries))) return nullptr;
    return search_failed(entries.get());
}
