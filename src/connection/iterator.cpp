// search_iter() and its iterator: a search whose entries Python takes one at
// a time. Each step that needs more of the response waits for the next
// message, and takes what else has arrived with it, through a Call of its
// own, so the connection is free between steps; a search left before its
// end (a break, an exception, the iterator dropped or closed) is abandoned.
// The search's messages are the iterator's own: poll() leaves them to it.
#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../kit/kit.h"
#include "../kit/state.h"
#include "call.h"
#include "ldap_object.h"

namespace {

// What a paged search sends again for each page: the search, the caller's
// server controls, and the paged results control last.
struct Paging {
    std::string base, filter;
    int scope = 0;
    bool all_attrs = true;
    std::vector<std::string> attrs;
    int attrsonly = 0;
    int page_size = 0;
    ldaplib::RequestControls controls;
    // The cookie the page in progress was asked with, and how many items
    // (entries and references) it gave so far.
    std::string cookie;
    std::size_t page_items = 0;
};

struct SearchIterator {
    PyObject_HEAD
    Paging *paging;              // owned; null for a search of one request
    LDAPObject *conn;            // owned
    int msgid;                   // the running search's; -1 once it is over
    ldaplib::Deadline deadline;  // of the whole search
    PyObject *ready;             // a list of entries received, not all handed out yet; or null
    Py_ssize_t next;             // the index in ready of the next to hand out
    // The messages of the last step (owned; null before the first), freed
    // by the next step without the interpreter lock.
    ldaplib::EntryBatch *batch;
    // The exception that ends the search, raised once ready is handed out
    // (owned; all null when none).
    PyObject *failure_type, *failure_value, *failure_traceback;
    // The thread whose step runs (holding the connection), or 0: a signal
    // handler of that thread may call into the iterator from inside the
    // step's wait.
    unsigned long stepping;
    // Set by close() while a step runs, from inside its wait or from another
    // thread: the step's wait stops, and the search ends there.
    std::atomic<bool> closing;
};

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

// Sets the paged results control of paging's request to ask for the page
// after cookie: false with the session's error state set when it cannot be
// encoded.
bool ask_page(ldaplib::Session *s, Paging *paging, const std::string &cookie) {
    std::string value;
    int rc = ldaplib::encode_paged(paging->page_size, cookie, &value);
    if (rc != ldaplib::SUCCESS) {
        ldaplib::set_error(s, rc);
        return false;
    }
    ldaplib::Control &paged = paging->controls.server.back();
    paged.value = std::move(value);
    return true;
}

// Sends paging's search for the page after cookie: the message id, or -1
// with the session's error state set. The interpreter lock is not needed.
// A reference that cannot be followed stays in the response, as for
// search_ext.
int send_page(ldaplib::Session *s, Paging *paging, const std::string &cookie) {
    if (!ask_page(s, paging, cookie)) return -1;
    std::vector<char *> attrs;
    for (std::string &a : paging->attrs) attrs.push_back(&a[0]);
    attrs.push_back(nullptr);
    int msgid = ldaplib::search(s, paging->base.c_str(), paging->scope, paging->filter.c_str(),
                                paging->all_attrs ? nullptr : attrs.data(), paging->attrsonly,
                                &paging->controls, -1, /*keep_going=*/true);
    ldaplib::claim(s, msgid);
    return msgid;
}

// The cookie of the next page from a page's final result ("" after the
// last page, or when the server paged nothing): false with the session's
// error state set when the server's control cannot be read.
bool next_cookie(ldaplib::Session *s, const ldaplib::Response &response, std::string *cookie) {
    cookie->clear();
    for (const ldaplib::Control &c : response.controls) {
        if (c.oid != ldaplib::kPagedResultsOid || !c.has_value) continue;
        int estimate = 0;
        int rc = ldaplib::decode_paged(c.value, &estimate, cookie);
        if (rc != ldaplib::SUCCESS) {
            ldaplib::set_error(s, rc);
            return false;
        }
    }
    return true;
}

// After a page's final result: the cookie of the next page, and the page
// asked for. true, or false with the exception set.
bool next_page(Call &call, SearchIterator *it, const ldaplib::Response &response) {
    ldaplib::Session *s = call.session();
    std::string cookie;
    if (!next_cookie(s, response, &cookie)) {
        raise_ldap_error(call.state(), s);
        return false;
    }
    if (cookie.empty()) return true;
    Paging *paging = it->paging;
    if (paging->page_items == 0 && cookie == paging->cookie) {
        // Asked for again, the same page would come again: no end.
        raise_ldap_code(call.state(), ldaplib::PROTOCOL_ERROR, nullptr,
                        "paged search: an empty page came with the cookie it was asked with");
        return false;
    }
    paging->cookie = cookie;
    paging->page_items = 0;
    int next = call.run([&] { return send_page(s, paging, cookie); });
    if (next == -1) {
        raise_ldap_error(call.state(), s);
        return false;
    }
    it->msgid = next;
    return true;
}

// The step's waiter: the connection's check for signals, then whether
// close() was called meanwhile (from a signal handler, or another thread).
struct StepWaiter {
    ldaplib::Waiter signals;
    SearchIterator *it;
};

int check_step(void *ctx) {
    auto *step = static_cast<StepWaiter *>(ctx);
    if (step->signals.check(step->signals.ctx)) return 1;
    return step->it->closing.load() ? 1 : 0;
}

// Marks the calling thread's step for its life.
class Stepping {
public:
    explicit Stepping(SearchIterator *it) : it_(it) { it->stepping = PyThread_get_thread_ident(); }
    ~Stepping() { it_->stepping = 0; }
    Stepping(const Stepping &) = delete;
    Stepping &operator=(const Stepping &) = delete;

private:
    SearchIterator *it_;
};

// Waits for the search's next messages until they hold entries, references
// or the final result, and puts those in ready; after the final result the
// search is over. true, or false with the exception set: the search is then
// over too (abandoned when it still ran), unless the wait for another
// thread's call on the connection was stopped by a signal. A failure met
// after entries is kept in the iterator, to be raised once they are handed
// out. A close() made while the step runs ends the search: true, nothing
// ready.
bool receive(SearchIterator *it) {
    Call call(it->conn);
    if (!call.ok()) {
        if (!it->conn->valid) it->msgid = -1;  // unbound: libldap dropped the search
        return false;
    }
    Stepping stepping(it);
    ldaplib::Session *s = call.session();
    if (!it->batch) {
        it->batch = new (std::nothrow) ldaplib::EntryBatch;
        if (!it->batch) {
            PyErr_NoMemory();
            return false;
        }
    }
    ldaplib::EntryBatch *batch = it->batch;
    StepWaiter step{*call.waiter(), it};
    const ldaplib::Waiter waiter{check_step, &step};
    // Another thread's step may have ended the search while this one waited.
    while (it->msgid != -1 && !it->ready) {
        if (it->closing) {
            end_search(call, it);
            return true;
        }
        timeval left;
        const timeval *limit = it->deadline.left(&left);
        const int msgid = it->msgid;
        ldaplib::Message *final = nullptr;
        int failed_after = 0;
        int taken = call.run([&] {
            return ldaplib::gather_entries(s, msgid, limit, batch, &final, &failed_after, &waiter);
        });
        if (taken == ldaplib::INTERRUPTED || taken == -1) {
            it->msgid = -1;  // abandoned by the wait, or the connection failed
            if (taken == ldaplib::INTERRUPTED && it->closing && !PyErr_Occurred()) return true;
            call.failed(taken);
            return false;
        }
        if (taken == 0) {
            end_search(call, it);
            ldaplib::set_error(s, ldaplib::TIMEOUT);
            raise_ldap_error(call.state(), s);
            return false;
        }
        if (it->closing) {  // close() from a rebind function, or after the wait's last check
            end_search(call, it);
            return true;
        }
        const std::size_t items = batch->entries.size() + batch->references.size();
        if (it->paging) it->paging->page_items += items;
        bool ok = true;
        if (failed_after) {
            it->msgid = -1;
            if (failed_after == ldaplib::INTERRUPTED && it->closing && !PyErr_Occurred())
                return true;
            call.failed(failed_after);
            ok = false;
        } else if (final) {
            it->msgid = -1;
            ldaplib::Response response;
            if (ldaplib::read_response(s, final, &response) != ldaplib::SUCCESS) {
                raise_ldap_error(call.state(), s);
                ok = false;
            } else if (it->paging && response.kind == ldaplib::Response::Kind::SEARCH) {
                // A page's end: the next page is asked for while this one's
                // entries are handed out.
                ok = next_page(call, it, response);
            }
        }
        if (items == 0) {
            if (!ok) return false;
            // A server that answers every page at once never leaves a wait
            // empty, where signals are looked at: they are looked at here.
            if (PyErr_CheckSignals() < 0) {
                end_search(call, it);
                return false;
            }
            continue;
        }
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        if (!ok) PyErr_Fetch(&type, &value, &traceback);
        EntryList entries;
        PyObject *list = entries.append(*batch) == 0 ? entries.release() : nullptr;
        if (list && insert_references(list, *batch) < 0) Py_CLEAR(list);
        if (!list) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            end_search(call, it);
            return false;
        }
        it->ready = list;
        it->next = 0;
        it->failure_type = type;
        it->failure_value = value;
        it->failure_traceback = traceback;
    }
    return true;
}

// True, with ValueError set, for a call made inside the iterator's own step
// (from a signal handler that interrupted its wait): the step cannot give
// the entries it waits for to another, as a generator cannot run twice.
bool already_executing(SearchIterator *it) {
    if (it->stepping != PyThread_get_thread_ident()) return false;
    PyErr_SetString(PyExc_ValueError, "SearchIterator already executing");
    return true;
}

PyObject *iterator_next(PyObject *obj) {
    auto *it = reinterpret_cast<SearchIterator *>(obj);
    if (already_executing(it)) return nullptr;
    for (;;) {
        if (PyObject *entry = take_ready(it)) return entry;
        if (it->failure_type) {
            PyErr_Restore(std::exchange(it->failure_type, nullptr),
                          std::exchange(it->failure_value, nullptr),
                          std::exchange(it->failure_traceback, nullptr));
            return nullptr;
        }
        if (it->msgid == -1) return nullptr;  // the end: StopIteration
        if (!receive(it)) return nullptr;
    }
}

void drop_failure(SearchIterator *it) {
    Py_CLEAR(it->failure_type);
    Py_CLEAR(it->failure_value);
    Py_CLEAR(it->failure_traceback);
}

// Abandons the search unless it is over; None, or null with an exception set
// (a signal while another thread's call on the connection was waited for).
// Inside the iterator's own step (a signal handler's call) it only marks the
// search to end: the step abandons it once the handler is done, and ends.
PyObject *close_search(SearchIterator *it) {
    const unsigned long stepping = it->stepping;
    if (stepping) it->closing = true;  // that step's wait stops
    if (stepping == PyThread_get_thread_ident()) Py_RETURN_NONE;
    Py_CLEAR(it->ready);
    drop_failure(it);
    if (it->msgid == -1) Py_RETURN_NONE;
    Call call(it->conn, false);
    if (!call.ok()) return nullptr;
    Py_CLEAR(it->ready);  // what another thread's step received meanwhile
    drop_failure(it);
    end_search(call, it);
    Py_RETURN_NONE;
}

const char close_doc[] =
    "close() -> None\n"
    "\n"
    "\tAbandons the search unless it is over; the iterator then ends. Called\n"
    "\twhile a step waits (from a signal handler, or another thread), it ends\n"
    "\tthat step's wait: the step ends the iteration (StopIteration).";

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
    drop_failure(it);
    delete it->batch;  // messages of the connection's session, freed before it
    Py_CLEAR(it->conn);
    delete it->paging;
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
    "\tSearch references come as (None, [url, ...]) items, where they\n"
    "\tarrived among the entries, as search_ext_s gives them: with referral\n"
    "\tchasing off every reference, with it on a reference whose server\n"
    "\tcould not be searched (down, or refusing the bind or the search).\n"
    "\tThe search's messages are the iterator's own: poll() and\n"
    "\tresult(RES_ANY) leave them to it.\n"
    "\n"
    "\tA search that is left before its end is abandoned: when the\n"
    "\titerator is dropped (a loop left by break or by an exception), by\n"
    "\tits close() method, or when a step raises. A signal handler that\n"
    "\truns inside a step's wait may call close(), which ends the\n"
    "\titeration there; a step of the same iterator from there raises\n"
    "\tValueError, as a running generator does.";

namespace {

// The iterator of a search sent now: each page of a paged one (page_size
// above 0) asked for when the one before has ended.
PyObject *start_search(LDAPObject *self, const TextArg &base, int scope, const TextArg &filter,
                       PyObject *attrlist, int attrsonly, PyObject *sctrls, double timeout,
                       int page_size) {
    // Made before the search is sent, so that nothing can fail once it runs.
    auto *type = reinterpret_cast<PyTypeObject *>(state_of(self)->search_iterator_type);
    SearchIterator *made = PyObject_New(SearchIterator, type);
    if (!made) return nullptr;
    made->paging = nullptr;
    made->conn = nullptr;
    made->msgid = -1;
    made->deadline = ldaplib::Deadline{};
    made->ready = nullptr;
    made->next = 0;
    made->batch = nullptr;
    made->failure_type = made->failure_value = made->failure_traceback = nullptr;
    made->stepping = 0;
    new (&made->closing) std::atomic<bool>(false);
    PyRef iterator(reinterpret_cast<PyObject *>(made));
    Py_INCREF(self);
    made->conn = self;

    ldaplib::RequestControls ctrls;
    AttrArray attrs;
    if (!controls_from_sequence(sctrls, &ctrls.server) || !attrs_from_sequence(attrlist, &attrs))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    timeval tv;
    made->deadline = ldaplib::Deadline::after(timeval_from_float(timeout, &tv));
    int msgid;
    if (page_size > 0) {
        auto *paging = new Paging;
        made->paging = paging;
        paging->base.assign(base.c_str, static_cast<size_t>(base.size));
        paging->filter.assign(filter.c_str, static_cast<size_t>(filter.size));
        paging->scope = scope;
        paging->all_attrs = attrs.get() == nullptr;
        for (char **a = attrs.get(); a && *a; a++) paging->attrs.emplace_back(*a);
        paging->attrsonly = attrsonly;
        paging->page_size = page_size;
        paging->controls.server = std::move(ctrls.server);
        ldaplib::Control paged;
        paged.oid = ldaplib::kPagedResultsOid;
        paged.critical = true;
        paged.has_value = true;
        paging->controls.server.push_back(std::move(paged));
        msgid = call.run([&] { return send_page(call.session(), paging, std::string()); });
    } else {
        msgid = call.run([&] {
            int sent = ldaplib::search(call.session(), base.c_str, scope, filter.c_str, attrs.get(),
                                       attrsonly, &ctrls, -1, /*keep_going=*/true);
            ldaplib::claim(call.session(), sent);
            return sent;
        });
    }
    if (msgid == -1) return call.message_id(msgid);
    made->msgid = msgid;
    return iterator.release();
}

}  // namespace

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
    return start_search(self, base, scope, filter, attrlist, attrsonly, sctrls, timeout, 0);
}

const char paged_search_doc[] =
    "paged_search(base, scope, filter, attrlist=None, attrsonly=0, page_size=1000,\n"
    "\tserverctrls=None, timeout=-1) -> SearchIterator\n"
    "\n"
    "\tsearch_iter() for a search of any size: the search is asked for page\n"
    "\tby page with the simple paged results control (RFC 2696), page_size\n"
    "\tentries at a time, each page when the one before has been handed\n"
    "\tout, so that a server's size limit per request (Active Directory's\n"
    "\t1000, 389's 2000) does not cut the search short and memory stays\n"
    "\tflat. The iterator gives every entry of every page; timeout limits\n"
    "\tthe whole search, all pages together; leaving the loop early, or\n"
    "\tCtrl-C, abandons the page in progress. A server without paged\n"
    "\tresults refuses the search (UNAVAILABLE_CRITICAL_EXTENSION). Search\n"
    "\treferences come as (None, [url, ...]) items, as for search_iter. An\n"
    "\tempty page whose cookie is the one it was asked with would be asked\n"
    "\tfor again without end: the search raises PROTOCOL_ERROR instead.";

PyObject *l_paged_search(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"base",      "scope",       "filter",  "attrlist", "attrsonly",
                                   "page_size", "serverctrls", "timeout", nullptr};
    TextArg base, filter;
    int scope, attrsonly = 0, page_size = 1000;
    PyObject *attrlist = Py_None, *sctrls = Py_None;
    double timeout = -1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&iO&|OiiOd:paged_search",
                                     const_cast<char **>(kwlist), text_arg, &base, &scope, text_arg,
                                     &filter, &attrlist, &attrsonly, &page_size, &sctrls, &timeout))
        return nullptr;
    if (page_size <= 0) {
        PyErr_SetString(PyExc_ValueError, "page_size must be above 0");
        return nullptr;
    }
    return start_search(self, base, scope, filter, attrlist, attrsonly, sctrls, timeout, page_size);
}
