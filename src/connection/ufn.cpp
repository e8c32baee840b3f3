// ufn_search_s(), ufn_setfilter() and ufn_setprefix(): searches by
// user-friendly name.
#include <cerrno>

#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../kit/kit.h"
#include "call.h"
#include "ldap_object.h"

// Lets Python search by user-friendly name and change the filters and prefix such searches use.
// The three methods follow one path: parse the arguments, open a Call on the object, and pass the
// session to the matching ldaplib function. Filters and prefix are kept with the session, so a
// change made by one method affects later searches on that connection. Only the search goes
// through call.run, as only it talks to a server.
const char ufn_doc[] =
    "ufn_setfilter(filtername) -> None\n"
    "ufn_setprefix(prefix) -> None\n"
    "ufn_search_s(url [,attrsonly=0])\n"
    "ufn_search_st(url [,attrsonly=0 [,timeout=-1]])\n"
    "\n"
    "\tSee the LDAP library's manual pages on user-friendly-name functions\n"
    "\t(ldap_ufn(3) of the classic library, after RFC 1781); today's libldap\n"
    "\tno longer has them, and this module carries its own, as follows.\n"
    "\n"
    "\tufn_search_s(name, attrlist [,attrsonly=0]) looks for the entries a\n"
    "\tname such as \"Babs Jensen, people, example\" names: components are\n"
    "\tseparated by commas or semicolons, the most significant comes last,\n"
    "\tand a component in double quotes is taken literally. A component\n"
    "\twritten type=value (\"cn=Babs Jensen\") looks for the value in that\n"
    "\tattribute only; a type that is not a valid attribute type raises\n"
    "\tPARAM_ERROR before anything is sent. A name goes into the filters\n"
    "\tonly as escaped values, so it cannot change their shape. It returns a\n"
    "\tlist of (dn, attrs) tuples as search_s does, [] when nothing\n"
    "\tmatches. attrlist is required; None asks for all attributes. There is\n"
    "\tno ufn_search_st: the timelimit attribute bounds the whole search.\n"
    "\n"
    "\tufn_setprefix(prefix) sets a DN below which names of one or two\n"
    "\tcomponents are looked for, working up from it towards the root; \"\"\n"
    "\tremoves it. ufn_setfilter(filtername) loads the filters from a filter\n"
    "\tfile; a file that cannot be read or is malformed raises LDAPError\n"
    "\tand leaves the filters as they were. A search already running (one\n"
    "\tthat called a rebind function or a signal handler that makes the\n"
    "\tchange) keeps the filters and prefix it started with. The built-in\n"
    "\tfilters are the file ufn_filters.conf shipped with the module, which\n"
    "\tdescribes the format.";

// attrlist has no default, so leaving it out is a TypeError; passing None is how a caller asks for
// all attributes.
PyObject *l_ufn_search_s(LDAPObject *self, PyObject *args) {
    TextArg name;
    PyObject *attrlist;
    int attrsonly = 0;
    if (!PyArg_ParseTuple(args, "O&O|i:ufn_search_s", text_arg, &name, &attrlist, &attrsonly))
        return nullptr;
    AttrArray attrs;
    // Converted before the Call is opened, so a bad list fails without touching the session.
    if (!attrs_from_sequence(attrlist, &attrs)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    ldaplib::ChainList chains;
    int rc = call.run([&] {
        return ldaplib::ufn_search_s(call.session(), name.c_str, attrs.get(), attrsonly, &chains,
                                     call.waiter());
    });
    // The array was needed only for the request, so it is let go on success and failure alike,
    // before results are converted.
    attrs.free_attrs();
    if (rc != ldaplib::SUCCESS) return call.failed(rc);
    // One chain per base searched; their entries in order.
    EntryList entries;
    // Each chain is moved into append and gives up its messages there, so it must not be read
    // again. With no chains the loop does nothing and the result is an empty list. If one chain
    // fails to convert, the entries gathered so far are dropped with the function's locals.
    for (ldaplib::MessagePtr &chain : chains)
        if (!call.converted(entries.append(call.session(), std::move(chain)))) return nullptr;
    return entries.release();
}

// The null session passed on failure makes the error come from errno, so nothing that could change
// errno may be put between the load and the raise.
PyObject *l_ufn_setfilter(LDAPObject *self, PyObject *args) {
    TextArg path;
    if (!PyArg_ParseTuple(args, "O&:ufn_setfilter", text_arg, &path)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // Reads a local file: the interpreter lock stays held.
    if (ldaplib::ufn_setfilter(call.session(), path.c_str) != 0)
        return raise_ldap_error(call.state(), nullptr);
    Py_RETURN_NONE;
}

PyObject *l_ufn_setprefix(LDAPObject *self, PyObject *args) {
    TextArg prefix;
    if (!PyArg_ParseTuple(args, "O&:ufn_setprefix", text_arg, &prefix)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // Any failure here is reported as MemoryError, so a new kind of failure in the setter would
    // need its own branch.
    if (ldaplib::ufn_setprefix(call.session(), prefix.c_str) != 0) return PyErr_NoMemory();
    Py_RETURN_NONE;
}
