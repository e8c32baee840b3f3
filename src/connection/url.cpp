// url_search_s() and url_search_st(): searches by LDAP URL.
#include "../convert/convert.h"
#include "../kit/kit.h"
#include "call.h"
#include "ldap_object.h"

// Runs the search an LDAP URL describes and returns its entries as a Python list. The method
// parses its arguments, opens a Call, lets ldaplib do the search inside call.run, and then
// converts the message chain that came back. The chain matters on failure too, because it may hold
// entries that arrived before the error.
const char url_search_doc[] =
    "url_search_s(url [,attrsonly=0])\n"
    "url_search_s(url [,attrsonly=0 [,timeout=-1]])\n"
    "\n"
    "\tSearches as an LDAP URL (RFC 4516) says: the URL carries the search\n"
    "\tparameters, in the layout\n"
    "\n"
    "\t\tldap://host:port/base?attr1,attr2?scope?filter\n"
    "\n"
    "\twhere scope is base (the default), one or sub, and the attributes\n"
    "\tare a comma-separated list (all of them when it is empty). A missing\n"
    "\tbase is the empty DN and a missing filter is (objectClass=*). URLs\n"
    "\tin angle brackets (<ldap://...>) or after a \"URL:\" prefix are\n"
    "\taccepted, and ldaps:// and ldapi:// as well.\n"
    "\n"
    "\tThe result is a list of (dn, attrs) tuples, as search_s returns. A\n"
    "\tURL that names no host, or this connection's own server, is searched\n"
    "\tover this connection; another server is searched over a connection of\n"
    "\tits own with this one's settings, bound with the rebind function's\n"
    "\tcredentials when one is set (never over a plain connection from one\n"
    "\tsecured by TLS: see set_plain_referrals). attrsonly non-zero returns\n"
    "\tattribute types only. url_search_st (and url_search_s with a third\n"
    "\targument) limits the whole search to timeout seconds and raises\n"
    "\tTIMEOUT when that runs out. References and failures after entries\n"
    "\tare as for search_s: a reference that could not be searched is left\n"
    "\tout, and a failed result raises with what arrived under \"entries\".\n"
    "\tA string that is not a usable LDAP URL raises PARAM_ERROR, whose\n"
    "\t\"info\" says what is wrong with it; no error text repeats a\n"
    "\tuser:password@ part or the URL's extensions.";

// Serves the calls with and without a time limit: the third argument is optional, and without it
// timeout stays at -1.0, the documented default.
PyObject *l_url_search_s(LDAPObject *self, PyObject *args) {
    TextArg url;
    int attrsonly = 0;
    double timeout = -1.0;
    if (!PyArg_ParseTuple(args, "O&|id:url_search_s", text_arg, &url, &attrsonly, &timeout))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    timeval tv;
    // limit may point into tv, so tv has to stay in this frame until run returns.
    const timeval *limit = timeval_from_float(timeout, &tv);
    ldaplib::MessagePtr chain;
    int rc = call.run([&] {
        return ldaplib::url_search_st(call.session(), url.c_str, attrsonly, limit, &chain,
                                      call.waiter());
    });
    // A failed final result comes with what arrived before it.
    if (rc != ldaplib::SUCCESS)
        return chain ? call.search_failed(std::move(chain)) : call.failed(rc);
    // Success without any message is answered with None, not with an empty list.
    if (!chain) Py_RETURN_NONE;
    PyRef list;
    // The chain is moved away here, so list is the only thing left to return. The conversion goes
    // through call.converted, which has the last word on whether it worked; on false the exception
    // is already set.
    if (!call.converted(entries_to_list(call.session(), std::move(chain), &list))) return nullptr;
    return list.release();
}
