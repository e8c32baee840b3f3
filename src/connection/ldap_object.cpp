// LDAPObject: type, method table, lifecycle, holding and the bracket.
#include "ldap_object.h"

#include <cerrno>

#include "../errors/errors.h"
#include "../kit/kit.h"
#include "../kit/state.h"
#include "call.h"

// --- the bracket -----------------------------------------------------------

void begin_allow_threads(LDAPObject *self) {
    // A non-null _save means that a call on this connection has already released the interpreter
    // lock. A second save would overwrite the thread state needed to take the lock back, so the
    // process is stopped instead.
    if (self->_save) Py_FatalError("saving thread twice?");
    self->_save = PyEval_SaveThread();
}

void end_allow_threads(LDAPObject *self) {
    // On a leaving thread the lock was never taken back; nothing to end.
    if (thread_leaving) return;
    // The state moves to a local and the slot is emptied before the wait for the interpreter lock.
    // The next begin_allow_threads then finds _save null, and nothing here touches self after that
    // wait.
    PyThreadState *state = self->_save;
    self->_save = nullptr;
    restore_thread(state);
}

namespace {

// True once the interpreter is shutting down: taking the lock back would end
// this thread where it stands.
bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    // The public name exists from Python 3.13 on; older versions offer the same test only under
    // the underscored name below.
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The callback behind signal_waiter. It is entered with the interpreter lock released and the
// thread state in self->_save, and must return in the same condition. A nonzero answer asks the
// wait to stop.
int check_signals(void *ctx) {
    auto *self = static_cast<LDAPObject *>(ctx);
    // At shutdown the wait stops without the lock, so that the thread ends in
    // the module's own frames rather than inside libldap's (a connect's
    // check runs below libldap's TLS handshake).
    if (finalizing()) return 1;
    end_allow_threads(self);
    // PyErr_CheckSignals gives -1 when a Python signal handler raised, which becomes a stop of 1;
    // a handler that returns normally gives 0 and the wait goes on. The exception belongs to the
    // thread state, so it is still pending when the caller takes the lock back.
    int stop = PyErr_CheckSignals() != 0;
    // The lock is released again even when the wait is to stop, because the surrounding bracket
    // still has its own end_allow_threads to run and needs a saved state for it.
    begin_allow_threads(self);
    return stop;
}

}  // namespace

// The waiter carries a bare pointer and takes no reference, so self must outlive it. During a held
// call the reference taken by Hold sees to that.
ldaplib::Waiter signal_waiter(LDAPObject *self) { return ldaplib::Waiter{check_signals, self}; }

int not_valid(LDAPObject *self) {
    if (self->valid) return 0;
    raise_ldap_message(state_of(self), "LDAP connection invalid");
    return 1;
}

// --- holding the connection ------------------------------------------------

namespace {

// The session's hook for a child made by fork(): the connection is the
// parent's, so it is invalid here. A call of the thread that forked (a
// rebind function or a signal handler that forked) keeps the lock and ends
// as it would; any other thread's hold went with that thread. Plain stores
// only: the child is not yet fit for the interpreter.
void lose_to_parent(void *ctx) {
    auto *self = static_cast<LDAPObject *>(ctx);
    // Cleared for the forking thread too. From here on a Hold that requires validity is refused,
    // and dealloc_ldap_object skips the unbind and only destroys the session.
    self->valid = 0;
    // Returning here leaves owner, depth and _save alone, so that the running call can finish in
    // balance: its end_allow_threads finds the saved state, and its Hold destructors count depth
    // down to 0 and release the lock.
    if (self->depth > 0 && self->owner == PyThread_get_thread_ident()) return;
    // The inherited lock may be locked by a thread that does not exist in the child, and would
    // then never be released. It is only marked here; the next Hold replaces it, where allocating
    // and raising are possible.
    self->renew_lock = 1;
    self->owner = 0;
    self->depth = 0;
    // A state left here would belong to a thread that is gone, and would make the next
    // begin_allow_threads stop the process.
    self->_save = nullptr;
}

// A fresh lock in place of one inherited across fork(). false with
// MemoryError set.
bool renew_lock(LDAPObject *self) {
    // The new lock is allocated before the old one is freed. When that fails, the object keeps its
    // old lock and the renew_lock mark, so a later Hold tries again and deallocation still has a
    // valid pointer to free.
    PyThread_type_lock fresh = PyThread_allocate_lock();
    if (!fresh) {
        PyErr_NoMemory();
        return false;
    }
    PyThread_free_lock(self->lock);
    self->lock = fresh;
    self->renew_lock = 0;
    return true;
}

}  // namespace

// Takes the connection for the calling thread, with the interpreter lock held on entry and on
// return. On success held_ is true and one reference is kept for the destructor; on failure an
// exception is set, and neither the connection's lock nor a reference stays behind. A thread that
// already holds the connection only goes one level deeper.
Hold::Hold(LDAPObject *self, bool require_valid) : self_(self) {
    if (require_valid && not_valid(self)) return;
    if (self->renew_lock && !renew_lock(self)) return;
    // A daemon thread's call outlives the frames the interpreter clears at
    // exit: its own reference keeps the session from being freed under it.
    Py_INCREF(self);
    // Drops the new reference on the failing returns below. The two successful paths call
    // release(), which leaves the reference to the destructor.
    PyRef keep(reinterpret_cast<PyObject *>(self));
    unsigned long me = PyThread_get_thread_ident();
    // The connection's lock is not recursive, so a thread that waited for its own hold would wait
    // forever. Instead depth counts the levels: a nested hold takes it from 1 to 2, its destructor
    // brings it back to 1, and the lock stays with the outer hold.
    if (self->depth > 0 && self->owner == me) {
        // Python code that this thread's own call runs while it holds the
        // connection calls it again: a rebind function (from inside the
        // library call, the bracket's state handed back to it), a signal
        // handler run by a wait, a finalizer run by the collector. Caller
        // code that converting the arguments runs (a __getitem__, __bool__,
        // __index__) never gets here: a call converts them before it holds.
        self->depth++;
        held_ = true;
        keep.release();
        return;
    }
    // The first try does not block, so a free connection is taken without giving up the
    // interpreter lock at all.
    if (!PyThread_acquire_lock(self->lock, NOWAIT_LOCK)) {
        for (;;) {
            // The interpreter lock must be released while waiting. The holder needs it to finish
            // its call and run ~Hold, so keeping it here would leave both threads stuck.
            PyThreadState *state = PyEval_SaveThread();
            // The limit is in microseconds, and the last argument 0 means that a signal does not
            // cut the wait short. The short slices give the loop its chance to look for signals:
            // if the holder lets go after 120 ms, two slices time out, with a signal check after
            // each, and the third gets the lock.
            PyLockStatus status = PyThread_acquire_lock_timed(self->lock, 50'000, 0);  // 50 ms
            restore_thread(state);
            // Tested before the signals: the return on the next line releases nothing, so it may
            // be reached only while the lock is not ours.
            if (status == PY_LOCK_ACQUIRED) break;
            if (PyErr_CheckSignals() < 0) return;
        }
    }
    self->owner = me;
    self->depth = 1;
    held_ = true;
    // Another thread may have unbound the connection while this one waited.
    if (require_valid && not_valid(self)) {
        // The hold is undone here in full and held_ set back to false, so that the destructor does
        // nothing; keep drops the reference on return.
        self->depth = 0;
        self->owner = 0;
        PyThread_release_lock(self->lock);
        held_ = false;
        return;
    }
    keep.release();
}

// Must run with the interpreter lock held, since it may drop the last reference. A constructor
// that failed left held_ false, and there is nothing to undo.
Hold::~Hold() {
    if (!held_) return;
    // Only the outermost hold reaches 0 and lets other threads in. A nested one, going from 2 to
    // 1, leaves owner and the lock as they are.
    if (--self_->depth == 0) {
        self_->owner = 0;
        PyThread_release_lock(self_->lock);
    }
    // The reference the constructor took (left behind on a leaving thread).
    PyRef drop(reinterpret_cast<PyObject *>(self_));
}

// --- lifecycle -------------------------------------------------------------

PyObject *new_ldap_object(ModuleState *state, ldaplib::Session *session) {
    auto *type = reinterpret_cast<PyTypeObject *>(state->ldap_type);
    LDAPObject *self = PyObject_New(LDAPObject, type);
    if (!self) return nullptr;
    self->ldap = session;
    self->_save = nullptr;
    self->valid = 1;
    self->owner = 0;
    self->depth = 0;
    self->renew_lock = 0;
    self->rules = nullptr;
    self->lock = PyThread_allocate_lock();
    if (!self->lock) {
        self->ldap = nullptr;  // the caller still owns the session
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    ldaplib::on_fork_child(session, lose_to_parent, self);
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
    delete self->rules;
    PyTypeObject *type = Py_TYPE(obj);
    PyObject_Free(obj);
    Py_DECREF(type);  // an instance holds its heap type
}

// Unbinds the connection that call holds: None, or null with the error set.
PyObject *unbind_held(Call &call, LDAPObject *self) {
    if (call.nested()) {
        // A rebind function may not release the session its caller is using.
        return raise_ldap_message(call.state(), "LDAP connection in use");
    }
    int rc = call.run([&] { return ldaplib::unbind(call.session()); });
    if (rc == -1) return call.failed(rc);
    self->valid = 0;
    Py_RETURN_NONE;
}

PyObject *l_unbind(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":unbind")) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    return unbind_held(call, self);
}

const char enter_doc[] = "Returns the connection itself; it must be valid.";

// Only checks validity and returns a new reference. The connection is not held for the length of
// the with block, so other threads can use it, or unbind it, in the meantime.
PyObject *l_enter(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":__enter__")) return nullptr;
    if (not_valid(self)) return nullptr;
    Py_INCREF(self);
    return reinterpret_cast<PyObject *>(self);
}

const char exit_doc[] =
    "Unbinds the connection unless it was unbound already, and answers\n"
    "None, so that an exception leaving the with block goes on as it is.\n"
    "Should the unbind fail while such an exception is on its way, that\n"
    "failure is reported as unraisable and the exception goes on.";

PyObject *l_exit(LDAPObject *self, PyObject *args) {
    PyObject *type, *value, *traceback;
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &type, &value, &traceback)) return nullptr;
    // The false lets an invalid connection through, so that leaving the block after an explicit
    // unbind is no error. Validity is looked at below, once the connection is held, because
    // another thread may unbind it during the wait.
    Call call(self, false);
    if (!call.ok()) return nullptr;
    // Unbound in the block, by another thread, or a connection of the
    // parent in a child made by fork(): nothing to do.
    if (!self->valid) Py_RETURN_NONE;
    PyRef unbound(unbind_held(call, self));
    if (!unbound) {
        // Python passes None as the type when the block ended normally, and then the unbind's own
        // error is raised. Otherwise PyErr_WriteUnraisable reports and clears that error, and the
        // None returned lets the block's exception go on.
        if (type == Py_None) return nullptr;
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(self));
    }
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
    {"unbind", (PyCFunction)guarded<l_unbind>, METH_VARARGS, unbind_doc},
    {"unbind_s", (PyCFunction)guarded<l_unbind>, METH_VARARGS, unbind_doc},
    {"abandon", (PyCFunction)guarded<l_abandon>, METH_VARARGS, abandon_doc},
    {"add", (PyCFunction)guarded<l_add>, METH_VARARGS, add_doc},
    {"add_s", (PyCFunction)guarded<l_add_s>, METH_VARARGS, add_doc},
    {"bind", (PyCFunction)guarded<l_bind>, METH_VARARGS, bind_doc},
    {"bind_s", (PyCFunction)guarded<l_bind_s>, METH_VARARGS, bind_doc},
    {"set_rebind_proc", (PyCFunction)guarded<l_set_rebind_proc>, METH_VARARGS, set_rebind_proc_doc},
    {"simple_bind", (PyCFunction)guarded<l_simple_bind>, METH_VARARGS, bind_doc},
    {"simple_bind_s", (PyCFunction)guarded<l_simple_bind_s>, METH_VARARGS, bind_doc},
    {"compare", (PyCFunction)guarded<l_compare>, METH_VARARGS, compare_doc},
    {"compare_s", (PyCFunction)guarded<l_compare_s>, METH_VARARGS, compare_doc},
    {"delete", (PyCFunction)guarded<l_delete>, METH_VARARGS, delete_doc},
    {"delete_s", (PyCFunction)guarded<l_delete_s>, METH_VARARGS, delete_doc},
    {"modify", (PyCFunction)guarded<l_modify>, METH_VARARGS, modify_doc},
    {"modify_s", (PyCFunction)guarded<l_modify_s>, METH_VARARGS, modify_doc},
    {"modrdn", (PyCFunction)guarded<l_modrdn>, METH_VARARGS, modrdn_doc},
    {"modrdn_s", (PyCFunction)guarded<l_modrdn_s>, METH_VARARGS, modrdn_doc},
    {"result", (PyCFunction)guarded<l_result>, METH_VARARGS, result_doc},
    {"search", (PyCFunction)guarded<l_search>, METH_VARARGS, search_doc},
    {"search_s", (PyCFunction)guarded<l_search_s>, METH_VARARGS, search_doc},
    {"search_st", (PyCFunction)guarded<l_search_s>, METH_VARARGS, search_doc},
    {"ufn_search_s", (PyCFunction)guarded<l_ufn_search_s>, METH_VARARGS, ufn_doc},
    {"ufn_setfilter", (PyCFunction)guarded<l_ufn_setfilter>, METH_VARARGS, ufn_doc},
    {"ufn_setprefix", (PyCFunction)guarded<l_ufn_setprefix>, METH_VARARGS, ufn_doc},
    {"url_search_s", (PyCFunction)guarded<l_url_search_s>, METH_VARARGS, url_search_doc},
    {"url_search_st", (PyCFunction)guarded<l_url_search_s>, METH_VARARGS, url_search_doc},
    {"set_tls_option", (PyCFunction)guarded<l_set_tls_option>, METH_VARARGS, set_tls_option_doc},
    {"get_tls_option", (PyCFunction)guarded<l_get_tls_option>, METH_VARARGS, set_tls_option_doc},
    {"set_option", (PyCFunction)guarded<l_set_option>, METH_VARARGS, set_option_doc},
    {"get_option", (PyCFunction)guarded<l_get_option>, METH_VARARGS, set_option_doc},
    {"start_tls_s", (PyCFunction)guarded<l_start_tls_s>, METH_VARARGS, start_tls_s_doc},
    {"sasl_external_bind_s", (PyCFunction)guarded<l_sasl_external_bind_s>, METH_VARARGS,
     sasl_external_bind_s_doc},
    {"whoami_s", (PyCFunction)guarded<l_whoami_s>, METH_VARARGS, whoami_s_doc},
    {"set_plain_referrals", (PyCFunction)guarded<l_set_plain_referrals>, METH_VARARGS,
     set_plain_referrals_doc},
    {"add_ext", (PyCFunction)(void (*)())guarded<l_add_ext>, METH_VARARGS | METH_KEYWORDS,
     add_ext_doc},
    {"add_ext_s", (PyCFunction)(void (*)())guarded<l_add_ext_s>, METH_VARARGS | METH_KEYWORDS,
     add_ext_doc},
    {"modify_ext", (PyCFunction)(void (*)())guarded<l_modify_ext>, METH_VARARGS | METH_KEYWORDS,
     modify_ext_doc},
    {"modify_ext_s", (PyCFunction)(void (*)())guarded<l_modify_ext_s>, METH_VARARGS | METH_KEYWORDS,
     modify_ext_doc},
    {"delete_ext", (PyCFunction)(void (*)())guarded<l_delete_ext>, METH_VARARGS | METH_KEYWORDS,
     delete_ext_doc},
    {"delete_ext_s", (PyCFunction)(void (*)())guarded<l_delete_ext_s>, METH_VARARGS | METH_KEYWORDS,
     delete_ext_doc},
    {"rename", (PyCFunction)(void (*)())guarded<l_rename>, METH_VARARGS | METH_KEYWORDS,
     rename_doc},
    {"rename_s", (PyCFunction)(void (*)())guarded<l_rename_s>, METH_VARARGS | METH_KEYWORDS,
     rename_doc},
    {"compare_ext", (PyCFunction)(void (*)())guarded<l_compare_ext>, METH_VARARGS | METH_KEYWORDS,
     compare_ext_doc},
    {"compare_ext_s", (PyCFunction)(void (*)())guarded<l_compare_ext_s>,
     METH_VARARGS | METH_KEYWORDS, compare_ext_doc},
    {"search_ext", (PyCFunction)(void (*)())guarded<l_search_ext>, METH_VARARGS | METH_KEYWORDS,
     search_ext_doc},
    {"search_ext_s", (PyCFunction)(void (*)())guarded<l_search_ext_s>, METH_VARARGS | METH_KEYWORDS,
     search_ext_doc},
    {"extop", (PyCFunction)(void (*)())guarded<l_extop>, METH_VARARGS | METH_KEYWORDS, extop_doc},
    {"extop_s", (PyCFunction)(void (*)())guarded<l_extop_s>, METH_VARARGS | METH_KEYWORDS,
     extop_doc},
    {"passwd", (PyCFunction)(void (*)())guarded<l_passwd>, METH_VARARGS | METH_KEYWORDS,
     passwd_doc},
    {"passwd_s", (PyCFunction)(void (*)())guarded<l_passwd_s>, METH_VARARGS | METH_KEYWORDS,
     passwd_doc},
    {"cancel", (PyCFunction)(void (*)())guarded<l_cancel>, METH_VARARGS | METH_KEYWORDS,
     cancel_doc},
    {"cancel_s", (PyCFunction)(void (*)())guarded<l_cancel_s>, METH_VARARGS | METH_KEYWORDS,
     cancel_doc},
    {"result_ext", (PyCFunction)(void (*)())guarded<l_result_ext>, METH_VARARGS | METH_KEYWORDS,
     result_ext_doc},
    {"fileno", (PyCFunction)guarded<l_fileno>, METH_VARARGS, fileno_doc},
    {"poll", (PyCFunction)guarded<l_poll>, METH_VARARGS, poll_doc},
    {"write_pending", (PyCFunction)guarded<l_write_pending>, METH_VARARGS, write_pending_doc},
    {"poll_ext", (PyCFunction)guarded<l_poll_ext>, METH_VARARGS, poll_ext_doc},
    {"collect", (PyCFunction)(void (*)())guarded<l_collect>, METH_VARARGS | METH_KEYWORDS,
     collect_doc},
    {"poll_batch", (PyCFunction)(void (*)())guarded<l_poll_batch>, METH_VARARGS | METH_KEYWORDS,
     poll_batch_doc},
    {"sasl_interactive_bind_s", (PyCFunction)(void (*)())guarded<l_sasl_interactive_bind_s>,
     METH_VARARGS | METH_KEYWORDS, sasl_interactive_bind_s_doc},
    {"simple_bind_ext", (PyCFunction)(void (*)())guarded<l_simple_bind_ext>,
     METH_VARARGS | METH_KEYWORDS, simple_bind_ext_doc},
    {"simple_bind_ext_s", (PyCFunction)(void (*)())guarded<l_simple_bind_ext_s>,
     METH_VARARGS | METH_KEYWORDS, simple_bind_ext_doc},
    {"__enter__", (PyCFunction)guarded<l_enter>, METH_VARARGS, enter_doc},
    {"__exit__", (PyCFunction)guarded<l_exit>, METH_VARARGS, exit_doc},
    {"search_iter", (PyCFunction)(void (*)())guarded<l_search_iter>, METH_VARARGS | METH_KEYWORDS,
     search_iter_doc},
    {"paged_search", (PyCFunction)(void (*)())guarded<l_paged_search>, METH_VARARGS | METH_KEYWORDS,
     paged_search_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Each method's parameters, as src/_ldap.pyi has them (tests/test_stub.py
// compares the two), for the head of its doc string.
constexpr TextSignature kMethodSignatures[] = {
    {"unbind", "($self, /)"},
    {"unbind_s", "($self, /)"},
    {"abandon", "($self, msgid, /)"},
    {"add", "($self, dn, modlist, /)"},
    {"add_s", "($self, dn, modlist, /)"},
    {"bind", "($self, who, cred, method, /)"},
    {"bind_s", "($self, who, cred, method, /)"},
    {"set_rebind_proc", "($self, func, /)"},
    {"simple_bind", "($self, who, passwd, /)"},
    {"simple_bind_s", "($self, who, passwd, /)"},
    {"compare", "($self, dn, attr, value, /)"},
    {"compare_s", "($self, dn, attr, value, /)"},
    {"delete", "($self, dn, /)"},
    {"delete_s", "($self, dn, /)"},
    {"modify", "($self, dn, modlist, /)"},
    {"modify_s", "($self, dn, modlist, /)"},
    {"modrdn", "($self, dn, newrdn, delold=1, /)"},
    {"modrdn_s", "($self, dn, newrdn, delold=1, /)"},
    {"result", "($self, msgid=-1, all=1, timeout=-1.0, /)"},
    {"search", "($self, base, scope, filter, attrlist=None, attrsonly=0, /)"},
    {"search_s", "($self, base, scope, filter, attrlist=None, attrsonly=0, timeout=-1.0, /)"},
    {"search_st", "($self, base, scope, filter, attrlist=None, attrsonly=0, timeout=-1.0, /)"},
    {"ufn_search_s", "($self, name, attrlist, attrsonly=0, /)"},
    {"ufn_setfilter", "($self, filtername, /)"},
    {"ufn_setprefix", "($self, prefix, /)"},
    {"url_search_s", "($self, url, attrsonly=0, timeout=-1.0, /)"},
    {"url_search_st", "($self, url, attrsonly=0, timeout=-1.0, /)"},
    {"set_tls_option", "($self, option, value, /)"},
    {"get_tls_option", "($self, option, /)"},
    {"set_option", "($self, option, value, /)"},
    {"get_option", "($self, option, /)"},
    {"start_tls_s", "($self, /)"},
    {"sasl_external_bind_s", "($self, authzid=None, /)"},
    {"whoami_s", "($self, /)"},
    {"set_plain_referrals", "($self, allow, /)"},
    {"add_ext", "($self, dn, modlist, serverctrls=None, clientctrls=None)"},
    {"add_ext_s", "($self, dn, modlist, serverctrls=None, clientctrls=None)"},
    {"modify_ext", "($self, dn, modlist, serverctrls=None, clientctrls=None)"},
    {"modify_ext_s", "($self, dn, modlist, serverctrls=None, clientctrls=None)"},
    {"delete_ext", "($self, dn, serverctrls=None, clientctrls=None)"},
    {"delete_ext_s", "($self, dn, serverctrls=None, clientctrls=None)"},
    {"rename",
     "($self, dn, newrdn, newsuperior=None, delold=1, serverctrls=None, clientctrls=None)"},
    {"rename_s",
     "($self, dn, newrdn, newsuperior=None, delold=1, serverctrls=None, clientctrls=None)"},
    {"compare_ext", "($self, dn, attr, value, serverctrls=None, clientctrls=None)"},
    {"compare_ext_s", "($self, dn, attr, value, serverctrls=None, clientctrls=None)"},
    {"search_ext",
     "($self, base, scope, filter, attrlist=None, attrsonly=0, serverctrls=None,"
     " clientctrls=None, timeout=-1, sizelimit=0)"},
    {"search_ext_s",
     "($self, base, scope, filter, attrlist=None, attrsonly=0, serverctrls=None,"
     " clientctrls=None, timeout=-1, sizelimit=0)"},
    {"extop", "($self, oid, value=None, serverctrls=None, clientctrls=None)"},
    {"extop_s", "($self, oid, value=None, serverctrls=None, clientctrls=None)"},
    {"passwd", "($self, user=None, oldpw=None, newpw=None, serverctrls=None, clientctrls=None)"},
    {"passwd_s", "($self, user=None, oldpw=None, newpw=None, serverctrls=None, clientctrls=None)"},
    {"cancel", "($self, cancelid, serverctrls=None, clientctrls=None)"},
    {"cancel_s", "($self, cancelid, serverctrls=None, clientctrls=None)"},
    {"result_ext", "($self, msgid=-1, all=1, timeout=-1)"},
    {"fileno", "($self, /)"},
    {"poll", "($self, /)"},
    {"write_pending", "($self, /)"},
    {"poll_ext", "($self, /)"},
    {"collect", "($self, msgid, timeout=-1, binary=None)"},
    {"poll_batch", "($self, limit=256, text=None)"},
    {"sasl_interactive_bind_s",
     "($self, mech, authcid=None, password=None, authzid=None, realm=None, serverctrls=None,"
     " clientctrls=None)"},
    {"simple_bind_ext", "($self, who, passwd, serverctrls=None, clientctrls=None)"},
    {"simple_bind_ext_s", "($self, who, passwd, serverctrls=None, clientctrls=None)"},
    {"__enter__", "($self, /)"},
    {"__exit__", "($self, exc_type, exc_value, traceback, /)"},
    {"search_iter",
     "($self, base, scope, filter, attrlist=None, attrsonly=0, serverctrls=None, timeout=-1)"},
    {"paged_search",
     "($self, base, scope, filter, attrlist=None, attrsonly=0, page_size=1000, serverctrls=None,"
     " timeout=-1)"},
    {nullptr, nullptr},
};

}  // namespace

PyObject *new_ldap_type(PyObject *module) {
    // Done first, so that a failure returns before there is a type to release.
    if (add_text_signatures(ldap_object_methods, kMethodSignatures) < 0) return nullptr;
    // As a static type would be: no instances from Python, no subclasses, and
    // (where the host has the flag) no attributes set on the type.
    unsigned int flags = Py_TPFLAGS_DEFAULT;
#if PY_VERSION_HEX >= 0x030A0000
    // Both flags exist from Python 3.10 on, which is what 0x030A0000 stands for.
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
#endif
    // The slots and the spec are only read while the type is being created, so they can be locals,
    // unlike the method table they point to.
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(guarded<dealloc_ldap_object>)},
        {Py_tp_getattro, reinterpret_cast<void *>(guarded<getattr_ldap_object>)},
        {Py_tp_setattro, reinterpret_cast<void *>(guarded<setattr_ldap_object>)},
        {Py_tp_repr, reinterpret_cast<void *>(guarded<repr_ldap_object>)},
        {Py_tp_methods, ldap_object_methods},
        {0, nullptr},
    };
    PyType_Spec layout = {"_ldap.LDAP", static_cast<int>(sizeof(LDAPObject)), 0, flags, slots};
    PyObject *type = PyType_FromModuleAndSpec(module, &layout, nullptr);
#if PY_VERSION_HEX < 0x030A0000
    // Before 3.10 the type inherits object's tp_new. Clearing it keeps Python code from making an
    // instance whose session and lock were never set by new_ldap_object.
    if (type) reinterpret_cast<PyTypeObject *>(type)->tp_new = nullptr;
#endif
    return type;
}

// --- open ------------------------------------------------------------------

const char open_doc[] =
    "open(host [,port=PORT]) -> LDAPObject\n"
    "\n"
    "\tOpens a new connection with an LDAP server, and returns an LDAP\n"
    "\tobject representative of this.";

PyObject *open_connection(PyObject *module, PyObject *args) {
    TextArg host;
    int port = 0;
    if (!PyArg_ParseTuple(args, "O&|i:open", text_arg, &host, &port)) return nullptr;
    int err = 0;
    ldaplib::Session *session;
    PyThreadState *state = PyEval_SaveThread();
    session = ldaplib::open(host.c_str, port, &err);
    restore_thread(state);
    ModuleState *mstate = module_state(module);
    if (!session) return raise_connect_error(mstate, err);
    PyObject *obj = new_ldap_object(mstate, session);
    if (!obj) {
        state = PyEval_SaveThread();
        ldaplib::destroy(session);  // unbinds: nothing else refers to it
        restore_thread(state);
    }
    return obj;
}
