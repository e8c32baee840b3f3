// fileno(), poll() and write_pending(): the connection's socket, the messages
// that have arrived on it, and whether a request waits to be written, for an
// event loop that reads and writes as the socket allows.
#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../kit/kit.h"
#include "call.h"
#include "ldap_object.h"

const char fileno_doc[] =
    "fileno() -> int\n"
    "\n"
    "\tReturns the file descriptor of the connection's socket, so that an\n"
    "\tevent loop (selectors, asyncio's add_reader) can watch it for\n"
    "\tanswers from the server. Once it is readable, result(msgid, all, 0)\n"
    "\ttakes what has arrived without waiting; it returns (None, None)\n"
    "\twhile a message is incomplete, and never waits for the rest of it.\n"
    "\tThe socket stays the connection's: do not read, write or close it.\n"
    "\tAn unbound connection raises LDAPError. A connection the server\n"
    "\tdropped keeps its descriptor readable, and result() raises\n"
    "\tSERVER_DOWN.";

PyObject *l_fileno(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":fileno")) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // Called directly instead of through call.run, which the operations that may block use.
    int fd = ldaplib::socket_fd(call.session());  // an option read: never waits
    // Only -1 means failure; 0 is a valid descriptor and is returned like any other number.
    if (fd == -1) return call.failed(fd);
    return PyLong_FromLong(fd);
}

namespace {

// The request's failure raised as the session's error, with the request's
// message id in its dict under "msgid". Always null.
PyObject *request_failed(const Call &call, int msgid) {
    // For message id 7 this builds {"msgid": 7}. If the dict cannot be made, Python's own error
    // stands in place of the LDAP one.
    PyRef extra(Py_BuildValue("{s:i}", "msgid", msgid));
    if (!extra) return nullptr;
    // No result code is passed, so the error raised is the one the session holds at this point.
    // Call this straight after the failing step, before another library call can change it.
    return raise_ldap_error(call.state(), call.session(), extra.get());
}

}  // namespace

const char poll_doc[] =
    "poll() -> (msgid, result_type, result_data)\n"
    "\n"
    "\tTakes one message that has arrived for any outstanding operation,\n"
    "\twithout waiting: the message id of the operation it answers, its\n"
    "\ttype and its data as result() gives them (a search entry comes as\n"
    "\tRES_SEARCH_ENTRY with a list of one entry; the final result as\n"
    "\tRES_SEARCH_RESULT, RES_MODIFY etc.; an extended operation's as\n"
    "\tRES_EXTENDED with [(responseName, responseValue)], a search\n"
    "\treference as RES_SEARCH_REFERENCE with []). (None, None, None) when no\n"
    "\tcomplete message is in. Call it until then each time fileno()\n"
    "\tturns readable: messages already read from the socket do not make\n"
    "\tit readable again.\n"
    "\n"
    "\tAn operation that the server refused raises the exception of its\n"
    "\tresult code (a compare raises COMPARE_TRUE or COMPARE_FALSE), with\n"
    "\tits message id in the exception's dict under \"msgid\". An exception\n"
    "\twithout \"msgid\" is the connection's own failure (SERVER_DOWN when\n"
    "\tthe server went away): no outstanding operation will be answered.\n"
    "\tReferrals are followed as result() follows them, which waits for the\n"
    "\tother server.\n"
    "\n"
    "\tThe messages of a search that a SearchIterator takes are left to\n"
    "\tit: poll() keeps those it comes across for the iterator's next\n"
    "\tstep, and gives the next message of another operation.";

PyObject *l_poll(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":poll")) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // Stays -1 unless the layer names a request, which is how a failure of the connection is told
    // from a failure of one operation further down.
    int msgid = -1;
    ldaplib::MessagePtr msg;
    // Polling itself does not wait, but following a referral can, so the call goes through run and
    // carries a waiter.
    int type = call.run([&] { return ldaplib::poll(call.session(), &msgid, &msg, call.waiter()); });
    // Checked before the other values, because an interrupted wait belongs to no request and must
    // not be reported with a "msgid".
    if (type == ldaplib::INTERRUPTED) return call.failed(type);
    // With msgid still -1 the connection failed and the exception has no "msgid"; with, say, 4
    // only that operation failed and the others can still be answered.
    if (type == -1) return msgid == -1 ? call.failed(type) : request_failed(call, msgid);
    if (type == 0) return PyTuple_Pack(3, Py_None, Py_None, Py_None);
    // The message arrived intact but carries a result code other than success. A compare always
    // ends here, since its true and false outcomes are codes of their own.
    if (ldaplib::result_code(call.session(), msg.get()) != ldaplib::SUCCESS)
        return request_failed(call, msgid);
    // PyRef releases the id on each early return below. PyTuple_Pack takes references of its own,
    // so the tuple at the end stays valid after these locals are gone.
    PyRef id(PyLong_FromLong(msgid));
    if (!id) return nullptr;
    PyRef name(v3_result_type_name(call.state(), type));
    if (!name) return nullptr;
    PyRef data;
    ldaplib::Response r;
    if (ldaplib::read_response(call.session(), msg.get(), &r) != ldaplib::SUCCESS)
        return request_failed(call, msgid);
    // An extended response is read from r and becomes a list of one pair. Other kinds hand msg
    // over to entries_to_list, after which this function must not use msg again.
    if (r.kind == ldaplib::Response::Kind::EXTENDED) {
        PyRef pair(extended_pair(r));
        // "[O]" adds a reference for the list, so pair still drops its own. When pair is null,
        // data stays null and the check after the branches returns with the error set.
        if (pair) data.reset(Py_BuildValue("[O]", pair.get()));
    } else if (!call.converted(entries_to_list(call.session(), std::move(msg), &data)))
        return nullptr;
    // Catches the extended branch, where either the pair or the list around it may have failed to
    // build.
    if (!data) return nullptr;
    return PyTuple_Pack(3, id.get(), name.get(), data.get());
}

const char write_pending_doc[] =
    "write_pending() -> bool\n"
    "\n"
    "\tTrue while part of a request is still to be written because the\n"
    "\tsocket would not take it all (a large request, or a server that\n"
    "\treads slowly). The rest is written by poll() or result() once the\n"
    "\tsocket of fileno() is writable; until then a new request raises\n"
    "\tBUSY. Known once fileno() was called; False before.";

PyObject *l_write_pending(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":write_pending")) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // Reads a state of the session and has no failure path: nonzero becomes True and 0 False. An
    // unbound connection has already raised at the ok() check.
    return PyBool_FromLong(ldaplib::write_pending(call.session()));
}
