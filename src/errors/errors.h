// The exception classes, one per known result code, and the routine that
// turns a failed library call into a raised exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ldaplib {
struct Session;
}

struct ModuleState;

// Creates LDAPError, error and the per-code classes of module into state and
// dict. 0 ok, -1 error. Every class pickles by a call of module's _exception.
int add_exceptions(PyObject *module, ModuleState *state, PyObject *dict);

// _exception(name, args), which remakes a pickled exception; the module
// registers it beside its functions.
extern PyMethodDef error_functions[];

// Every raise takes the state of the import whose classes it raises: that of
// the object or module function that failed.

// Sets the import's LDAPError with message. Always returns null.
PyObject *raise_ldap_message(ModuleState *state, const char *message);

// Raises the class of the session's last result code with its dict of
// "desc", "matched" and "info", and "referrals" (a list of URLs) when the
// final result that set it carried any; with no session, LDAPError from
// errno.
// Code 90 raises MemoryError. Never replaces an exception already pending.
// Always returns null.
PyObject *raise_ldap_error(ModuleState *state, ldaplib::Session *session);

// The same, with the items of extra (a dict) added to the exception's dict.
PyObject *raise_ldap_error(ModuleState *state, ldaplib::Session *session, PyObject *extra);

// The same from a code and texts the caller already holds (texts may be null).
PyObject *raise_ldap_code(ModuleState *state, int code, const char *matched, const char *info,
                          PyObject *extra = nullptr);
// A connect that failed with errno err: SERVER_DOWN(errno, text) when no
// server answered (refused, timed out, unreachable, no such host or
// socket), LDAPError(errno, text) for a bad address (EINVAL, ENAMETOOLONG)
// or no memory. Always returns null.
PyObject *raise_connect_error(ModuleState *state, int err);
