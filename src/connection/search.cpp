// result(), search(), search_s() and search_st().
#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../kit/kit.h"
#include "call.h"
#include "ldap_object.h"

namespace {

// A batch of at most this many messages is freed with the interpreter lock
// held: that costs less than a release and a re-acquire.
constexpr std::size_t kFreeHeld = 16;

}  // namespace

// The defaults in this text are the initial values of msgid, all and timeout in l_result; change
// them together.
const char result_doc[] =
    "result([msgid=RES_ANY [,all=1 [,timeout=-1]]]) -> (result_type, result_data)\n"
    "\n"
    "\tThis method is used to wait for and return the result of an\n"
    "\toperation previously initiated by one of the LDAP asynchronous\n"
    "\toperation routines (e.g. search(), modify(), etc.) They all\n"
    "\treturned an invocation identifier (a message id) upon successful\n"
    "\tinitiation of their operation. This id is guaranteed to be unique\n"
    "\tacross an LDAP session, and can be used to request the result of a\n"
    "\tspecific operation via the msgid parameter of the result() method.\n"
    "\n"
    "\tIf the result of a specific operation is required, msgid should be\n"
    "\tset to the invocation message id returned when the operation was\n"
    "\tinitiated; otherwise RES_ANY should be supplied.\n"
    "\n"
    "\tThe all parameter only has meaning for search() responses and is\n"
    "\tused to select whether a single entry of the search response should\n"
    "\tbe returned, or to wait for all the results of the search before\n"
    "\treturning.\n"
    "\n"
    "\tA search response is made up of zero or more search entries\n"
    "\tfollowed by a search result. If all is 0, search entries will be\n"
    "\treturned one at a time as they come in, via separate calls to\n"
    "\tresult(). If all is 1, the search response will be returned in its\n"
    "\tentirety, i.e. after all entries and the final search result have\n"
    "\tbeen received.\n"
    "\n"
    "\tThe method returns a tuple of the form (result_type, result_data).\n"
    "\tThe result_type is one of the constants RES_BIND, RES_SEARCH_ENTRY,\n"
    "\tRES_SEARCH_RESULT, RES_MODIFY, RES_ADD, RES_DELETE, RES_MODRDN or\n"
    "\tRES_COMPARE, and result_data is a list of (dn, attrs) entries.\n"
    "\tAn operation that the server refused raises the exception of its\n"
    "\tresult code; a compare raises COMPARE_TRUE or COMPARE_FALSE. A\n"
    "\treferral's URLs are under \"referrals\" in the exception's dict; a\n"
    "\tfailed search result (a size or time limit) has the entries that\n"
    "\tcame with it under \"entries\", all of them for all=1. A search\n"
    "\treference whose server could not be searched (down, or refusing the\n"
    "\tbind or the search) is left out; with all=0 it comes as a message of\n"
    "\tits own, without data.\n"
    "\n"
    "\tThe timeout parameter is a limit on the number of seconds that the\n"
    "\tmethod will wait for a response from the server. If timeout is\n"
    "\tnegative (which is the default), the method will wait indefinitely\n"
    "\tfor a response. The timeout can be expressed as a floating-point\n"
    "\tvalue, and a value of 0 effects a poll. If a timeout does occur,\n"
    "\t(None, None) is returned.";

// Waits for one answer with the lock released, then sorts it into three outcomes: a failed wait,
// an answer whose result code is a failure, and data to return as a tuple.
PyObject *l_result(LDAPObject *self, PyObject *args) {
    int msgid = -1, all = 1;
    double timeout = -1.0;
    if (!PyArg_ParseTuple(args, "|iid:result", &msgid, &all, &timeout)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // limit may point into tv, so tv has to stay in scope until the wait has ended.
    timeval tv;
    const timeval *limit = timeval_from_float(timeout, &tv);
    // Filled inside the lambda and owned here, so each early return below frees the message unless
    // it has been moved on.
    ldaplib::MessagePtr msg;
    int type = call.run(
        [&] { return ldaplib::result(call.session(), msgid, all, limit, &msg, call.waiter()); });
    // Just these two values count as a failed wait. A wait that ran out of time is no error: it
    // carries on with an empty msg and ends as (None, None).
    if (type == -1 || type == ldaplib::INTERRUPTED) return call.failed(type);
    // A final result that carries a failure raises, as the synchronous forms
    // do; a search's with the entries that came in its chain.
    if (msg && ldaplib::result_code(call.session(), msg.get()) != ldaplib::SUCCESS) {
        // The message is moved into search_failed so that the entries in its chain can go into the
        // exception. Other operations have no entries to save, so they raise from the session's
        // error and msg is freed on return.
        if (type == ldaplib::RES_SEARCH_RESULT) return call.search_failed(std::move(msg));
        return raise_ldap_error(call.state(), call.session());
    }
    PyRef name(result_type_name(call.state(), type));
    if (!name) return nullptr;
    // Stays None when there is no message, which gives the second None of a timed-out call.
    PyRef data = PyRef::borrow(Py_None);
    // entries_to_list takes over the message chain, so msg must not be used after this. The test
    // for a null msg has to come first, and call.converted turns the conversion's outcome into a
    // yes or no, with the exception set on no.
    if (msg && !call.converted(entries_to_list(call.session(), std::move(msg), &data)))
        return nullptr;
    // PyTuple_Pack takes references of its own, so name and data can drop theirs when they leave
    // scope.
    return PyTuple_Pack(2, name.get(), data.get());
}

// One text serves three methods. l_search_s takes the optional timeout itself, which is why
// search_s with a sixth argument behaves as the text says of search_st.
const char search_doc[] =
    "search(base, scope, filter [,attrlist=None [,attrsonly=0]]) -> int\n"
    "search_s(base, scope, filter [,attrlist=None [,attrsonly=0]])\n"
    "search_st(base, scope, filter [,attrlist=None [,attrsonly=0 [,timeout=-1]]])\n"
    "\n"
    "\tPerform an LDAP search operation, with base as the DN of the entry\n"
    "\tat which to start the search, scope being one of SCOPE_BASE (to\n"
    "\tsearch the object itself), SCOPE_ONELEVEL (to search the object's\n"
    "\timmediate children), or SCOPE_SUBTREE (to search the object and all\n"
    "\tits descendants).\n"
    "\n"
    "\tfilter is a string representation of the filter to apply in the\n"
    "\tsearch (see RFC 4515). Simple filters can be specified as\n"
    "\t\"attribute_type=attribute_value\". More complex filters are\n"
    "\tspecified using a prefix notation according to the following BNF:\n"
    "\n"
    "\t\t<filter> ::= <simple> | '(' <filtercomp> ')'\n"
    "\t\t<filtercomp> ::= <and> | <or> | <not> | <simple>\n"
    "\t\t<and> ::= '&' <filterlist>\n"
    "\t\t<or> ::= '|' <filterlist>\n"
    "\t\t<not> ::= '!' <filter>\n"
    "\t\t<filterlist> ::= <filter> | <filter> <filterlist>\n"
    "\t\t<simple> ::= <attributetype> <filtertype> <attributevalue>\n"
    "\t\t<filtertype> ::= '=' | '~=' | '<=' | '>='\n"
    "\n"
    "\tWhen using the asynchronous form and result(), the all parameter\n"
    "\taffects how results come in. For all set to 0, result tuples\n"
    "\ttrickle in (with the same message id), and with the result type\n"
    "\tRES_SEARCH_ENTRY, until the final result which has a result type of\n"
    "\tRES_SEARCH_RESULT and a (usually) empty data field. When all is set\n"
    "\tto 1, only one result is returned, with a result type of\n"
    "\tRES_SEARCH_RESULT, and all the result tuples listed in the data\n"
    "\tfield.\n"
    "\n"
    "\tEach result tuple is of the form (dn, attrs), where dn is a string\n"
    "\tcontaining the DN (distinguished name) of the entry, and attrs is a\n"
    "\tdictionary containing the attributes. attrs[a] will be a list of\n"
    "\tvalues (bytes) for attribute a. A malformed base DN raises an\n"
    "\texception.\n"
    "\n"
    "\tThe attrsonly parameter, when non-zero, returns only the attribute\n"
    "\ttypes, with empty value lists. attrlist is a list of attribute\n"
    "\ttypes to return; None (the default) asks for all of them.\n"
    "\n"
    "\tsearch_st (and search_s with a sixth argument) limits the time the\n"
    "\tsearch may take to timeout seconds; when that runs out the search is\n"
    "\tabandoned and TIMEOUT is raised.\n"
    "\n"
    "\tWith referrals on, a search reference whose server could not be\n"
    "\tsearched (down, or refusing the bind or the search, as Active\n"
    "\tDirectory's configuration partition does for an anonymous chase) is\n"
    "\tleft out, and the entries found elsewhere are returned; the result\n"
    "\tholds entries only (search_ext_s gives such a reference as\n"
    "\t(None, [url, ...])). A search that the server ends with a failure (a\n"
    "\tsize or time limit, an administrative limit) raises the class of its\n"
    "\tcode with the entries that arrived before it, a list of (dn, attrs),\n"
    "\tunder \"entries\" in the exception's dict, beside \"desc\", \"matched\"\n"
    "\tand \"info\"; a referral (with referrals off, or none of its servers\n"
    "\treached) has its URLs under \"referrals\".";

// Sends the search and returns its message id without waiting for entries; the caller collects
// them by passing that id to result().
PyObject *l_search(LDAPObject *self, PyObject *args) {
    TextArg base, filter;
    // scope needs no initial value because the format makes it a required argument; attrsonly and
    // attrlist do, since PyArg_ParseTuple leaves the variables of omitted optional arguments
    // untouched.
    int scope, attrsonly = 0;
    PyObject *attrlist = Py_None;
    if (!PyArg_ParseTuple(args, "O&iO&|Oi:search", text_arg, &base, &scope, text_arg, &filter,
                          &attrlist, &attrsonly))
        return nullptr;
    // Built while the interpreter lock is held and before the Call is opened, so a bad attrlist
    // raises without anything being sent. The lambda then needs only the plain array.
    AttrArray attrs;
    if (!attrs_from_sequence(attrlist, &attrs)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    int msgid = call.run([&] {
        return ldaplib::search(call.session(), base.c_str, scope, filter.c_str, attrs.get(),
                               attrsonly, nullptr, -1, /*keep_going=*/true);
    });
    // The array is needed just for sending, so it is released here whether or not that worked. It
    // must not move above the run, whose lambda reads it.
    attrs.free_attrs();
    // Handles both outcomes: an id from a search that was sent, or the failure of one that was
    // not.
    return call.message_id(msgid);
}

// Runs a whole search in one call: it sends the request, gathers the entries batch by batch into
// one list, and returns that list, or raises with it when the server ended the search with a
// failure.
PyObject *l_search_s(LDAPObject *self, PyObject *args) {
    TextArg base, filter;
    int scope, attrsonly = 0;
    PyObject *attrlist = Py_None;
    // Negative means no limit, so a search_s call without the sixth argument waits as long as the
    // server takes.
    double timeout = -1.0;
    if (!PyArg_ParseTuple(args, "O&iO&|Oid:search_s", text_arg, &base, &scope, text_arg, &filter,
                          &attrlist, &attrsonly, &timeout))
        return nullptr;
    AttrArray attrs;
    if (!attrs_from_sequence(attrlist, &attrs)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // Must outlive reader, which is given limit and may look at it during later batches.
    timeval tv;
    const timeval *limit = timeval_from_float(timeout, &tv);
    // Entries are taken in batches of what has arrived: each is read and
    // decoded with the interpreter lock released, then made into objects in
    // one pass with it held. The search is sent and its first batch taken
    // in one release, so that a lookup lets go of the lock once.
    ldaplib::SearchReader reader(call.session(), limit);
    // entries grows over the whole search, while batch is a single buffer handed to next_batch
    // again and again. Each batch therefore has to be appended before the next one is fetched.
    EntryList entries;
    ldaplib::EntryBatch batch;
    // rc holds the code of whichever step came last. If start fails, next_batch is skipped and
    // batch stays empty, so the loop's first test sees the reason the search was not sent.
    int rc = call.run([&] {
        int sent = reader.start(base.c_str, scope, filter.c_str, attrs.get(), attrsonly);
        return sent == ldaplib::SUCCESS ? reader.next_batch(&batch, call.waiter()) : sent;
    });
    // start is the one step that takes the attribute array, so it can go before the loop, however
    // many batches follow.
    attrs.free_attrs();
    // Each pass handles a batch that is already here and fetches the next one last. If the reader
    // is done after three batches, the first comes from the run above, two are fetched in the
    // loop, and the third pass appends its batch and leaves.
    for (;;) {
        // A failure that the server reported as the end of the search does not stop here, because
        // entries that came with it must still be appended. Any other failure, such as an
        // interrupted wait, raises at once and drops what was gathered.
        if (rc != ldaplib::SUCCESS && !reader.refused()) return call.failed(rc);
        // Creates Python objects, so it has to stay outside the lambdas, where the interpreter
        // lock is held.
        if (entries.append(batch) < 0) return nullptr;
        // Tested after the append so that the last batch is not lost. This is the one exit that
        // keeps the entries, for a refused search as well as a completed one.
        if (reader.done()) break;
        rc = call.run([&] { return reader.next_batch(&batch, call.waiter()); });
    }
    // The messages of a large last batch are freed without the lock; a few
    // cost less to free than a release.
    if (batch.messages.size() > kFreeHeld) call.run([&] { batch.clear(); });
    // Takes the finished list out of entries; from here list owns it, so it is freed on the
    // failure path once the exception has been built.
    PyRef list(entries.release());
    // One test covers two returns: a null list passes its pending exception on, and a successful
    // search hands the list to the caller. If a size limit ended the search after 500 entries, rc
    // is not SUCCESS, and the list of 500 goes into the exception below instead.
    if (!list || rc == ldaplib::SUCCESS) return list.release();
    // The server ended the search with a failure: what arrived goes with it.
    return call.search_failed(list.get());
}
