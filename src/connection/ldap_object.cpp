// LDAPObject: type, method table, lifecycle, holding and the bracket.
#include "ldap_object.h"

#include <cerrno>

#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../module/module.h"

// --- the bracket -----------------------------------------------------------

void begin_allow_threads(LDAPObject *self) {
    if (self->_save) Py_FatalError("saving thread twice?");
    self->_save = PyEval_SaveThread();
}

void end_allow_threads(LDAPObject *self) {
    PyThreadState *state = self->_save;
    self->_save = nullptr;
    PyEval_RestoreThread(state);
}

namespace {

int check_signals(void *ctx) {
    auto *self = static_cast<LDAPObject *>(ctx);
    end_allow_threads(self);
    int stop = PyErr_CheckSignals() != 0;
    begin_allow_threads(self);
    return stop;
}

}  // namespace

ldaplib::Waiter signal_waiter(LDAPObject *self) { return ldaplib::Waiter{check_signals, self}; }

int not_valid(LDAPObject *self) {
    if (self->valid) return 0;
    PyErr_SetString(LDAPError, "LDAP connection invalid");
    return 1;
}

// --- holding the connection ------------------------------------------------

Hold::Hold(LDAPObject *self, bool require_valid) : self_(self) {
    if (require_valid && not_valid(self)) return;
    unsigned long me = PyThread_get_thread_ident();
    if (self->depth > 0 && self->owner == me) {
        // Only a rebind function, called from inside this thread's library
        // call, can get here; the bracket's state was handed back to it.
        self->depth++;
        held_ = true;
        return;
    }
    if (!PyThread_acquire_lock(self->lock, NOWAIT_LOCK)) {
        for (;;) {
            PyLockStatus status;
            Py_BEGIN_ALLOW_THREADS
            status = PyThread_acquire_lock_timed(self->lock, 50'000, 0);  // 50 ms
            Py_END_ALLOW_THREADS
            if (status == PY_LOCK_ACQUIRED) break;
            if (PyErr_CheckSignals() < 0) return;
        }
    }
    self->owner = me;
    self->depth = 1;
    held_ = true;
    // Another thread may have unbound the connection while this one waited.
    if (require_valid && not_valid(self)) {
        self->depth = 0;
        self->owner = 0;
        PyThread_release_lock(self->lock);
        held_ = false;
    }
}

Hold::~Hold() {
    if (!held_) return;
    if (--self_->depth == 0) {
        self_->owner = 0;
        PyThread_release_lock(self_->lock);
    }
}

// --- lifecycle -------------------------------------------------------------

PyObject *new_ldap_object(ldaplib::Session *session) {
    LDAPObject *self = PyObject_New(LDAPObject, &LDAP_Type);
    if (!self) return nullptr;
    self->ldap = session;
    self->_save = nullptr;
    self->valid = 1;
    self->owner = 0;
    self->depth = 0;
    self->lock = PyThread_allocate_lock();
    if (!self->lock) {
        self->ldap = nullptr;  // the caller still owns the session
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

namespace {

void dealloc_ldap_object(PyObject *obj) {
    auto *self = reinterpret_cast<LDAPObject *>(obj);
    if (self->ldap) {
        if (self->valid) {
            Bracket unlocked(self);
            ldaplib::unbind(self->ldap);
        }
        self->valid = 0;
        ldaplib::destroy(self->ldap);
        self->ldap = nullptr;
    }
    if (self->lock) PyThread_free_lock(self->lock);
    PyObject_Free(obj);
}

PyObject *l_unbind(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":unbind")) return nullptr;
    Hold hold(self);
    if (!hold.ok()) return nullptr;
    if (hold.nested()) {
        // A rebind function may not release the session its caller is using.
        PyErr_SetString(LDAPError, "LDAP connection in use");
        return nullptr;
    }
    int rc;
    {
        Bracket unlocked(self);
        rc = ldaplib::unbind(self->ldap);
    }
    if (rc == -1) return raise_ldap_error(self->ldap);
    self->valid = 0;
    Py_RETURN_NONE;
}

const char unbind_doc[] =
    "unbind_s() -> None\n"
    "unbind() -> int\n"
    "\n"
    "\tThis call unbinds from the directory, terminates the current\n"
    "\tassociation, and frees resources. Once called, the connection object\n"
    "\tis invalid and further method calls on it raise an exception.\n"
    "\tunbind and unbind_s are identical and synchronous.";

PyMethodDef ldap_object_methods[] = {
    {"unbind", (PyCFunction)l_unbind, METH_VARARGS, unbind_doc},
    {"unbind_s", (PyCFunction)l_unbind, METH_VARARGS, unbind_doc},
    {"abandon", (PyCFunction)l_abandon, METH_VARARGS, abandon_doc},
    {"add", (PyCFunction)l_add, METH_VARARGS, add_doc},
    {"add_s", (PyCFunction)l_add_s, METH_VARARGS, add_doc},
    {"bind", (PyCFunction)l_bind, METH_VARARGS, bind_doc},
    {"bind_s", (PyCFunction)l_bind_s, METH_VARARGS, bind_doc},
    {"set_rebind_proc", (PyCFunction)l_set_rebind_proc, METH_VARARGS, set_rebind_proc_doc},
    {"simple_bind", (PyCFunction)l_simple_bind, METH_VARARGS, bind_doc},
    {"simple_bind_s", (PyCFunction)l_simple_bind_s, METH_VARARGS, bind_doc},
    {"compare", (PyCFunction)l_compare, METH_VARARGS, compare_doc},
    {"compare_s", (PyCFunction)l_compare_s, METH_VARARGS, compare_doc},
    {"delete", (PyCFunction)l_delete, METH_VARARGS, delete_doc},
    {"delete_s", (PyCFunction)l_delete_s, METH_VARARGS, delete_doc},
    {"modify", (PyCFunction)l_modify, METH_VARARGS, modify_doc},
    {"modify_s", (PyCFunction)l_modify_s, METH_VARARGS, modify_doc},
    {"modrdn", (PyCFunction)l_modrdn, METH_VARARGS, modrdn_doc},
    {"modrdn_s", (PyCFunction)l_modrdn_s, METH_VARARGS, modrdn_doc},
    {"result", (PyCFunction)l_result, METH_VARARGS, result_doc},
    {"search", (PyCFunction)l_search, METH_VARARGS, search_doc},
    {"search_s", (PyCFunction)l_search_s, METH_VARARGS, search_doc},
    {"search_st", (PyCFunction)l_search_s, METH_VARARGS, search_doc},
    {"ufn_search_s", (PyCFunction)l_ufn_search_s, METH_VARARGS, ufn_doc},
    {"ufn_setfilter", (PyCFunction)l_ufn_setfilter, METH_VARARGS, ufn_doc},
    {"ufn_setprefix", (PyCFunction)l_ufn_setprefix, METH_VARARGS, ufn_doc},
    {"url_search_s", (PyCFunction)l_url_search_s, METH_VARARGS, url_search_doc},
    {"url_search_st", (PyCFunction)l_url_search_s, METH_VARARGS, url_search_doc},
    {"set_tls_option", (PyCFunction)l_set_tls_option, METH_VARARGS, set_tls_option_doc},
    {"get_tls_option", (PyCFunction)l_get_tls_option, METH_VARARGS, set_tls_option_doc},
    {"start_tls_s", (PyCFunction)l_start_tls_s, METH_VARARGS, start_tls_s_doc},
    {"sasl_external_bind_s", (PyCFunction)l_sasl_external_bind_s, METH_VARARGS,
     sasl_external_bind_s_doc},
    {"whoami_s", (PyCFunction)l_whoami_s, METH_VARARGS, whoami_s_doc},
    {"set_plain_referrals", (PyCFunction)l_set_plain_referrals, METH_VARARGS,
     set_plain_referrals_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject LDAP_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

int ldap_type_ready() {
    LDAP_Type.tp_name = "_ldap.LDAP";
    LDAP_Type.tp_basicsize = sizeof(LDAPObject);
    LDAP_Type.tp_itemsize = 0;
    LDAP_Type.tp_dealloc = dealloc_ldap_object;
    LDAP_Type.tp_getattro = getattr_ldap_object;
    LDAP_Type.tp_setattro = setattr_ldap_object;
    LDAP_Type.tp_repr = repr_ldap_object;
    LDAP_Type.tp_flags = Py_TPFLAGS_DEFAULT;
    LDAP_Type.tp_methods = ldap_object_methods;
    return PyType_Ready(&LDAP_Type);
}

// --- open ------------------------------------------------------------------

const char open_doc[] =
    "open(host [,port=PORT]) -> LDAPObject\n"
    "\n"
    "\tOpens a new connection with an LDAP server, and returns an LDAP\n"
    "\tobject representative of this.";

PyObject *open_connection(PyObject *, PyObject *args) {
    TextArg host;
    int port = 0;
    if (!PyArg_ParseTuple(args, "O&|i:open", text_arg, &host, &port)) return nullptr;
    int err = 0;
    ldaplib::Session *session;
    Py_BEGIN_ALLOW_THREADS
    session = ldaplib::open(host.c_str, port, &err);
    Py_END_ALLOW_THREADS
    if (!session) {
        errno = err;
        return raise_ldap_error(nullptr);
    }
    PyObject *obj = new_ldap_object(session);
    if (!obj) {
        Py_BEGIN_ALLOW_THREADS
        ldaplib::destroy(session);  // unbinds: nothing else refers to it
        Py_END_ALLOW_THREADS
    }
    return obj;
}
