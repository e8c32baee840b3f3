// The connection object: its record, lifecycle, method table, the guard that
// gives one thread the connection for one call, and the thread-release
// bracket around each blocking library call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include "../kit/state.h"
#include "../ldaplib/ldaplib.h"

class RuleCache;  // convert.h

struct LDAPObject {
    PyObject_HEAD
    ldaplib::Session *ldap;  // owned; released by unbind, freed at destruction
    PyThreadState *_save;    // set only while a library call runs unlocked
    int valid;               // 1 until unbound
    // One thread at a time uses the session: the holder's id and how deep
    // its calls nest (Python code a call runs while it holds the session, a
    // rebind function or a signal handler, may call the same connection).
    PyThread_type_lock lock;
    unsigned long owner;
    int depth;
    // Set in a child made by fork(): the lock may be held by a thread the
    // child does not have, and is replaced at the next Hold.
    int renew_lock;
    // The text rule of the names collect() and poll_batch() were last given
    // as a frozenset (a client's schema, given with every call); null
    // before the first.
    RuleCache *rules;
};

// A new LDAP type for module (each import has its own). New reference, or
// null with an error set.
PyObject *new_ldap_type(PyObject *module);

// open(host [, port]) -> LDAPObject
PyObject *open_connection(PyObject *module, PyObject *args);
extern const char open_doc[];

// A new LDAPObject of state's LDAP type that owns session from now on; null
// with a Python error set, the session then still the caller's.
PyObject *new_ldap_object(ModuleState *state, ldaplib::Session *session);

// The state of the import that made self (borrowed), from its type.
inline ModuleState *state_of(LDAPObject *self) { return type_state(Py_TYPE(self)); }

// 0 when the connection is valid; else sets its import's LDAPError "LDAP
// connection invalid" and returns 1.
int not_valid(LDAPObject *self);

// The thread-release bracket, around exactly one library call. Taking the
// lock back may end the thread at interpreter exit (see restore_thread), so
// neither end_allow_threads nor what calls it may be noexcept.
void begin_allow_threads(LDAPObject *self);
void end_allow_threads(LDAPObject *self);

class Bracket {
public:
    explicit Bracket(LDAPObject *self) : self_(self) { begin_allow_threads(self_); }
    ~Bracket() noexcept(false) { end_allow_threads(self_); }
    Bracket(const Bracket &) = delete;
    Bracket &operator=(const Bracket &) = delete;

private:
    LDAPObject *self_;
};

// Gives the calling thread the connection for one method call, and keeps the
// object alive for it. Another thread's call in progress is waited for with
// the interpreter lock released (a signal ends the wait with its exception).
// With require_valid the connection must be (and still be, after the wait)
// valid. Check ok() once. A call converts its arguments before it holds, so
// that no caller code runs while the connection is held.
class Hold {
public:
    explicit Hold(LDAPObject *self, bool require_valid = true);
    ~Hold();
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    bool ok() const { return held_; }
    // True when this call is nested in another call of the same thread
    // (a rebind function or a signal handler using its connection).
    bool nested() const { return self_->depth > 1; }

private:
    LDAPObject *self_;
    bool held_ = false;
};

// A waiter for the layer's waits: between slices it takes the interpreter
// lock back from the bracket and checks for signals.
ldaplib::Waiter signal_waiter(LDAPObject *self);

// --- Method handlers, by the file that holds them --------------------------

// operations.cpp
PyObject *l_abandon(LDAPObject *self, PyObject *args);
PyObject *l_add(LDAPObject *self, PyObject *args);
PyObject *l_add_s(LDAPObject *self, PyObject *args);
PyObject *l_bind(LDAPObject *self, PyObject *args);
PyObject *l_bind_s(LDAPObject *self, PyObject *args);
PyObject *l_simple_bind(LDAPObject *self, PyObject *args);
PyObject *l_simple_bind_s(LDAPObject *self, PyObject *args);
PyObject *l_compare(LDAPObject *self, PyObject *args);
PyObject *l_compare_s(LDAPObject *self, PyObject *args);
PyObject *l_delete(LDAPObject *self, PyObject *args);
PyObject *l_delete_s(LDAPObject *self, PyObject *args);
PyObject *l_modify(LDAPObject *self, PyObject *args);
PyObject *l_modify_s(LDAPObject *self, PyObject *args);
PyObject *l_modrdn(LDAPObject *self, PyObject *args);
PyObject *l_modrdn_s(LDAPObject *self, PyObject *args);
extern const char abandon_doc[], add_doc[], bind_doc[], compare_doc[], delete_doc[], modify_doc[],
    modrdn_doc[];

// search.cpp
PyObject *l_result(LDAPObject *self, PyObject *args);
PyObject *l_search(LDAPObject *self, PyObject *args);
PyObject *l_search_s(LDAPObject *self, PyObject *args);
extern const char result_doc[], search_doc[];

// polling.cpp
PyObject *l_fileno(LDAPObject *self, PyObject *args);
PyObject *l_poll(LDAPObject *self, PyObject *args);
PyObject *l_write_pending(LDAPObject *self, PyObject *args);
extern const char fileno_doc[], poll_doc[], write_pending_doc[];

// ufn.cpp and url.cpp
PyObject *l_ufn_search_s(LDAPObject *self, PyObject *args);
PyObject *l_ufn_setfilter(LDAPObject *self, PyObject *args);
PyObject *l_ufn_setprefix(LDAPObject *self, PyObject *args);
PyObject *l_url_search_s(LDAPObject *self, PyObject *args);
extern const char ufn_doc[], url_search_doc[];

// extended.cpp: the LDAPv3 forms with controls
PyObject *l_add_ext(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_add_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_modify_ext(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_modify_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_delete_ext(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_delete_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_rename(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_rename_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_compare_ext(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_compare_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_search_ext(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_search_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_extop(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_extop_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_passwd(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_passwd_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_cancel(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_cancel_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_result_ext(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_poll_ext(LDAPObject *self, PyObject *args);
PyObject *l_collect(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_poll_batch(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_simple_bind_ext(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_simple_bind_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
extern const char simple_bind_ext_doc[];
extern const char add_ext_doc[], modify_ext_doc[], delete_ext_doc[], rename_doc[],
    compare_ext_doc[], search_ext_doc[], extop_doc[], passwd_doc[], cancel_doc[], result_ext_doc[],
    poll_ext_doc[], collect_doc[], poll_batch_doc[];

// rebind.cpp
PyObject *l_set_rebind_proc(LDAPObject *self, PyObject *args);
PyObject *l_set_plain_referrals(LDAPObject *self, PyObject *args);
extern const char set_rebind_proc_doc[], set_plain_referrals_doc[];

// attributes.cpp: the attribute slots and the text form
PyObject *getattr_ldap_object(PyObject *self, PyObject *name);
int setattr_ldap_object(PyObject *self, PyObject *name, PyObject *value);
PyObject *repr_ldap_object(PyObject *self);

// tls.cpp: initialize(), the TLS settings, StartTLS, SASL EXTERNAL, WhoAmI
PyObject *initialize_connection(PyObject *module, PyObject *args);
PyObject *l_set_tls_option(LDAPObject *self, PyObject *args);
PyObject *l_get_tls_option(LDAPObject *self, PyObject *args);
PyObject *l_start_tls_s(LDAPObject *self, PyObject *args);
PyObject *l_sasl_external_bind_s(LDAPObject *self, PyObject *args);
PyObject *l_whoami_s(LDAPObject *self, PyObject *args);
extern const char initialize_doc[], set_tls_option_doc[], set_option_doc[], start_tls_s_doc[],
    sasl_external_bind_s_doc[], whoami_s_doc[];

// sasl.cpp: SASL binds; set_option/get_option (SASL options, else the TLS ones)
PyObject *l_sasl_interactive_bind_s(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_set_option(LDAPObject *self, PyObject *args);
PyObject *l_get_option(LDAPObject *self, PyObject *args);
extern const char sasl_interactive_bind_s_doc[];
// iterator.cpp: search_iter() and the iterator it answers
PyObject *l_search_iter(LDAPObject *self, PyObject *args, PyObject *kwargs);
PyObject *l_paged_search(LDAPObject *self, PyObject *args, PyObject *kwargs);
extern const char search_iter_doc[], paged_search_doc[];
// A new SearchIterator type for module (each import has its own). New
// reference, or null with an error set.
PyObject *new_search_iterator_type(PyObject *module);
