// Referral rebinding through a Python function.
//
// One installation per interpreter (in the module's state): the function and
// the connection it was installed through. The layer calls rebind_callback on the thread of an
// operation that follows a referral, inside that operation's thread-release
// bracket; the callback takes the interpreter lock back from the object's
// _save, asks the function for (who, cred, method), and gives the lock back
// into _save before it returns.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "../errors/errors.h"
#include "../module/module.h"
#include "../module/state.h"
#include "ldap_object.h"

namespace {

// The calling interpreter's installation; both null, or both set and owned.
// Read and written under the interpreter lock only.
#define rebind_callback_func (current_state()->rebind_func)
#define rebind_callback_ld (current_state()->rebind_ld)

constexpr int kAuthSimple = 0x80;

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

// The function's answer as (who, cred, method): 0 ok; 1 with an exception
// set (whose message never holds the answer's texts); 90 out of memory.
int take_answer(PyObject *answer, char **who, char **cred, int *method) {
    if (PyTuple_Check(answer) && PyTuple_GET_SIZE(answer) == 3) {
        PyRef who_owner, cred_owner;
        Py_ssize_t who_len = 0, cred_len = 0;
        const char *w = text_view(PyTuple_GET_ITEM(answer, 0), &who_owner, &who_len);
        const char *c =
            w ? text_view(PyTuple_GET_ITEM(answer, 1), &cred_owner, &cred_len) : nullptr;
        PyObject *m = PyTuple_GET_ITEM(answer, 2);
        long value = (c && PyLong_Check(m)) ? PyLong_AsLong(m) : -1;
        bool fits =
            c && PyLong_Check(m) && !PyErr_Occurred() && value >= INT_MIN && value <= INT_MAX;
        bool no_nul = fits && std::strlen(w) == static_cast<size_t>(who_len) &&
                      std::strlen(c) == static_cast<size_t>(cred_len);
        if (no_nul) {
            *who = copy_text(w, who_len);
            *cred = *who ? copy_text(c, cred_len) : nullptr;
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

// The supply call: runs the installed function for session's connection.
int supply(LDAPObject *self, ldaplib::Session *session, char **who, char **cred, int *method) {
    // Take the interpreter lock back from the bracket of the interrupted call.
    PyThreadState *state = self->_save;
    if (state) {
        self->_save = nullptr;
        restore_thread(state);
    }
    int rc = ldaplib::OPERATIONS_ERROR;
    (void)session;  // self's own, or one the layer opened for self's request
    if (!rebind_callback_ld || rebind_callback_ld != self) {
        // The installation names no connection, or another one: it cannot
        // serve this session, and no Python code runs.
    } else if (!self->valid) {
        Py_FatalError("rebind_callback: ldap connection closed");
    } else {
        // The function may replace or remove the installation while it runs.
        PyRef func = PyRef::borrow(rebind_callback_func);
        PyRef args(Py_BuildValue("(O)", reinterpret_cast<PyObject *>(self)));
        PyRef answer(args ? call_leaving_safe(func.get(), args.get()) : nullptr);
        if (answer) rc = take_answer(answer.get(), who, cred, method);
        if (rc == ldaplib::OPERATIONS_ERROR) PyErr_WriteUnraisable(func.get());
        if (rc == ldaplib::NO_MEMORY) PyErr_Clear();
    }
    if (state) begin_allow_threads(self);  // with its "saving thread twice?" check
    return rc;
}

// The layer's rebind procedure; params is the connection of the session.
int rebind_callback(ldaplib::Session *session, char **who, char **cred, int *method, int freeit,
                    void *params) {
    if (freeit) {
        // No lock and no Python object: only the copies of the supply call.
        if (*who) {
            std::free(*who);
            *who = nullptr;
        }
        free_secret(cred);
        return 0;
    }
    auto *self = static_cast<LDAPObject *>(params);
    if (!self) return ldaplib::OPERATIONS_ERROR;  // the hook was cleared meanwhile
    *method = kAuthSimple;
    return supply(self, session, who, cred, method);
}

// Replaces the calling interpreter's installation (func and obj may be null),
// releasing the old one after the new one is in place. An old connection
// other than obj loses its session's hook, so that its referrals no longer
// reach the installation.
void install(PyObject *func, LDAPObject *obj) {
    ModuleState *state = current_state();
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
    Hold hold(self);
    if (!hold.ok()) return nullptr;
    if (func == Py_None) {
        ldaplib::set_rebind_proc(self->ldap, nullptr, nullptr);
        install(nullptr, nullptr);
        Py_RETURN_NONE;
    }
    if (Py_IS_TYPE(func, &PyFunction_Type)) {
        install(func, self);
        Py_RETURN_NONE;
    }
    PyErr_SetString(PyExc_TypeError, "expected function or None");
    return nullptr;
}
