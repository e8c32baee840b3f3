// One method call on a connection: the hold, the signal waiter, the
// thread-release bracket around each library call, and the mapping of a
// library call's answer to the method's answer. A handler parses and
// converts its arguments first (caller code that this runs, a __getitem__ or
// an __index__, finds the connection free), then makes a Call, runs the
// library call through run() and builds its result:
//
//     Call call(self);
//     if (!call.ok()) return nullptr;
//     int rc = call.run([&] { return ldaplib::delete_s(call.session(), dn, call.waiter()); });
//     return call.none(rc);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../convert/convert.h"
#include "../ldaplib/ldaplib.h"
#include "ldap_object.h"

class Call {
public:
    // Holds self for the call (see Hold); check ok() once.
    explicit Call(LDAPObject *self, bool require_valid = true)
        : self_(self), hold_(self, require_valid), waiter_(signal_waiter(self)) {}
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    bool ok() const { return hold_.ok(); }
    bool nested() const { return hold_.nested(); }
    ldaplib::Session *session() const { return self_->ldap; }
    // The state of the connection's import, whose classes its errors raise.
    ModuleState *state() const { return state_of(self_); }
    // Between slices of a wait, takes the lock back and checks for signals.
    const ldaplib::Waiter *waiter() const { return &waiter_; }

    // Runs f(), one library call, with the interpreter lock released, and
    // answers what it answers.
    template <typename F>
    auto run(F &&f) {
        Bracket unlocked(self_);
        return f();
    }

    // The answer of a synchronous form: None for SUCCESS, else failed(rc).
    PyObject *none(int rc) const;
    // The answer of an asynchronous form: the message id, or for -1 the
    // session's error raised.
    PyObject *message_id(int msgid) const;
    // A call that did not succeed: null with the pending exception when the
    // wait was interrupted by one (the signal handler's), else the session's
    // error raised. Always null.
    PyObject *failed(int rc) const;
    // Whether a conversion of a received chain (convert.h) succeeded; for
    // SESSION_FAILED raises the session's error.
    bool converted(int rc) const;
    // A search whose final result reported a failure (the session's error
    // state holds it): that failure raised, with extra's items (extra may be
    // null) and the list entries (borrowed: what arrived before the
    // failure) under "entries" added to its dict. Always null.
    PyObject *search_failed(PyObject *entries, PyObject *extra = nullptr) const;
    // The same with the entries of chain, the response as received, as a
    // list of (dn, attrs); its search references are left out.
    PyObject *search_failed(ldaplib::MessagePtr chain) const;

private:
    LDAPObject *self_;
    Hold hold_;
    ldaplib::Waiter waiter_;
};

// --- responses (extended.cpp) ----------------------------------------------

// Whether r is a compare's answer (COMPARE_TRUE or COMPARE_FALSE), not a failure.
bool compare_answer(const ldaplib::Response &r, int code);
// The exception's extra items for a failed response: its controls under
// "ctrls", its referral URLs under "referrals" when it has any. New
// reference, or null with an exception set.
PyObject *response_extra(const ldaplib::Response &r);
// The data of a response by its type: True or False for a compare,
// (name, value) for an extended response, else the entries of chain then its
// references as (None, [url, ...]) items. New reference, or null.
PyObject *response_data(const Call &call, ldaplib::MessagePtr chain, const ldaplib::Response &r,
                        const TextRule *rule);
// The entries of chain (values as rule says, bytes without one), then its
// search references as (None, [url, ...]). New reference, or null.
PyObject *search_data(const Call &call, ldaplib::MessagePtr chain, const TextRule *rule);
// (type, data, msgid, controls) for a received chain, or the response's
// failure raised with its controls (and referrals) in the exception's dict,
// and its message id under "msgid" when tag_msgid. Null on failure.
PyObject *answer(const Call &call, ldaplib::MessagePtr chain, bool passwd = false,
                 bool tag_msgid = false, const TextRule *rule = nullptr);
