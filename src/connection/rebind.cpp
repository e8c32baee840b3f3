// Referral rebinding through a Python function.
//
// One installation per import (in the module's state): the function and
// the connection it was installed through. The layer calls rebind_callback on the thread of an
// operation that follows a referral, inside that operation's thread-release
// bracket, with the connection as its context; the callback takes the
// interpreter lock back from the object's _save, finds the installation in
// the state of the object's type, asks the function for (who, cred,
// method), and gives the lock back into _save before it returns.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "../errors/errors.h"
#include "../kit/kit.h"
#include "../kit/state.h"
#include "call.h"
#include "ldap_object.h"

namespace {

// Copies text into a fresh malloc'd string; null when out of memory.
char *copy_text(const char *p, Py_ssize_t n) {
    char *q = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (q) {
        std::memcpy(q, p, static_cast<size_t>(n));
        q[n] = '\0';
    }
    return q;
}

// Wipes and frees a credential copy.
void free_secret(char **p) {
    if (!*p) return;
    explicit_bzero(*p, std::strlen(*p));
    std::free(*p);
    *p = nullptr;
}

// Copies an optional text item of a SASL answer into *out (null for a
// missing item or None). False with an exception set for another type.
bool sasl_item(PyObject *answer, const char *key, bool secret, char **out) {
    PyObject *item = PyDict_GetItemString(answer, key);  // borrowed
    if (!item || item == Py_None) return true;
    SecretArg arg;
    if (!(secret ? secret_arg(item, &arg) : text_arg(item, &arg))) return false;
    *out = copy_text(arg.c_str, arg.size);
    if (!*out) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// A SASL answer: a dict with the keywords of sasl_interactive_bind_s
// ("mech", and "authcid", "password", "authzid", "realm" when needed). 0 ok,
// with the mechanism in *who and the password in *cred; otherwise as
// take_answer.
int take_sasl_answer(PyObject *answer, char **who, char **cred, int *method,
                     ldaplib::SaslValues *sasl) {
    static const char *const kKeys[] = {"mech", "authcid", "password", "authzid", "realm"};
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    bool known = true;
    while (known && PyDict_Next(answer, &pos, &key, &value)) {
        known = false;
        for (const char *name : kKeys)
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0)
                known = true;
    }
    char *authcid = nullptr, *authzid = nullptr, *realm = nullptr;
    bool ok =
        known && PyDict_GetItemString(answer, "mech") && sasl_item(answer, "mech", false, who) &&
        *who && sasl_item(answer, "password", true, cred) &&
        sasl_item(answer, "authcid", false, &authcid) &&
        sasl_item(answer, "authzid", false, &authzid) && sasl_item(answer, "realm", false, &realm);
    sasl->authcid = authcid;
    sasl->authzid = authzid;
    sasl->realm = realm;
    if (ok) {
        *method = ldaplib::AUTH_SASL;
        return 0;
    }
    bool no_memory = PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError);
    PyErr_Clear();
    if (no_memory) return ldaplib::NO_MEMORY;
    // One fixed message for every wrong shape: the texts may be secrets.
    PyErr_SetString(PyExc_TypeError,
                    "rebind function must return a dict of sasl_interactive_bind_s's mech, "
                    "authcid, password, authzid and realm (mech a string, the others strings "
                    "or None)");
    return ldaplib::OPERATIONS_ERROR;
}

// The function's answer as (who, cred, method): 0 ok; OPERATIONS_ERROR with
// an exception set (whose message never holds the answer's texts); NO_MEMORY
// out of memory. The password is read as binds read one: into a private
// copy, wiped after, so that no UTF-8 form of it stays in the caller's str.
int take_answer(PyObject *answer, char **who, char **cred, int *method) {
    if (PyTuple_Check(answer) && PyTuple_GET_SIZE(answer) == 3) {
        TextArg who_arg;
        SecretArg cred_arg;
        PyObject *m = PyTuple_GET_ITEM(answer, 2);
        bool texts = text_arg(PyTuple_GET_ITEM(answer, 0), &who_arg) &&
                     secret_arg(PyTuple_GET_ITEM(answer, 1), &cred_arg);
        long value = (texts && PyLong_Check(m)) ? PyLong_AsLong(m) : -1;
        bool fits =
            texts && PyLong_Check(m) && !PyErr_Occurred() && value >= INT_MIN && value <= INT_MAX;
        if (fits) {
            *who = copy_text(who_arg.c_str, who_arg.size);
            *cred = *who ? copy_text(cred_arg.c_str, cred_arg.size) : nullptr;
            if (!*cred) return ldaplib::NO_MEMORY;
            *method = static_cast<int>(value);
            return 0;
        }
    }
    // One fixed message for every wrong shape: the texts may be secrets.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError,
                    "rebind function must return a tuple (who, cred, method) of two strings and "
                    "an int");
    return ldaplib::OPERATIONS_ERROR;
}

// True when func takes the server's URL too: its code has two or more
// positional parameters, or *args.
bool takes_url(PyObject *func) {
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(func));
    return code->co_argcount >= 2 || (code->co_flags & CO_VARARGS) != 0;
}

// The supply call: runs the installed function for session's connection
// and the server at url. 0 with the credentials in place; INTERRUPTED with
// an exception set that is no ordinary error (KeyboardInterrupt,
// SystemExit), which ends the operation; else the server is not used (an
// ordinary exception has been reported as unraisable; a function that takes
// the URL may decline quietly by returning None).
int supply(LDAPObject *self, ldaplib::Session *session, const char *url, char **who, char **cred,
           int *method, ldaplib::SaslValues *sasl) {
    // Take the interpreter lock back from the bracket of the interrupted call.
    PyThreadState *state = self->_save;
    if (state) {
        self->_save = nullptr;
        restore_thread(state);
    }
    int rc = ldaplib::OPERATIONS_ERROR;
    (void)session;  // self's own, or one the layer opened for self's request
    // The installation of self's import; read under the interpreter lock.
    ModuleState *installed = state_of(self);
    if (!installed->rebind_ld || installed->rebind_ld != self) {
        // The installation names no connection, or another one: it cannot
        // serve this session, and no Python code runs.
    } else if (!self->valid) {
        Py_FatalError("rebind_callback: ldap connection closed");
    } else {
        // The function may replace or remove the installation while it runs.
        PyRef func = PyRef::borrow(installed->rebind_func);
        const bool with_url = takes_url(func.get());
        PyRef url_text(with_url ? text_from(url, static_cast<Py_ssize_t>(std::strlen(url)))
                                : nullptr);
        PyRef args;
        if (!with_url)
            args.reset(PyTuple_Pack(1, reinterpret_cast<PyObject *>(self)));
        else if (url_text)
            args.reset(PyTuple_Pack(2, reinterpret_cast<PyObject *>(self), url_text.get()));
        PyRef answer(args ? call_leaving_safe(func.get(), args.get()) : nullptr);
        if (!answer && !PyErr_ExceptionMatches(PyExc_Exception))
            rc = ldaplib::INTERRUPTED;  // left set: the operation ends with it
        else if (answer && with_url && answer.get() == Py_None)
            rc = ldaplib::OPERATIONS_ERROR;  // declined
        else if (answer && PyDict_Check(answer.get()))
            rc = take_sasl_answer(answer.get(), who, cred, method, sasl);
        else if (answer)
            rc = take_answer(answer.get(), who, cred, method);
        if (rc == ldaplib::OPERATIONS_ERROR && PyErr_Occurred()) PyErr_WriteUnraisable(func.get());
        if (rc == ldaplib::NO_MEMORY) PyErr_Clear();
    }
    if (state) begin_allow_threads(self);  // with its "saving thread twice?" check
    return rc;
}

// The layer's rebind procedure; params is the connection of the session.
int rebind_callback(ldaplib::Session *session, const char *url, char **who, char **cred,
                    int *method, ldaplib::SaslValues *sasl, int freeit, void *params) {
    if (freeit) {
        // No lock and no Python object: only the copies of the supply call.
        if (*who) {
            std::free(*who);
            *who = nullptr;
        }
        free_secret(cred);
        for (const char **text : {&sasl->authcid, &sasl->authzid, &sasl->realm}) {
            std::free(const_cast<char *>(*text));
            *text = nullptr;
        }
        return 0;
    }
    auto *self = static_cast<LDAPObject *>(params);
    if (!self) return ldaplib::OPERATIONS_ERROR;  // the hook was cleared meanwhile
    *method = ldaplib::AUTH_SIMPLE;
    return supply(self, session, url, who, cred, method, sasl);
}

// Replaces state's installation (func and obj may be null), releasing the
// old one after the new one is in place. An old connection other than obj
// loses its session's hook, so that its referrals no longer reach the
// installation.
void install(ModuleState *state, PyObject *func, LDAPObject *obj) {
    PyObject *old_func = state->rebind_func;
    LDAPObject *old_ld = state->rebind_ld;
    Py_XINCREF(func);
    Py_XINCREF(obj);
    state->rebind_func = func;
    state->rebind_ld = obj;
    if (obj) ldaplib::set_rebind_proc(obj->ldap, rebind_callback, obj);
    if (old_ld && old_ld != obj) ldaplib::set_rebind_proc(old_ld->ldap, nullptr, nullptr);
    Py_XDECREF(old_func);
    Py_XDECREF(reinterpret_cast<PyObject *>(old_ld));
}

}  // namespace

const char set_rebind_proc_doc[] =
    "set_rebind_proc(func) -> None\n"
    "\n"
    "\tIf a referral is returned from the server, automatic re-binding\n"
    "\tcan be achieved by providing a function that accepts as an\n"
    "\targument the newly opened LDAP object and returns the tuple\n"
    "\t(who, cred, method).\n"
    "\n"
    "\tFor a SASL bind there instead, func returns a dict of the keyword\n"
    "\targuments of sasl_interactive_bind_s: \"mech\" (required), and\n"
    "\t\"authcid\", \"password\", \"authzid\", \"realm\" as the mechanism\n"
    "\tneeds them, e.g. {\"mech\": \"GSSAPI\"} to use the process's Kerberos\n"
    "\tcredentials there too. The connection's SASL options (security\n"
    "\tproperties, strength bounds, OPT_X_SASL_NOCANON) apply to it.\n"
    "\n"
    "\tA function that takes two positional arguments (or *args) is\n"
    "\tcalled as func(l, url) with the URL (scheme://host:port, or the\n"
    "\tldapi:// socket) of the server about to be bound, and may return\n"
    "\tNone to decline: that server is not used, and the referral stands.\n"
    "\tAn exception raised in func is reported as unraisable and the server\n"
    "\tis not used; KeyboardInterrupt, SystemExit and other exceptions that\n"
    "\tare not an Exception end the operation with that exception.\n"
    "\n"
    "\tOn a connection secured by TLS, referrals to plain ldap:// or\n"
    "\tldapi:// servers are not followed and func is not asked for them,\n"
    "\tunless set_plain_referrals(True) allows it.\n"
    "\n"
    "\tPassing a value of None for func will turn off automatic\n"
    "\trenegotiation.\n"
    "\n"
    "\tPlease note that only one rebinding function is supported at any\n"
    "\tone time.\n"
    "\n"
    "\tThis method is only available if the module and library were\n"
    "\tcompiled with support for it.";

PyObject *l_set_rebind_proc(LDAPObject *self, PyObject *args) {
    PyObject *func;
    if (!PyArg_ParseTuple(args, "O:set_rebind_proc", &func)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    if (func == Py_None) {
        ldaplib::set_rebind_proc(call.session(), nullptr, nullptr);
        install(call.state(), nullptr, nullptr);
        Py_RETURN_NONE;
    }
    if (Py_IS_TYPE(func, &PyFunction_Type)) {
        install(call.state(), func, self);
        Py_RETURN_NONE;
    }
    PyErr_SetString(PyExc_TypeError, "expected function or None");
    return nullptr;
}

const char set_plain_referrals_doc[] =
    "set_plain_referrals(allow) -> None\n"
    "\n"
    "\tA connection secured by TLS (ldaps:// or start_tls_s) does not follow\n"
    "\treferrals and search references to a server over a plain connection\n"
    "\t(ldap://, or an ldapi:// socket), nor those that a server reached\n"
    "\tover TLS names, and never sends the rebind function's credentials\n"
    "\tover one: url_search_s to such a server, while a rebind function is\n"
    "\tset, raises LDAPError (Confidentiality required). A true allow lets\n"
    "\tthis connection do both; false (the default) restores the rule.";

PyObject *l_set_plain_referrals(LDAPObject *self, PyObject *args) {
    int allow = 0;
    if (!PyArg_ParseTuple(args, "p:set_plain_referrals", &allow)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    ldaplib::set_plain_referrals(call.session(), allow != 0);
    Py_RETURN_NONE;
}
