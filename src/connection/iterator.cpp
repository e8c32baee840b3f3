// search_iter() and its iterator: a search whose entries Python takes one at
// a time. Each step that needs more of the response waits for the next
// message through a Call of its own, so the connection is free between
// steps; a search left before its end (a break, an exception, the iterator
// dropped or closed) is abandoned.
#include <chrono>
#include <utility>

#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../kit/kit.h"
#include "../kit/state.h"
#include "call.h"
#include "ldap_object.h"

namespace {

struct SearchIterator {
    PyObject_HEAD
    LDAPObject *conn;    // owned
    int msgid;           // the running search's; -1 once it is over
    long long deadline;  // steady clock, microseconds; 0 for no limit
    PyObject *ready;     // a list of entries received, not all handed out yet; or null
    Py_ssize_t next;     // the index in ready of the next to hand out
};

long long now_usec() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// A limit beyond this is no limit (and cannot overflow the clock).
constexpr long long kCenturySec = 100LL * 366 * 24 * 3600;

// The next entry of ready (new reference), or null with no error set when
// none is left.
PyObject *take_ready(SearchIterator *it) {
    if (!it->ready) return nullptr;
    if (it->next < PyList_GET_SIZE(it->ready)) {
        PyObject *entry = PyList_GET_ITEM(it->ready, it->next);
        Py_INCREF(entry);
        it->next++;
        return entry;
    }
    Py_CLEAR(it->ready);
    return nullptr;
}

// Abandons the search when it still runs. call holds the connection. An
// abandon that fails leaves nothing behind (the connection is then gone, and
// the search with it), so it is not reported; a pending exception stays.
void end_search(Call &call, SearchIterator *it) {
    int msgid = std::exchange(it->msgid, -1);
    if (msgid == -1 || !it->conn->valid) return;
    call.run([&] { return ldaplib::abandon(call.session(), msgid); });
}

// Waits for the search's next messages until one holds entries or the final
// result, and puts the entries in ready; after the final result the search
// is over. true, or false with the exception set: the search is then over
// too (abandoned when it still ran), unless the wait for another thread's
// call on the connection was stopped by a signal.
bool receive(SearchIterator *it) {
    Call call(it->conn);
    if (!call.ok()) {
        if (!it->conn->valid) it->msgid = -1;  // unbound: libldap dropped the search
        return false;
    }
    ldaplib::Session *s = call.session();
    // Another thread's step may have ended the search while this one waited.
    while (it->msgid != -1 && !it->ready) {
        timeval left{0, 0};
        const timeval *limit = nullptr;
        if (it->deadline) {
            long long usec = it->deadline - now_usec();
            if (usec < 0) usec = 0;
            left.tv_sec = static_cast<time_t>(usec / 1000000);
            left.tv_usec = static_cast<suseconds_t>(usec % 1000000);
            limit = &left;
        }
        const int msgid = it->msgid;
        ldaplib::MessagePtr msg;
        int type =
            call.run([&] { return ldaplib::result(s, msgid, 0, limit, &msg, call.waiter()); });
        if (type == ldaplib::INTERRUPTED || type == -1) {
            it->msgid = -1;  // abandoned by the wait, or the connection failed
            call.failed(type);
            return false;
        }
        if (type == 0) {
            end_search(call, it);
            ldaplib::set_error(s, ldaplib::TIMEOUT);
            raise_ldap_error(s);
            return false;
        }
        ldaplib::Response response;
        int code = ldaplib::read_response(s, msg.get(), &response);
        if (response.kind != ldaplib::Response::Kind::NONE) it->msgid = -1;  // the final result
        if (code != ldaplib::SUCCESS) {
            raise_ldap_error(s);
            end_search(call, it);
            return false;
        }
        PyRef entries;
        if (!call.converted(entries_to_list(s, std::move(msg), &entries))) {
            end_search(call, it);
            return false;
        }
        // A message without entries (a search reference not followed) is
        // passed over.
        if (PyList_GET_SIZE(entries.get()) > 0) {
            it->ready = entries.release();
            it->next = 0;
        }
    }
    return true;
}

PyObject *iterator_next(PyObject *obj) {
    auto *it = reinterpret_cast<SearchIterator *>(obj);
    for (;;) {
        if (PyObject *entry = take_ready(it)) return entry;
        if (it->msgid == -1) return nullptr;  // the end: StopIteration
        if (!receive(it)) return nullptr;
    }
}

// Abandons the search unless it is over; None, or null with an exception set
// (a signal while another thread's call on the connection was waited for).
PyObject *close_search(SearchIterator *it) {
    Py_CLEAR(it->ready);
    if (it->msgid == -1) Py_RETURN_NONE;
    Call call(it->conn, false);
    if (!call.ok()) return nullptr;
    Py_CLEAR(it->ready);  // what another thread's step received meanwhile
    end_search(call, it);
    Py_RETURN_NONE;
}

const char close_doc[] =
    "close() -> None\n"
    "\n"
    "\tAbandons the search unless it is over; the iterator then ends.";

PyObject *iterator_close(PyObject *obj, PyObject *) {
    return close_search(reinterpret_cast<SearchIterator *>(obj));
}

void iterator_dealloc(PyObject *obj) {
    auto *it = reinterpret_cast<SearchIterator *>(obj);
    if (it->conn && it->msgid != -1) {
        // An exception on its way (the one that ended the loop) stays as it is.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyRef closed(close_search(it));
        if (!closed) PyErr_WriteUnraisable(obj);
        PyErr_Restore(type, value, traceback);
    }
    Py_CLEAR(it->ready);
    Py_CLEAR(it->conn);
    PyTypeObject *cls = Py_TYPE(obj);
    PyObject_Free(obj);
    Py_DECREF(cls);  // an instance holds its heap type
}

PyMethodDef iterator_methods[] = {
    {"close", guarded<iterator_close>, METH_NOARGS, close_doc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr TextSignature kIteratorSignatures[] = {
    {"close", "($self, /)"},
    {nullptr, nullptr},
};

}  // namespace

PyObject *new_search_iterator_type(PyObject *module) {
    if (add_text_signatures(iterator_methods, kIteratorSignatures) < 0) return nullptr;
    unsigned int flags = Py_TPFLAGS_DEFAULT;
#if PY_VERSION_HEX >= 0x030A0000
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
#endif
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(guarded<iterator_dealloc>)},
        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void *>(guarded<iterator_next>)},
        {Py_tp_methods, iterator_methods},
        {0, nullptr},
    };
    PyType_Spec layout = {"_ldap.SearchIterator", static_cast<int>(sizeof(SearchIterator)), 0,
                          flags, slots};
    PyObject *type = PyType_FromModuleAndSpec(module, &layout, nullptr);
#if PY_VERSION_HEX < 0x030A0000
    if (type) reinterpret_cast<PyTypeObject *>(type)->tp_new = nullptr;
#endif
    return type;
}

const char search_iter_doc[] =
    "search_iter(base, scope, filter, attrlist=None, attrsonly=0, serverctrls=None,\n"
    "\ttimeout=-1) -> SearchIterator\n"
    "\n"
    "\tStarts the search that search_s would make and returns an iterator\n"
    "\tover its (dn, attrs) entries, taken from the server one at a time\n"
    "\tas the loop asks for them, so that the whole response is never held\n"
    "\tat once. Other calls on the connection may run between two entries.\n"
    "\tserverctrls are sent with the search, as for search_ext. timeout\n"
    "\tlimits the time the whole search may take, from this call on (a\n"
    "\tnegative one: no limit); when it runs out the search is abandoned\n"
    "\tand TIMEOUT is raised. A failed search raises the exception of its\n"
    "\tresult code after the entries that came before it.\n"
    "\n"
    "\tA search that is left before its end is abandoned: when the\n"
    "\titerator is dropped (a loop left by break or by an exception), by\n"
    "\tits close() method, or when a step raises.";

PyObject *l_search_iter(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"base",      "scope",       "filter",  "attrlist",
                                   "attrsonly", "serverctrls", "timeout", nullptr};
    TextArg base, filter;
    int scope, attrsonly = 0;
    PyObject *attrlist = Py_None, *sctrls = Py_None;
    double timeout = -1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&iO&|OiOd:search_iter",
                                     const_cast<char **>(kwlist), text_arg, &base, &scope, text_arg,
                                     &filter, &attrlist, &attrsonly, &sctrls, &timeout))
        return nullptr;
    // Made before the search is sent, so that nothing can fail once it runs.
    auto *type = reinterpret_cast<PyTypeObject *>(current_state()->search_iterator_type);
    SearchIterator *made = PyObject_New(SearchIterator, type);
    if (!made) return nullptr;
    made->conn = nullptr;
    made->msgid = -1;
    made->deadline = 0;
    made->ready = nullptr;
    made->next = 0;
    PyRef iterator(reinterpret_cast<PyObject *>(made));
    Py_INCREF(self);
    made->conn = self;

    Call call(self);
    if (!call.ok()) return nullptr;
    ldaplib::RequestControls ctrls;
    AttrArray attrs;
    if (!controls_from_sequence(sctrls, &ctrls.server) || !attrs_from_sequence(attrlist, &attrs))
        return nullptr;
    timeval tv;
    if (const timeval *limit = timeval_from_float(timeout, &tv)) {
        if (limit->tv_sec <= kCenturySec)
            made->deadline =
                now_usec() + static_cast<long long>(limit->tv_sec) * 1000000 + limit->tv_usec;
    }
    int msgid = call.run([&] {
        return ldaplib::search(call.session(), base.c_str, scope, filter.c_str, attrs.get(),
                               attrsonly, &ctrls);
    });
    if (msgid == -1) return call.message_id(msgid);
    made->msgid = msgid;
    return iterator.release();
}
