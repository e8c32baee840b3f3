// collect() and poll_batch(): what has arrived, many messages in one call,
// for clients that drive requests themselves (a thread that waits for one
// request, an event loop's reader for all of them). Entries are decoded, and
// their values classified as text, with the interpreter lock released; the
// objects are then made in one pass.
#include <climits>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../kit/kit.h"
#include "call.h"
#include "ldap_object.h"

namespace {

// A batch of at most this many messages is freed with the interpreter lock
// held: that costs less than a release and a re-acquire.
constexpr std::size_t kFreeHeld = 16;

// The text rule of names, from the connection's cache: shared, or null with
// an exception set.
std::shared_ptr<const TextRule> rule_of(LDAPObject *self, PyObject *names) {
    // The cache is made on first use and kept on the connection. A nothrow new turns failure into
    // a MemoryError here, since a C++ exception must not unwind into the interpreter's C code.
    if (!self->rules) {
        self->rules = new (std::nothrow) RuleCache;
        if (!self->rules) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    return self->rules->get(names);
}

// The pending exception, normalized, as a new reference (the error cleared).
PyObject *take_exception() {
    // Used where an error becomes a value in a result list. PyErr_Fetch clears the indicator and
    // hands over three references. The traceback is not yet part of the normalized exception, so
    // it is attached before its own reference is dropped. With nothing pending the answer is null,
    // which callers treat as failure.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

}  // namespace

const char collect_doc[] =
    "collect(msgid, timeout=-1, binary=None) -> (type, data, ctrls) or None\n"
    "\n"
    "\tWaits for the next message of request msgid, then takes what else\n"
    "\thas arrived for it without waiting (a bounded batch), in one call.\n"
    "\tFor a search, data is the list of its entries and references\n"
    "\t(None, [url, ...]) in this batch, in the order they came; type is\n"
    "\tNone until the batch holds the final result, then its type\n"
    "\t(RES_SEARCH_RESULT) with the final result's controls in ctrls, and\n"
    "\tthe request is over. For other requests, data is as result_ext()\n"
    "\tgives it: True or False for a compare, (responseName,\n"
    "\tresponseValue) for an extended operation, else []. None when\n"
    "\ttimeout (seconds; negative: no limit) ran out with nothing.\n"
    "\n"
    "\tbinary: None gives every value as bytes, as search_s does. Else an\n"
    "\titerable of attribute names (compared without regard to case or\n"
    "\toptions) whose values stay bytes; every other value comes as str,\n"
    "\texcept those of an attribute with the ;binary option and any value\n"
    "\tthat is not valid UTF-8, which stay bytes.\n"
    "\n"
    "\tA refused request raises the class of its result code with \"ctrls\"\n"
    "\t(and \"referrals\") in the exception's dict; a search's also with the\n"
    "\tentries of this batch under \"entries\", as does a failure of the\n"
    "\tconnection met after some of them.";

// Arguments and the text rule are settled before the Call holds the connection. One run() then
// waits, gathers and classifies without the lock, and only afterwards are Python objects made from
// the batch.
PyObject *l_collect(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"msgid", "timeout", "binary", nullptr};
    int msgid;
    double timeout = -1.0;
    PyObject *binary = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|dO:collect", const_cast<char **>(kwlist),
                                     &msgid, &timeout, &binary))
        return nullptr;
    // Zero and negative ids are refused because libldap gives them other meanings: 0 selects
    // unsolicited messages and -1 any request's.
    if (msgid <= 0) {
        PyErr_Format(PyExc_ValueError, "collect() needs a request's message id, not %d", msgid);
        return nullptr;
    }
    // The shared pointer keeps the rule alive for this whole call, also while the lock is released
    // and other threads may use the cache. The raw pointer text depends on it.
    std::shared_ptr<const TextRule> rule;
    if (binary != Py_None && !(rule = rule_of(self, binary))) return nullptr;
    const TextRule *text = rule.get();
    Call call(self);
    if (!call.ok()) return nullptr;
    ldaplib::Session *s = call.session();
    timeval tv;
    // limit may point into tv, so tv has to stay in this frame until the run below has ended.
    const timeval *limit = timeval_from_float(timeout, &tv);
    ldaplib::EntryBatch batch;
    ldaplib::Message *final = nullptr;
    int failed_after = 0;
    bool classified = true;
    // No Python object is touched inside, and no exception can be set without the lock. The
    // outcome therefore leaves through taken, failed_after and classified, and is turned into
    // exceptions below.
    int taken = call.run([&] {
        int n =
            ldaplib::gather_entries(s, msgid, limit, &batch, &final, &failed_after, call.waiter());
        if (n > 0 && text) classified = ldaplib::classify_text(&batch);
        return n;
    });
    // Here nothing was gathered that could be handed over, so the failure is raised alone. A count
    // of 0 means the timeout ran out.
    if (taken == ldaplib::INTERRUPTED || taken == -1) return call.failed(taken);
    if (taken == 0) Py_RETURN_NONE;
    if (!classified) return PyErr_NoMemory();
    EntryList entries(text);
    // The entries are appended first and the references then inserted into the finished list. When
    // append fails the list stays null and the one test below covers both steps.
    PyRef list(entries.append(batch) == 0 ? entries.release() : nullptr);
    if (!list || insert_references(list.get(), batch) < 0) return nullptr;
    // The batch holds messages and then the wait failed. This is tested after the list is built so
    // that the exception can carry those entries; an interruption raises the pending exception
    // without them.
    if (failed_after) {
        if (failed_after == ldaplib::INTERRUPTED) return call.failed(failed_after);
        return call.search_failed(list.get());
    }
    ldaplib::Response response;
    // The final message is read before batch.clear() below; after that, final is only tested for
    // null.
    int code = final ? ldaplib::read_response(s, final, &response) : ldaplib::SUCCESS;
    // The messages of a large batch are freed without the lock.
    if (batch.messages.size() > kFreeHeld) call.run([&] { batch.clear(); });
    // The None type tells the caller that the request is still running and to collect again.
    if (!final) return Py_BuildValue("(OO[])", Py_None, list.get());
    // A compare answers with a code other than SUCCESS: 6 for true, 5 for false. compare_answer
    // lets these two through, and they become True or False below instead of an exception.
    if (code != ldaplib::SUCCESS && !compare_answer(response, code)) {
        PyRef extra(response_extra(response));
        if (!extra) return nullptr;
        if (response.kind == ldaplib::Response::Kind::SEARCH)
            return call.search_failed(list.get(), extra.get());
        return raise_ldap_error(call.state(), s, extra.get());
    }
    PyRef name(v3_result_type_name(call.state(), response.type));
    PyRef ctrls(controls_to_list(response.controls));
    if (!name || !ctrls) return nullptr;
    // For a kind other than compare or extended, data is the list itself, so a finished delete,
    // which brings no entries, gives [].
    PyRef data;
    if (response.kind == ldaplib::Response::Kind::COMPARE)
        data.reset(PyBool_FromLong(code == ldaplib::COMPARE_TRUE));
    else if (response.kind == ldaplib::Response::Kind::EXTENDED)
        data.reset(extended_pair(response));
    else
        data = std::move(list);
    if (!data) return nullptr;
    return PyTuple_Pack(3, name.get(), data.get(), ctrls.get());
}

const char poll_batch_doc[] =
    "poll_batch(limit=256, text=None) -> [(msgid, type, data, ctrls), ...]\n"
    "\n"
    "\tpoll_ext() for up to limit messages in one call: every message that\n"
    "\thas arrived for any outstanding operation, without waiting, in the\n"
    "\torder they came ([] when none is in). Consecutive search entries of\n"
    "\tone request make one item, (msgid, RES_SEARCH_ENTRY, [entry, ...],\n"
    "\t[]); every other message is an item as poll_ext() gives it. An\n"
    "\toperation that the server refused is an item (None, None, exception,\n"
    "\tNone), its message id under \"msgid\" in the exception's dict, and the\n"
    "\titems after it follow; the connection's own failure (an exception\n"
    "\twithout \"msgid\") is the last item. A wait stopped by a signal (while a\n"
    "\treferral is followed) raises.\n"
    "\n"
    "\ttext: None, or a dict {msgid: binary names} of the requests whose\n"
    "\tvalues come as str, by the rule of collect()'s binary argument.\n"
    "\tLeaves a SearchIterator's messages to it, as poll() does.";

// Works in two passes: messages are polled into got without the lock, then each element becomes
// one item of the result. A failure during polling is kept aside so that what came before it is
// still delivered.
PyObject *l_poll_batch(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"limit", "text", nullptr};
    int limit = 256;
    PyObject *text = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|iO:poll_batch", const_cast<char **>(kwlist),
                                     &limit, &text))
        return nullptr;
    if (limit < 1) {
        PyErr_Format(PyExc_ValueError, "limit must be at least 1, not %d", limit);
        return nullptr;
    }
    std::map<int, std::shared_ptr<const TextRule>> rules;
    if (text != Py_None) {
        if (!PyDict_Check(text)) {
            PyErr_Format(PyExc_TypeError, "text must be a dict or None, not %.200s",
                         Py_TYPE(text)->tp_name);
            return nullptr;
        }
        // A copy of the items: converting a value may run code that changes the dict.
        PyRef items(PyDict_Items(text));
        if (!items) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
            PyObject *pair = PyList_GET_ITEM(items.get(), i);
            // -1 is both a possible key and the error mark, so the pending exception decides. A
            // real -1, or 2147483648 where long is wider than int, is skipped below without
            // looking at its names, before the cast could change it.
            long id = PyLong_AsLong(PyTuple_GET_ITEM(pair, 0));
            if (id == -1 && PyErr_Occurred()) return nullptr;
            if (id < 0 || id > INT_MAX) continue;  // no request has that id
            std::shared_ptr<const TextRule> rule = rule_of(self, PyTuple_GET_ITEM(pair, 1));
            if (!rule) return nullptr;
            try {
                rules[static_cast<int>(id)] = std::move(rule);
            } catch (const std::bad_alloc &) {
                return PyErr_NoMemory();
            }
        }
    }
    Call call(self);
    if (!call.ok()) return nullptr;
    ldaplib::Session *s = call.session();
    // Exactly one of msg and entries is set, and a non-null entries marks a run of search entries.
    struct Got {
        int msgid;
        int type;
        ldaplib::MessagePtr msg;                       // other than an entry
        std::unique_ptr<ldaplib::EntryBatch> entries;  // consecutive entries
    };
    // Declared after call, so on every return the messages left here are freed before the hold on
    // the connection ends.
    std::vector<Got> got;
    std::size_t messages = 0;
    // A failed_msgid of -1 stands for the connection's own failure, any other value for the
    // request that failed.
    int failure = 0, failed_msgid = -1;
    bool no_memory = false;
    call.run([&] {
        try {
            // The limit counts messages, not items: 256 entries in a row for one request use up
            // the default limit and yield one item.
            for (int n = 0; n < limit; n++) {
                int msgid = -1;
                ldaplib::MessagePtr msg;
                int type = ldaplib::poll(s, &msgid, &msg, call.waiter());
                if (type == 0) break;
                if (type == -1 || type == ldaplib::INTERRUPTED) {
                    failure = type;
                    failed_msgid = msgid;
                    break;
                }
                messages++;
                if (type != ldaplib::RES_SEARCH_ENTRY) {
                    got.push_back({msgid, type, std::move(msg), nullptr});
                    continue;
                }
                // Only the last element can be extended, which keeps arrival order. Entries for
                // requests 5, 5, 7, 5 give three items: two entries for 5, one for 7, one for 5.
                if (got.empty() || !got.back().entries || got.back().msgid != msgid)
                    got.push_back({msgid, type, nullptr, std::make_unique<ldaplib::EntryBatch>()});
                if (ldaplib::decode_entries(s, std::move(msg), got.back().entries.get()) !=
                    ldaplib::SUCCESS) {
                    failure = -1;  // the session's error: as poll_ext() raises it
                    failed_msgid = -1;
                    break;
                }
            }
            for (Got &g : got)
                if (g.entries && rules.count(g.msgid) && !ldaplib::classify_text(g.entries.get()))
                    no_memory = true;
        } catch (const std::bad_alloc &) {
            no_memory = true;
        }
    });
    // Tested before no_memory so that the exception of a signal handler is not replaced by a
    // MemoryError.
    if (failure == ldaplib::INTERRUPTED) return call.failed(failure);
    if (no_memory) return PyErr_NoMemory();
    // The failure that ended the polling, made first: reading the other
    // messages' results below sets the session's error state.
    PyRef failed;
    if (failure == -1) {
        if (failed_msgid == -1) {
            raise_ldap_error(call.state(), s);
        } else {
            PyRef extra(Py_BuildValue("{s:i}", "msgid", failed_msgid));
            if (!extra) return nullptr;
            raise_ldap_error(call.state(), s, extra.get());
        }
        // Taken off the indicator because the object building below must run with no exception
        // pending.
        failed.reset(take_exception());
        if (!failed) return nullptr;
    }
    PyRef out(PyList_New(0));
    if (!out) return nullptr;
    for (Got &g : got) {
        // A request without a rule gets null and its values stay bytes. The same map decided above
        // which batches were classified, so the two passes agree.
        auto found = rules.find(g.msgid);
        const TextRule *rule = found == rules.end() ? nullptr : found->second.get();
        PyRef item;
        if (g.entries) {
            EntryList entries(rule);
            PyRef list(entries.append(*g.entries) == 0 ? entries.release() : nullptr);
            // A null list leaves name null and then item null, so the single test of item catches
            // a failure at any of these steps.
            PyRef name(list ? v3_result_type_name(call.state(), g.type) : nullptr);
            if (name) item.reset(Py_BuildValue("(iOO[])", g.msgid, name.get(), list.get()));
            if (!item) return nullptr;
        } else {
            // The true argument asks for the message id in the exception's dict, by which the
            // caller can tell whose request failed.
            PyRef a(answer(call, std::move(g.msg), false, true, rule));
            if (a) {
                PyObject *t = a.get();  // (type, data, msgid, ctrls): the message id goes first
                item.reset(PyTuple_Pack(4, PyTuple_GET_ITEM(t, 2), PyTuple_GET_ITEM(t, 0),
                                        PyTuple_GET_ITEM(t, 1), PyTuple_GET_ITEM(t, 3)));
                if (!item) return nullptr;
            } else {
                // Whatever answer raised becomes an item in its place, so one refused request does
                // not hide the items after it.
                PyRef exc(take_exception());
                if (!exc) return nullptr;
                item.reset(PyTuple_Pack(4, Py_None, Py_None, exc.get(), Py_None));
                if (!item) return nullptr;
            }
        }
        if (PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    if (failed) {
        PyRef item(PyTuple_Pack(4, Py_None, Py_None, failed.get(), Py_None));
        if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    // The count is of messages, since 300 entries may sit in a single element of got. Clearing is
    // possible here because the result list is complete.
    if (messages > kFreeHeld) call.run([&] { got.clear(); });
    return out.release();
}
