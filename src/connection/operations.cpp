// The directory operations other than search: bind, add, modify, delete,
// modify-RDN, compare and abandon, each asynchronous and synchronous.
#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../kit/kit.h"
#include "call.h"
#include "ldap_object.h"

namespace {

// add, add_s, modify and modify_s: one shape, the layer call passed in.
template <typename Op>
PyObject *with_mods(LDAPObject *self, PyObject *args, const char *format, int no_op, bool sync,
                    Op op) {
    // C++ destroys locals in reverse order, so call ends before mods and dn are destroyed. The
    // declaration order thus keeps the text behind dn.c_str in place for as long as the connection
    // is in use. Keep call last when adding another argument.
    TextArg dn;
    PyObject *modlist;
    // The variadic arguments are fixed here: a converter, the address it fills, and one plain
    // object. Each format passed in must therefore read "O&O", and only the name after the colon
    // may differ; Python puts that name in its TypeError text. modlist comes back as a borrowed
    // reference, kept alive by args.
    if (!PyArg_ParseTuple(args, format, text_arg, &dn, &modlist)) return nullptr;
    ModArray mods;
    // Walking the caller's list can run Python code, so it happens before call takes the
    // connection. no_op picks the tuple shape: with 1 an element is (mod_type, mod_vals), such as
    // ("cn", [b"x"]); with 0 it is (mod_op, mod_type, mod_vals), such as (MOD_REPLACE, "cn",
    // b"x").
    if (!mods_from_sequence(modlist, no_op, &mods)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // op gets the waiter in both forms so that one template serves all four methods; the
    // asynchronous lambdas leave that parameter unnamed and do not use it.
    int rc = call.run([&] { return op(dn.c_str, mods.get(), call.waiter()); });
    // Reached whether op succeeded or failed, because both outcomes are told apart only in the
    // next statement. An op must not leave the session pointing into this array after it returns.
    mods.free_mods();
    // The same integer means different things: a result code from a synchronous op, which becomes
    // None or an exception, and a message id from an asynchronous one, which the caller later
    // gives to result().
    return sync ? call.none(rc) : call.message_id(rc);
}

}  // namespace

// A const array at namespace scope is private to its source file by default in C++. The extern
// declaration in ldap_object.h, included above, is what lets other files link to this text, so a
// new doc string needs its line there too.
const char abandon_doc[] =
    "abandon(msgid) -> None\n"
    "\n"
    "\tAbandons or cancels an LDAP operation in progress. The msgid should\n"
    "\tbe the message id of an outstanding LDAP operation as returned by\n"
    "\tthe asynchronous methods search(), modify() etc. The caller can\n"
    "\texpect that the result of an abandoned operation will not be\n"
    "\treturned from a future call to result().";

PyObject *l_abandon(LDAPObject *self, PyObject *args) {
    int msgid;
    // The "i" format raises OverflowError for an integer that does not fit a C int, so such an id
    // never reaches the library.
    if (!PyArg_ParseTuple(args, "i:abandon", &msgid)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // The protocol sends no answer to an abandon request, so there is nothing to wait for and no
    // waiter is passed. There is no new message id to hand back either, hence None on success.
    int rc = call.run([&] { return ldaplib::abandon(call.session(), msgid); });
    if (rc == -1) return call.failed(rc);
    Py_RETURN_NONE;
}

const char add_doc[] =
    "add(dn, modlist) -> int\n"
    "\n"
    "\tThis function is similar to modify(), except that no operation\n"
    "\tinteger need be included in the tuples: modlist is a list of\n"
    "\t(mod_type, mod_vals) tuples, and every attribute is added.";

PyObject *l_add(LDAPObject *self, PyObject *args) {
    // The 1 selects two-element tuples and false the message id as the answer.
    return with_mods(self, args, "O&O:add", 1, false,
                     [self](const char *dn, ldaplib::Mod **mods, const ldaplib::Waiter *) {
                         // self->ldap is read when the lambda runs, not when it is created. That
                         // is after with_mods has checked call.ok(), so the pointer belongs to a
                         // connection that this thread holds.
                         return ldaplib::add(self->ldap, dn, mods);
                     });
}

PyObject *l_add_s(LDAPObject *self, PyObject *args) {
    // Differs from l_add in the true, which turns the result code into None or an exception, and
    // in handing w on, since add_s blocks until the server has answered.
    return with_mods(self, args, "O&O:add_s", 1, true,
                     [self](const char *dn, ldaplib::Mod **mods, const ldaplib::Waiter *w) {
                         return ldaplib::add_s(self->ldap, dn, mods, w);
                     });
}

const char modify_doc[] =
    "modify(dn, modlist) -> int\n"
    "modify_s(dn, modlist) -> None\n"
    "\n"
    "\tPerforms an LDAP modify operation on an entry's attributes.\n"
    "\tdn is the DN of the entry to modify, and modlist is the list of\n"
    "\tmodifications to make to it.\n"
    "\n"
    "\tEach element of the list modlist should be a tuple of the form\n"
    "\t(mod_op, mod_type, mod_vals), where mod_op is the operation (one of\n"
    "\tMOD_ADD, MOD_DELETE or MOD_REPLACE), mod_type is a string\n"
    "\tindicating the attribute type name, and mod_vals is either a string\n"
    "\tvalue or a list of string values to add, delete or replace\n"
    "\trespectively. For the delete operation, mod_vals may be None\n"
    "\tindicating that all attributes are to be deleted.\n"
    "\n"
    "\tThe asynchronous modify() returns the message id of the initiated\n"
    "\trequest.";

PyObject *l_modify(LDAPObject *self, PyObject *args) {
    // The 0 makes mods_from_sequence expect the operation as the first element of each tuple,
    // unlike add, where it is implied.
    return with_mods(self, args, "O&O:modify", 0, false,
                     [self](const char *dn, ldaplib::Mod **mods, const ldaplib::Waiter *) {
                         return ldaplib::modify(self->ldap, dn, mods);
                     });
}

PyObject *l_modify_s(LDAPObject *self, PyObject *args) {
    return with_mods(self, args, "O&O:modify_s", 0, true,
                     [self](const char *dn, ldaplib::Mod **mods, const ldaplib::Waiter *w) {
                         return ldaplib::modify_s(self->ldap, dn, mods, w);
                     });
}

const char bind_doc[] =
    "bind(who, cred, method) -> int\n"
    "bind_s(who, cred, method) -> None\n"
    "simple_bind(who, passwd) -> int\n"
    "simple_bind_s(who, passwd) -> None\n"
    "\tAfter an LDAP object is created, and before any other operations\n"
    "\tcan be attempted over the connection, a bind operation must be\n"
    "\tperformed.\n"
    "\n"
    "\tThis method attempts to bind with the LDAP server using either\n"
    "\tsimple authentication, or kerberos. The general method bind()\n"
    "\ttakes a third parameter, method, which can be one of AUTH_SIMPLE,\n"
    "\tAUTH_KRBV41 or AUTH_KRBV42. The cred parameter is ignored for\n"
    "\tKerberos authentication methods, which need support built into both\n"
    "\tthe library and this module (this build knows only AUTH_SIMPLE;\n"
    "\tany other method raises AUTH_UNKNOWN).";

PyObject *l_bind(LDAPObject *self, PyObject *args) {
    TextArg who;
    SecretArg cred;
    int method;
    // Both strings are required here and method has no default, so bind("cn=a", "pw") is a
    // TypeError before the connection is touched. The simple_bind forms use the opt_ converters
    // instead and take no method.
    if (!PyArg_ParseTuple(args, "O&O&i:bind", text_arg, &who, secret_arg, &cred, &method))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // Only sends the request. The id says nothing about whether the server accepted the
    // credentials; that is learned from result() or poll().
    int msgid =
        call.run([&] { return ldaplib::bind(call.session(), who.c_str, cred.c_str, method); });
    return call.message_id(msgid);
}

PyObject *l_bind_s(LDAPObject *self, PyObject *args) {
    TextArg who;
    SecretArg cred;
    int method;
    if (!PyArg_ParseTuple(args, "O&O&i:bind_s", text_arg, &who, secret_arg, &cred, &method))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    int rc = call.run([&] {
        // who.c_str and cred.c_str are lent to the library for the whole wait, which holds because
        // both owners are locals of this function and outlive the call.
        return ldaplib::bind_s(call.session(), who.c_str, cred.c_str, method, call.waiter());
    });
    return call.none(rc);
}

PyObject *l_simple_bind(LDAPObject *self, PyObject *args) {
    TextArg who;
    SecretArg passwd;
    // These converters differ from those of bind, but both arguments must still be present in the
    // tuple: the format has no "|", so simple_bind() without arguments raises TypeError.
    if (!PyArg_ParseTuple(args, "O&O&:simple_bind", opt_text_arg, &who, opt_secret_arg, &passwd))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    int msgid =
        call.run([&] { return ldaplib::simple_bind(call.session(), who.c_str, passwd.c_str); });
    return call.message_id(msgid);
}

PyObject *l_simple_bind_s(LDAPObject *self, PyObject *args) {
    TextArg who;
    SecretArg passwd;
    if (!PyArg_ParseTuple(args, "O&O&:simple_bind_s", opt_text_arg, &who, opt_secret_arg, &passwd))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // The lambda captures by reference, which is sound because run finishes it before returning
    // its result.
    int rc = call.run([&] {
        return ldaplib::simple_bind_s(call.session(), who.c_str, passwd.c_str, call.waiter());
    });
    return call.none(rc);
}

const char compare_doc[] =
    "compare(dn, attr, value) -> int\n"
    "compare_s(dn, attr, value) -> int\n"
    "\n"
    "\tPerform an LDAP comparison between the attribute named attr of\n"
    "\tentry dn, and the value value. The synchronous form returns 0 for\n"
    "\tfalse, or 1 for true. The asynchronous form returns the message id\n"
    "\tof the initiated request, and the result of the asynchronous\n"
    "\tcompare can be obtained using result(), which raises COMPARE_TRUE\n"
    "\tor COMPARE_FALSE with the outcome.\n"
    "\n"
    "\tvalue is bytes (a str is sent as UTF-8) and may contain nul\n"
    "\tcharacters: it is sent with its length.";

PyObject *l_compare(LDAPObject *self, PyObject *args) {
    TextArg dn, attr, value;
    if (!PyArg_ParseTuple(args, "O&O&O&:compare", text_arg, &dn, text_arg, &attr, value_arg,
                          &value))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // bv borrows the bytes of value and copies nothing. The explicit size lets a nul through:
    // b"a\0b" is sent as 3 bytes, where a C string would stop after 1. The const_cast only fits
    // the pointer to the field's type.
    ldaplib::Value bv{static_cast<unsigned long>(value.size), const_cast<char *>(value.c_str)};
    int msgid =
        call.run([&] { return ldaplib::compare(call.session(), dn.c_str, attr.c_str, &bv); });
    // The outcome of the comparison is not known yet, so unlike compare_s this never answers 0 or
    // 1 as a truth value; the integer is the message id.
    return call.message_id(msgid);
}

PyObject *l_compare_s(LDAPObject *self, PyObject *args) {
    TextArg dn, attr, value;
    if (!PyArg_ParseTuple(args, "O&O&O&:compare_s", text_arg, &dn, text_arg, &attr, value_arg,
                          &value))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    ldaplib::Value bv{static_cast<unsigned long>(value.size), const_cast<char *>(value.c_str)};
    int rc = call.run([&] {
        return ldaplib::compare_s(call.session(), dn.c_str, attr.c_str, &bv, call.waiter());
    });
    // In LDAP a compare that worked ends in one of two result codes of its own rather than in
    // success. Both are answers here, not errors, so they are picked out first and whatever else
    // comes back is raised.
    if (rc == ldaplib::COMPARE_TRUE) return PyLong_FromLong(1);
    if (rc == ldaplib::COMPARE_FALSE) return PyLong_FromLong(0);
    return call.failed(rc);
}

const char delete_doc[] =
    "delete(dn) -> int\n"
    "delete_s(dn) -> None\n"
    "\n"
    "\tPerforms an LDAP delete operation on dn. The asynchronous form\n"
    "\treturns the message id of the initiated request, and the result can\n"
    "\tbe obtained from a subsequent call to result().";

PyObject *l_delete(LDAPObject *self, PyObject *args) {
    TextArg dn;
    if (!PyArg_ParseTuple(args, "O&:delete", text_arg, &dn)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // The layer's name ends in an underscore because delete is a C++ keyword.
    int msgid = call.run([&] { return ldaplib::delete_(call.session(), dn.c_str); });
    return call.message_id(msgid);
}

PyObject *l_delete_s(LDAPObject *self, PyObject *args) {
    TextArg dn;
    if (!PyArg_ParseTuple(args, "O&:delete_s", text_arg, &dn)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    int rc = call.run([&] { return ldaplib::delete_s(call.session(), dn.c_str, call.waiter()); });
    return call.none(rc);
}

const char modrdn_doc[] =
    "modrdn(dn, newrdn [,delold=1]) -> int\n"
    "modrdn_s(dn, newrdn [,delold=1]) -> None\n"
    "\n"
    "\tPerform a modify RDN operation. These routines take dn, the DN of\n"
    "\tthe entry whose RDN is to be changed, and newrdn, the new RDN to\n"
    "\tgive to the entry. The optional parameter delold is used to specify\n"
    "\twhether the old RDN should be kept as an attribute of the entry or\n"
    "\tnot (0 keeps it, 1 deletes it). The asynchronous version returns\n"
    "\tthe initiated message id.\n"
    "\n"
    "\tThese methods stand for the library's modrdn2 routines.";

PyObject *l_modrdn(LDAPObject *self, PyObject *args) {
    TextArg dn, newrdn;
    // Arguments after the "|" leave their variable untouched when omitted, so this initial value
    // is the documented default. modrdn("cn=a,o=x", "cn=b") therefore sends 1, and the old value a
    // is removed from cn.
    int delold = 1;
    if (!PyArg_ParseTuple(args, "O&O&|i:modrdn", text_arg, &dn, text_arg, &newrdn, &delold))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    int msgid =
        call.run([&] { return ldaplib::modrdn2(call.session(), dn.c_str, newrdn.c_str, delold); });
    return call.message_id(msgid);
}

PyObject *l_modrdn_s(LDAPObject *self, PyObject *args) {
    TextArg dn, newrdn;
    // The default must match the one in l_modrdn, since one doc string describes both forms.
    int delold = 1;
    if (!PyArg_ParseTuple(args, "O&O&|i:modrdn_s", text_arg, &dn, text_arg, &newrdn, &delold))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    int rc = call.run([&] {
        // Blocks until the rename is answered, with the waiter last as in the other synchronous
        // calls; the code it returns carries no message id, so it ends in none().
        return ldaplib::modrdn2_s(call.session(), dn.c_str, newrdn.c_str, delold, call.waiter());
    });
    return call.none(rc);
}
