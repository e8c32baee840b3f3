// The LDAPv3 forms of the operations: each takes server and client controls,
// and each answers, synchronously or through result_ext(), the response's
// type, data, message id and controls. Extended operations, Password Modify
// and Cancel live here too.
#include <cstring>
#include <string>
#include <vector>

#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../kit/kit.h"
#include "call.h"
#include "ldap_object.h"

// A compare's outcome comes back as a result code other than SUCCESS, so answer() asks here
// whether such a code is an outcome or a failure. Both halves must hold: COMPARE_FALSE on a
// compare response is an answer, while any other code on it, or the same code on a response of
// another kind, still raises.
bool compare_answer(const ldaplib::Response &r, int code) {
    return r.kind == ldaplib::Response::Kind::COMPARE &&
           (code == ldaplib::COMPARE_TRUE || code == ldaplib::COMPARE_FALSE);
}

// Builds the dict that travels with a raised failure, as a new reference, or null with an error
// set. "ctrls" is put in for each response, but "referrals" only when the server gave URLs, so a
// missing key means there were none.
PyObject *response_extra(const ldaplib::Response &r) {
    PyRef extra(PyDict_New());
    PyRef ctrls(controls_to_list(r.controls));
    // Setting a dict item takes a reference of its own, so the PyRef still drops its own on the
    // way out. The same holds for the list appends below.
    if (!extra || !ctrls || PyDict_SetItemString(extra.get(), "ctrls", ctrls.get()) < 0)
        return nullptr;
    if (!r.referrals.empty()) {
        PyRef urls(PyList_New(0));
        if (!urls) return nullptr;
        for (const std::string &url : r.referrals) {
            PyRef u(text_from(url.data(), static_cast<Py_ssize_t>(url.size())));
            if (!u || PyList_Append(urls.get(), u.get()) < 0) return nullptr;
        }
        if (PyDict_SetItemString(extra.get(), "referrals", urls.get()) < 0) return nullptr;
    }
    return extra.release();
}

// Turns a received chain into one list: the entries first, then each search reference as a (None,
// [url, ...]) item. A chain of one entry and one reference with two URLs gives [(dn, attrs),
// (None, [url1, url2])], so the references do not keep their place among the entries. The chain is
// used up; the result is a new reference or null with an exception set.
PyObject *search_data(const Call &call, ldaplib::MessagePtr chain, const TextRule *rule) {
    std::vector<std::vector<std::string>> refs;
    if (chain) {
        // The references have to be read before the chain is moved into entries_to_list() below.
        // refs holds strings of its own, so it stays usable once the messages are gone.
        int rc = ldaplib::references(call.session(), chain.get(), &refs);
        if (rc != ldaplib::SUCCESS) return call.failed(rc);
    }
    PyRef list;
    if (!call.converted(entries_to_list(call.session(), std::move(chain), &list, rule)))
        return nullptr;
    for (const std::vector<std::string> &urls : refs) {
        PyRef items(PyList_New(0));
        if (!items) return nullptr;
        for (const std::string &url : urls) {
            PyRef u(text_from(url.data(), static_cast<Py_ssize_t>(url.size())));
            if (!u || PyList_Append(items.get(), u.get()) < 0) return nullptr;
        }
        // None stands where an entry has its DN, which is how Python code tells a reference from
        // an entry. PyTuple_Pack takes its own references, so items can release its one.
        PyRef item(PyTuple_Pack(2, Py_None, items.get()));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

namespace {

// The server and client controls of an LDAPv3 form, converted from their
// arguments before the call holds the connection (their items' conversion
// may run Python code). True, or false with TypeError (or the host's error)
// set.
bool request_controls(PyObject *server, PyObject *client, ldaplib::RequestControls *out) {
    // The && stops at the first sequence that fails, so the client controls are not converted
    // while an exception from the server controls is pending.
    return controls_from_sequence(server, &out->server) &&
           controls_from_sequence(client, &out->client);
}

}  // namespace

// The data of a response by its type: True or False for a compare,
// (name, value) for an extended response, else the entries (as result()).
PyObject *response_data(const Call &call, ldaplib::MessagePtr chain, const ldaplib::Response &r,
                        const TextRule *rule) {
    using Kind = ldaplib::Response::Kind;
    // There is no default label: each kind is named, and those that carry no data of their own
    // break out to search_data() below. A new kind that needs its own data must get a case here,
    // or it ends up there too.
    switch (r.kind) {
    case Kind::COMPARE:
        // answer() has already raised for a compare that failed, so no error code is turned into
        // False here.
        return PyBool_FromLong(r.code == ldaplib::COMPARE_TRUE);
    case Kind::EXTENDED:
        return extended_pair(r);
    case Kind::SEARCH:
    case Kind::NONE:  // entries without their final result yet (all 0)
    case Kind::OTHER:
        break;
    }
    return search_data(call, std::move(chain), rule);
}

// (type, data, msgid, controls) for a received chain, or the response's
// failure raised with its controls (and referrals) in the exception's dict,
// and its message id under "msgid" when tag_msgid (poll_ext's failures).
PyObject *answer(const Call &call, ldaplib::MessagePtr chain, bool passwd, bool tag_msgid,
                 const TextRule *rule) {
    // r is filled while the chain is still owned here, and the later steps rely on it after the
    // chain has been moved away.
    ldaplib::Response r;
    int code = ldaplib::read_response(call.session(), chain.get(), &r, passwd);
    // A compare that ends in COMPARE_TRUE or COMPARE_FALSE skips this branch and becomes True or
    // False in response_data(). Other codes that are not SUCCESS raise from inside this block, so
    // below it the response is known to be good.
    if (code != ldaplib::SUCCESS && !compare_answer(r, code)) {
        PyRef extra(response_extra(r));
        if (!extra) return nullptr;
        // The id is added only on request, because poll_ext() takes whatever message is in and its
        // caller could not otherwise tell which request was refused.
        if (tag_msgid) {
            PyRef id(PyLong_FromLong(r.msgid));
            if (!id || PyDict_SetItemString(extra.get(), "msgid", id.get()) < 0) return nullptr;
        }
        if (r.kind == ldaplib::Response::Kind::SEARCH) {
            // What arrived before the failure (a size or time limit) is kept,
            // as the classic forms keep it.
            PyRef got(search_data(call, std::move(chain), rule));
            // When the entries that did arrive cannot be converted, that exception goes out
            // instead of the server's failure.
            if (!got) return nullptr;
            return call.search_failed(got.get(), extra.get());
        }
        return raise_ldap_error(call.state(), call.session(), extra.get());
    }
    // Kind NONE means the chain holds no final result, as when result_ext() is called with all=0
    // and gets a single entry. r then has no type or id of its own to offer, so both are taken
    // from the message itself.
    bool final = r.kind != ldaplib::Response::Kind::NONE;
    // The id and type must be read before response_data() takes the chain; afterwards chain no
    // longer owns a message.
    int msgid = final ? r.msgid : ldaplib::message_id(chain.get());
    int type = final ? r.type : ldaplib::message_type(chain.get());
    PyRef ctrls(controls_to_list(r.controls));
    if (!ctrls) return nullptr;
    PyRef name(v3_result_type_name(call.state(), type));
    if (!name) return nullptr;
    // This comes last of the conversions since it consumes the chain. A failure in any of the
    // steps returns null, and the PyRefs release what was built before it.
    PyRef data(response_data(call, std::move(chain), r, rule));
    if (!data) return nullptr;
    // The "O" units add references of their own, so the four values survive the PyRefs that hold
    // them here.
    return Py_BuildValue("(OOiO)", name.get(), data.get(), msgid, ctrls.get());
}

namespace {

// The synchronous form: send() (a layer call answering a message id, or -1)
// and the wait for its whole response, in one bracket.
template <typename Send>
PyObject *send_and_wait(Call &call, double timeout, Send send, bool passwd = false) {
    // limit may point into tv, so tv has to live in this frame until the wait inside run() is
    // over.
    timeval tv;
    const timeval *limit = timeval_from_float(timeout, &tv);
    ldaplib::MessagePtr chain;
    // Sending and waiting share one run(), so the message id never leaves the lambda. A failed
    // send returns -1 without waiting, and -1 differs from SUCCESS, so it takes the same path to
    // call.failed() as a failed wait. rc tells only whether a response came in; whether the server
    // refused the operation is for answer() to find out.
    int rc = call.run([&] {
        int msgid = send();
        if (msgid == -1) return -1;
        return ldaplib::wait_response(call.session(), msgid, limit, &chain, call.waiter());
    });
    if (rc != ldaplib::SUCCESS) return call.failed(rc);
    return answer(call, std::move(chain), passwd);
}

// The two forms of one request: the message id, or the whole answer.
template <typename Send>
PyObject *run_request(Call &call, bool sync, double timeout, Send send, bool passwd = false) {
    // timeout and passwd matter to the waiting form alone. The other form returns as soon as the
    // request is sent, before there is a response to limit or to read.
    if (sync) return send_and_wait(call, timeout, send, passwd);
    // A send that failed gives -1, which message_id() turns into the exception; otherwise the id
    // becomes the Python result.
    int msgid = call.run(send);
    return call.message_id(msgid);
}

// Shared body of the add and modify forms. op is the layer call to send with, and no_op, 1 for add
// and 0 for modify, goes only to mods_from_sequence(). The same order is kept by the other request
// bodies below: parse, convert what Python passed, and only then open the Call, so that Python
// code run by a conversion does not find the connection held.
template <typename Op>
PyObject *mods_ext(LDAPObject *self, PyObject *args, PyObject *kwargs, const char *format,
                   int no_op, bool sync, Op op) {
    static const char *kwlist[] = {"dn", "modlist", "serverctrls", "clientctrls", nullptr};
    TextArg dn;
    // modlist needs no initial value because its unit stands before the "|" in the format: parsing
    // either sets it or fails. The optional ones must start as None, since the parser leaves the
    // variable of an omitted argument untouched.
    PyObject *modlist, *sctrls = Py_None, *cctrls = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), text_arg,
                                     &dn, &modlist, &sctrls, &cctrls))
        return nullptr;
    // controls and mods are declared before the Call, so they are destroyed after it: the
    // request's data outlives the time the connection is held.
    ldaplib::RequestControls controls;
    if (!request_controls(sctrls, cctrls, &controls)) return nullptr;
    ModArray mods;
    if (!mods_from_sequence(modlist, no_op, &mods)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // The lambda captures by reference, which works because run_request() calls it before
    // returning. The -1.0 is the negative timeout that sets no limit, as these forms take no
    // timeout argument.
    return run_request(call, sync, -1.0,
                       [&] { return op(call.session(), dn.c_str, mods.get(), &controls); });
}

}  // namespace

const char add_ext_doc[] =
    "add_ext(dn, modlist, serverctrls=None, clientctrls=None) -> int\n"
    "add_ext_s(dn, modlist, serverctrls=None, clientctrls=None)\n"
    "\t-> (type, data, msgid, ctrls)\n"
    "\n"
    "\tadd() and add_s() with controls. Every *_ext form takes the\n"
    "\targuments of its classic form, then serverctrls and clientctrls:\n"
    "\tNone or a list of (oid, criticality, value) tuples, value bytes\n"
    "\t(the control's BER-encoded value) or None. The asynchronous form\n"
    "\treturns the message id, whose answer result_ext() gives; the\n"
    "\tsynchronous form waits and returns that answer itself. A failure\n"
    "\traises the class of its result code, with the response's controls\n"
    "\tunder \"ctrls\" in the exception's dict (and a referral's URLs under\n"
    "\t\"referrals\").";

PyObject *l_add_ext(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    // Each "O&" uses up two C arguments, the converter and its target, so this format matches the
    // five passed in mods_ext(). The name after the colon is what Python puts into its argument
    // errors, which is why each form passes its own format.
    return mods_ext(self, args, kwargs, "O&O|OO:add_ext", 1, false, ldaplib::add);
}

PyObject *l_add_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return mods_ext(self, args, kwargs, "O&O|OO:add_ext_s", 1, true, ldaplib::add);
}

const char modify_ext_doc[] =
    "modify_ext(dn, modlist, serverctrls=None, clientctrls=None) -> int\n"
    "modify_ext_s(dn, modlist, serverctrls=None, clientctrls=None)\n"
    "\t-> (type, data, msgid, ctrls)\n"
    "\n"
    "\tmodify() and modify_s() with controls (see add_ext).";

PyObject *l_modify_ext(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    // With no_op 0 here, the list is read differently from an add's; the flag and the layer call
    // have to be changed together.
    return mods_ext(self, args, kwargs, "O&O|OO:modify_ext", 0, false, ldaplib::modify);
}

PyObject *l_modify_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return mods_ext(self, args, kwargs, "O&O|OO:modify_ext_s", 0, true, ldaplib::modify);
}

namespace {

// Shared body of both delete forms; only the format, which carries the Python name, and the choice
// to wait differ.
PyObject *delete_ext(LDAPObject *self, PyObject *args, PyObject *kwargs, const char *format,
                     bool sync) {
    // The names must stand in the order of the format's units and of the variables passed to the
    // parser, with a null pointer to end the list.
    static const char *kwlist[] = {"dn", "serverctrls", "clientctrls", nullptr};
    TextArg dn;
    PyObject *sctrls = Py_None, *cctrls = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), text_arg,
                                     &dn, &sctrls, &cctrls))
        return nullptr;
    ldaplib::RequestControls controls;
    if (!request_controls(sctrls, cctrls, &controls)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // The layer's function ends in an underscore because delete is a C++ keyword.
    return run_request(call, sync, -1.0,
                       [&] { return ldaplib::delete_(call.session(), dn.c_str, &controls); });
}

}  // namespace

const char delete_ext_doc[] =
    "delete_ext(dn, serverctrls=None, clientctrls=None) -> int\n"
    "delete_ext_s(dn, serverctrls=None, clientctrls=None) -> (type, data, msgid, ctrls)\n"
    "\n"
    "\tdelete() and delete_s() with controls (see add_ext).";

PyObject *l_delete_ext(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return delete_ext(self, args, kwargs, "O&|OO:delete_ext", false);
}

PyObject *l_delete_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return delete_ext(self, args, kwargs, "O&|OO:delete_ext_s", true);
}

namespace {

// Shared body of rename() and rename_s(). Unlike the other operations here there is no shorter
// form without controls in this table of names, so these two take the plain name.
PyObject *rename(LDAPObject *self, PyObject *args, PyObject *kwargs, const char *format,
                 bool sync) {
    static const char *kwlist[] = {"dn",          "newrdn",      "newsuperior", "delold",
                                   "serverctrls", "clientctrls", nullptr};
    // newsup is parsed with opt_text_arg, so None is accepted for it, while dn and newrdn must be
    // text. Left out or None, its c_str is null and the layer call gets no new parent.
    TextArg dn, newrdn, newsup;
    // The default of 1 removes the old RDN's values when the caller does not mention delold.
    int delold = 1;
    PyObject *sctrls = Py_None, *cctrls = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), text_arg,
                                     &dn, text_arg, &newrdn, opt_text_arg, &newsup, &delold,
                                     &sctrls, &cctrls))
        return nullptr;
    ldaplib::RequestControls controls;
    if (!request_controls(sctrls, cctrls, &controls)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    return run_request(call, sync, -1.0, [&] {
        // The qualified name is needed: a plain rename here would look up this file's own
        // function, not the layer's.
        return ldaplib::rename(call.session(), dn.c_str, newrdn.c_str, newsup.c_str, delold,
                               &controls);
    });
}

}  // namespace

const char rename_doc[] =
    "rename(dn, newrdn, newsuperior=None, delold=1, serverctrls=None, clientctrls=None) -> int\n"
    "rename_s(dn, newrdn, newsuperior=None, delold=1, serverctrls=None, clientctrls=None)\n"
    "\t-> (type, data, msgid, ctrls)\n"
    "\n"
    "\tThe LDAPv3 ModifyDN: gives the entry dn the RDN newrdn and, unless\n"
    "\tnewsuperior is None, moves it under the entry newsuperior. delold\n"
    "\tnon-zero removes the old RDN's values from the entry. Controls and\n"
    "\tanswers as for add_ext.";

PyObject *l_rename(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return rename(self, args, kwargs, "O&O&|O&iOO:rename", false);
}

PyObject *l_rename_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return rename(self, args, kwargs, "O&O&|O&iOO:rename_s", true);
}

namespace {

// Shared body of both compare forms. Neither outcome is an exception: the response goes through
// answer(), which passes COMPARE_TRUE and COMPARE_FALSE on as data.
PyObject *compare_ext(LDAPObject *self, PyObject *args, PyObject *kwargs, const char *format,
                      bool sync) {
    static const char *kwlist[] = {"dn", "attr", "value", "serverctrls", "clientctrls", nullptr};
    TextArg dn, attr, value;
    PyObject *sctrls = Py_None, *cctrls = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), text_arg,
                                     &dn, text_arg, &attr, value_arg, &value, &sctrls, &cctrls))
        return nullptr;
    ldaplib::RequestControls controls;
    if (!request_controls(sctrls, cctrls, &controls)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // v only borrows the buffer held by value, which lives until this function returns. The length
    // goes along explicitly, so a three-byte value with a zero byte in the middle is compared as
    // three bytes. The cast is there because Value's pointer is not const.
    ldaplib::Value v{static_cast<unsigned long>(value.size), const_cast<char *>(value.c_str)};
    return run_request(call, sync, -1.0, [&] {
        return ldaplib::compare(call.session(), dn.c_str, attr.c_str, &v, &controls);
    });
}

}  // namespace

const char compare_ext_doc[] =
    "compare_ext(dn, attr, value, serverctrls=None, clientctrls=None) -> int\n"
    "compare_ext_s(dn, attr, value, serverctrls=None, clientctrls=None)\n"
    "\t-> (type, data, msgid, ctrls)\n"
    "\n"
    "\tcompare() with controls. Its answer's data is True when the entry\n"
    "\thas the value and False when it has not (no exception for either);\n"
    "\tother outcomes raise as for add_ext.";

PyObject *l_compare_ext(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return compare_ext(self, args, kwargs, "O&O&O&|OO:compare_ext", false);
}

PyObject *l_compare_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return compare_ext(self, args, kwargs, "O&O&O&|OO:compare_ext_s", true);
}

namespace {

// Shared body of both search forms. timeout is parsed for both, but run_request() applies it only
// when it waits; search_ext() returns its id without using it.
PyObject *search_ext(LDAPObject *self, PyObject *args, PyObject *kwargs, const char *format,
                     bool sync) {
    static const char *kwlist[] = {"base",      "scope",       "filter",      "attrlist",
                                   "attrsonly", "serverctrls", "clientctrls", "timeout",
                                   "sizelimit", nullptr};
    TextArg base, filter;
    // scope is a required argument and so has no default, while the other two keep these values
    // when left out.
    int scope, attrsonly = 0, sizelimit = 0;
    PyObject *attrlist = Py_None, *sctrls = Py_None, *cctrls = Py_None;
    double timeout = -1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), text_arg,
                                     &base, &scope, text_arg, &filter, &attrlist, &attrsonly,
                                     &sctrls, &cctrls, &timeout, &sizelimit))
        return nullptr;
    ldaplib::RequestControls controls;
    if (!request_controls(sctrls, cctrls, &controls)) return nullptr;
    // The attribute array is converted before the Call for the same reason as the controls, and it
    // must stay alive until the search has been sent.
    AttrArray attrs;
    if (!attrs_from_sequence(attrlist, &attrs)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    return run_request(call, sync, timeout, [&] {
        // A sizelimit of 500 is passed as 500, but 0 and negative numbers both become -1, which
        // leaves the connection's own limit in force. With keep_going set, a reference that cannot
        // be followed stays in the response, where search_data() picks it up, instead of failing
        // the search.
        return ldaplib::search(call.session(), base.c_str, scope, filter.c_str, attrs.get(),
                               attrsonly, &controls, sizelimit > 0 ? sizelimit : -1,
                               /*keep_going=*/true);
    });
}

}  // namespace

const char search_ext_doc[] =
    "search_ext(base, scope, filter, attrlist=None, attrsonly=0, serverctrls=None,\n"
    "\tclientctrls=None, timeout=-1, sizelimit=0) -> int\n"
    "search_ext_s(base, scope, filter, attrlist=None, attrsonly=0, serverctrls=None,\n"
    "\tclientctrls=None, timeout=-1, sizelimit=0) -> (type, data, msgid, ctrls)\n"
    "\n"
    "\tsearch() with controls, a size limit of its own (0: the\n"
    "\tconnection's sizelimit) and, for search_ext_s, a time limit over\n"
    "\tthe whole search (negative: none; TIMEOUT when it runs out, the\n"
    "\tsearch abandoned). The answer's data is the list of (dn, attrs)\n"
    "\tentries, as search_s returns; its ctrls are the search result's\n"
    "\tcontrols (a paged search's cookie, a sort result).";

PyObject *l_search_ext(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return search_ext(self, args, kwargs, "O&iO&|OiOOdi:search_ext", false);
}

PyObject *l_search_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return search_ext(self, args, kwargs, "O&iO&|OiOOdi:search_ext_s", true);
}

namespace {

// Shared body of both extended operation forms. The value is passed on exactly as given; encoding
// it is the caller's work.
PyObject *extop(LDAPObject *self, PyObject *args, PyObject *kwargs, const char *format, bool sync) {
    static const char *kwlist[] = {"oid", "value", "serverctrls", "clientctrls", nullptr};
    TextArg oid;
    PyObject *value = Py_None, *sctrls = Py_None, *cctrls = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), text_arg,
                                     &oid, &value, &sctrls, &cctrls))
        return nullptr;
    // value is parsed as a plain object so that None gets through, which leaves the type check to
    // be done here. A str is refused before the connection is taken or anything is sent.
    if (value != Py_None && !PyBytes_Check(value)) {
        PyErr_Format(PyExc_TypeError,
                     "an extended request's value must be bytes or None, not "
                     "%.100s",
                     Py_TYPE(value)->tp_name);
        return nullptr;
    }
    ldaplib::RequestControls controls;
    if (!request_controls(sctrls, cctrls, &controls)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // This empty v is only a starting value. For None the lambda passes a null pointer instead of
    // &v, so a request without a value stays distinct from one with b"", which sends a value of
    // length 0.
    ldaplib::Value v{0, nullptr};
    // The bytes are borrowed, not copied. The caller's arguments keep the object alive for the
    // whole call, and a bytes object does not change.
    if (value != Py_None)
        v = ldaplib::Value{static_cast<unsigned long>(PyBytes_GET_SIZE(value)),
                           PyBytes_AS_STRING(value)};
    return run_request(call, sync, -1.0, [&] {
        return ldaplib::extended(call.session(), oid.c_str, value != Py_None ? &v : nullptr,
                                 &controls);
    });
}

}  // namespace

const char extop_doc[] =
    "extop(oid, value=None, serverctrls=None, clientctrls=None) -> int\n"
    "extop_s(oid, value=None, serverctrls=None, clientctrls=None)\n"
    "\t-> (type, data, msgid, ctrls)\n"
    "\n"
    "\tSends the extended operation oid (RFC 4511 4.12) with its value\n"
    "\t(bytes, BER-encoded as the operation defines, or None). The answer's\n"
    "\tdata is (responseName, responseValue), each None when the server\n"
    "\tsent none. Controls and failures as for add_ext.";

PyObject *l_extop(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return extop(self, args, kwargs, "O&|OOO:extop", false);
}

PyObject *l_extop_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return extop(self, args, kwargs, "O&|OOO:extop_s", true);
}

namespace {

// Shared body of both password forms. All three arguments may be None or left out, and each
// missing one is passed down as a null pointer.
PyObject *passwd(LDAPObject *self, PyObject *args, PyObject *kwargs, const char *format,
                 bool sync) {
    static const char *kwlist[] = {"user", "oldpw", "newpw", "serverctrls", "clientctrls", nullptr};
    TextArg user;
    // The old and new passwords are held in SecretArg, not TextArg, so that they get the private
    // copy and the wiping that the simple bind's password gets. Keep them out of ordinary strings.
    SecretArg oldpw, newpw;
    PyObject *sctrls = Py_None, *cctrls = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist),
                                     opt_text_arg, &user, opt_secret_arg, &oldpw, opt_secret_arg,
                                     &newpw, &sctrls, &cctrls))
        return nullptr;
    ldaplib::RequestControls controls;
    if (!request_controls(sctrls, cctrls, &controls)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // Takes just the length and the pointer, so no further copy of a password is made. u, o and n
    // are therefore valid only as long as user, oldpw and newpw.
    auto value = [](const TextArg &a) {
        return ldaplib::Value{static_cast<unsigned long>(a.size), const_cast<char *>(a.c_str)};
    };
    ldaplib::Value u = value(user), o = value(oldpw), n = value(newpw);
    return run_request(
        call, sync, -1.0,
        [&] {
            // The test is on the pointer, not the size, so an empty string is still sent as a
            // value of length 0 and only a missing argument is left out of the request.
            return ldaplib::passwd(call.session(), user.c_str ? &u : nullptr,
                                   oldpw.c_str ? &o : nullptr, newpw.c_str ? &n : nullptr,
                                   &controls);
        },
        /*passwd=*/true);
}

}  // namespace

const char passwd_doc[] =
    "passwd(user=None, oldpw=None, newpw=None, serverctrls=None, clientctrls=None) -> int\n"
    "passwd_s(user=None, oldpw=None, newpw=None, serverctrls=None, clientctrls=None)\n"
    "\t-> (type, data, msgid, ctrls)\n"
    "\n"
    "\tPassword Modify (RFC 3062): sets the password of user (a DN or\n"
    "\tother identity the server knows; None: the bound identity) to\n"
    "\tnewpw, proving oldpw when the server asks for it. With newpw None\n"
    "\tthe server generates a password, and the answer's data is\n"
    "\t(None, generated password as bytes); otherwise (None, None).\n"
    "\tPasswords get the simple bind's handling: a private copy, wiped\n"
    "\tafter use, never in an error text.";

PyObject *l_passwd(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return passwd(self, args, kwargs, "|O&O&O&OO:passwd", false);
}

PyObject *l_passwd_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return passwd(self, args, kwargs, "|O&O&O&OO:passwd_s", true);
}

namespace {

// Shared body of both cancel forms. The cancel is a request with a message id of its own,
// different from cancelid, and that is the id the asynchronous form returns.
PyObject *cancel(LDAPObject *self, PyObject *args, PyObject *kwargs, const char *format,
                 bool sync) {
    static const char *kwlist[] = {"cancelid", "serverctrls", "clientctrls", nullptr};
    int cancelid;
    PyObject *sctrls = Py_None, *cctrls = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist), &cancelid,
                                     &sctrls, &cctrls))
        return nullptr;
    ldaplib::RequestControls controls;
    if (!request_controls(sctrls, cctrls, &controls)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // The synchronous form waits only for the cancel's own response. The answer to the cancelled
    // request is still to be collected under cancelid.
    return run_request(call, sync, -1.0,
                       [&] { return ldaplib::cancel(call.session(), cancelid, &controls); });
}

}  // namespace

const char cancel_doc[] =
    "cancel(cancelid, serverctrls=None, clientctrls=None) -> int\n"
    "cancel_s(cancelid, serverctrls=None, clientctrls=None) -> (type, data, msgid, ctrls)\n"
    "\n"
    "\tCancel (RFC 3909) of the outstanding request cancelid: unlike\n"
    "\tabandon(), the server answers both. The cancelled request's answer\n"
    "\traises CANCELLED; the cancel itself raises NO_SUCH_OPERATION,\n"
    "\tTOO_LATE or CANNOT_CANCEL when it could not be done.";

PyObject *l_cancel(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return cancel(self, args, kwargs, "i|OO:cancel", false);
}

PyObject *l_cancel_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return cancel(self, args, kwargs, "i|OO:cancel_s", true);
}

const char result_ext_doc[] =
    "result_ext(msgid=RES_ANY, all=1, timeout=-1) -> (type, data, msgid, ctrls)\n"
    "\n"
    "\tresult() that also answers the message id and the response\n"
    "\tcontrols of the message it returns, for the answers of the *_ext\n"
    "\tforms (see add_ext): data is the entries of a search, True or False\n"
    "\tfor a compare, (responseName, responseValue) for an extended\n"
    "\toperation, else [] as result() gives. A time-out returns (None, None, 0, []).\n"
    "\tA failed result raises with its controls under \"ctrls\".";

// Collects the answer of a request sent earlier by one of the asynchronous forms, and hands it to
// the same answer() that the synchronous forms use, so both give the same kind of tuple.
PyObject *l_result_ext(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"msgid", "all", "timeout", nullptr};
    // A msgid of -1 is the RES_ANY of the signature: without an argument, any request's answer
    // will do.
    int msgid = -1, all = 1;
    double timeout = -1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|iid:result_ext", const_cast<char **>(kwlist),
                                     &msgid, &all, &timeout))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    timeval tv;
    const timeval *limit = timeval_from_float(timeout, &tv);
    ldaplib::MessagePtr msg;
    int type = call.run(
        [&] { return ldaplib::result(call.session(), msgid, all, limit, &msg, call.waiter()); });
    // These two values mean the wait itself failed or was interrupted. An operation the server
    // refused arrives as an ordinary message and is raised by answer() below.
    if (type == -1 || type == ldaplib::INTERRUPTED) return call.failed(type);
    // No failure and no message means the time ran out. This has to be caught before answer(),
    // which reads the chain. The "[]" in the format makes a new empty list.
    if (!msg) return Py_BuildValue("(OOi[])", Py_None, Py_None, 0);
    return answer(call, std::move(msg));
}

const char poll_ext_doc[] =
    "poll_ext() -> (msgid, type, data, ctrls)\n"
    "\n"
    "\tpoll() with the message's controls, its data as result_ext() gives\n"
    "\tit: a search reference as [(None, [url, ...])], True or False for a\n"
    "\tcompare, (responseName, responseValue) for an extended operation.\n"
    "\t(None, None, None, None) when no complete message is in. A refused\n"
    "\toperation raises the class of its result code with \"msgid\",\n"
    "\t\"ctrls\" (and \"referrals\") in the exception's dict; one without\n"
    "\t\"msgid\" is the connection's own failure. It never waits, and leaves\n"
    "\ta SearchIterator's messages to it, as poll() does.";

// Takes one message that is already in, with no timeout to pass, and returns it with the message
// id first so the caller can match it to a request.
PyObject *l_poll_ext(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":poll_ext")) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    int msgid = -1;
    ldaplib::MessagePtr msg;
    int type = call.run([&] { return ldaplib::poll(call.session(), &msgid, &msg, call.waiter()); });
    if (type == ldaplib::INTERRUPTED) return call.failed(type);
    if (type == -1) {
        // msgid is still -1 when the failure belongs to the connection and not to one request; it
        // is then raised without a "msgid" key. If poll() did name a request, say 7, the
        // exception's dict gets {"msgid": 7} so that the caller can give up that request alone.
        if (msgid == -1) return call.failed(type);
        PyRef extra(Py_BuildValue("{s:i}", "msgid", msgid));
        if (!extra) return nullptr;
        return raise_ldap_error(call.state(), call.session(), extra.get());
    }
    if (type == 0) return PyTuple_Pack(4, Py_None, Py_None, Py_None, Py_None);
    // The two flags are passwd, off, and tag_msgid, on: a refused operation raised from there
    // carries its message id as well.
    PyRef got(answer(call, std::move(msg), false, true));
    if (!got) return nullptr;
    // answer() gives (type, data, msgid, ctrls): the message id goes first.
    PyObject *t = got.get();
    // (type, data, 5, ctrls) becomes (5, type, data, ctrls). PyTuple_GET_ITEM only borrows, but
    // PyTuple_Pack adds references before got releases the old tuple.
    return PyTuple_Pack(4, PyTuple_GET_ITEM(t, 2), PyTuple_GET_ITEM(t, 0), PyTuple_GET_ITEM(t, 1),
                        PyTuple_GET_ITEM(t, 3));
}

namespace {

// Shared body of both bind forms. The format has no "|" before who and passwd, so both must be
// given, though their converters accept None.
PyObject *simple_bind_ext(LDAPObject *self, PyObject *args, PyObject *kwargs, const char *format,
                          bool sync) {
    static const char *kwlist[] = {"who", "passwd", "serverctrls", "clientctrls", nullptr};
    TextArg who;
    SecretArg passwd;
    PyObject *sctrls = Py_None, *cctrls = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(kwlist),
                                     opt_text_arg, &who, opt_secret_arg, &passwd, &sctrls, &cctrls))
        return nullptr;
    ldaplib::RequestControls controls;
    if (!request_controls(sctrls, cctrls, &controls)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // For None the null c_str is passed on as it is. The synchronous form then waits for the
    // bind's response, and a refused bind raises from answer() with the response's controls
    // attached.
    return run_request(call, sync, -1.0, [&] {
        return ldaplib::simple_bind(call.session(), who.c_str, passwd.c_str, &controls);
    });
}

}  // namespace

const char simple_bind_ext_doc[] =
    "simple_bind_ext(who, passwd, serverctrls=None, clientctrls=None) -> int\n"
    "simple_bind_ext_s(who, passwd, serverctrls=None, clientctrls=None)\n"
    "\t-> (type, data, msgid, ctrls)\n"
    "\n"
    "\tsimple_bind() and simple_bind_s() with controls (see add_ext): a\n"
    "\tfailed bind's exception carries the response's controls too, such\n"
    "\tas a password policy response.";

PyObject *l_simple_bind_ext(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return simple_bind_ext(self, args, kwargs, "O&O&|OO:simple_bind_ext", false);
}

PyObject *l_simple_bind_ext_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    return simple_bind_ext(self, args, kwargs, "O&O&|OO:simple_bind_ext_s", true);
}
