// SASL binds with the values a mechanism asks for given up front, and the
// SASL options of set_option/get_option (the other options go on to the
// TLS settings' handlers).
#include <climits>
#include <cstdint>
#include <cstring>

#include "../convert/convert.h"
#include "../errors/errors.h"
#include "../kit/kit.h"
#include "call.h"
#include "ldap_object.h"

namespace {

// Says how an option's value is checked and converted, and in which directions it may go. set_sasl
// refuses the two READ_ONLY kinds, get_sasl refuses TEXT_WRITE_ONLY, and SSF and FLAG work both
// ways. The switches in both functions have no default case, so a new kind needs its own branch in
// each.
enum class Kind { TEXT_WRITE_ONLY, INT_READ_ONLY, TEXT_READ_ONLY, SSF, FLAG };

struct SaslOptionRow {
    int option;
    Kind kind;
};

// Being listed here is what sends an option to set_sasl and get_sasl; an option without a row goes
// on to the TLS handlers. No row may use -1, because peek_option returns that number for arguments
// that name no SASL option.
const SaslOptionRow kSaslOptions[] = {
    {ldaplib::SASL_SECPROPS, Kind::TEXT_WRITE_ONLY},
    {ldaplib::SASL_SSF, Kind::INT_READ_ONLY},
    {ldaplib::SASL_SSF_MIN, Kind::SSF},
    {ldaplib::SASL_SSF_MAX, Kind::SSF},
    {ldaplib::SASL_NOCANON, Kind::FLAG},
    {ldaplib::SASL_USERNAME, Kind::TEXT_READ_ONLY},
};

// The row of a SASL option; null for any other option.
const SaslOptionRow *sasl_row(int option) {
    // The returned pointer refers to the static table, so callers may keep it without owning it.
    for (const SaslOptionRow &row : kSaslOptions)
        if (row.option == option) return &row;
    return nullptr;
}

// The option number of (option, ...) args, without consuming them; false
// with the parser's error set.
bool peek_option(PyObject *args, int *option) {
    // A wrong shape is not an error at this stage. With -1 no row matches, so the TLS handler
    // receives the untouched args and raises its own error for them.
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
        *option = -1;  // not a SASL option: the TLS handler reports the shape
        return true;
    }
    PyObject *first = PyTuple_GET_ITEM(args, 0);
    // A bool is a Python int too, so True passes this test and is looked up as option 1.
    if (!PyLong_Check(first)) {
        *option = -1;
        return true;
    }
    int overflow = 0;
    // A number too large for long sets overflow and returns -1 without an exception. Where long
    // has 64 bits, 2**40 fits in value but fails the INT_MAX test, while 2**80 sets overflow; both
    // end as option -1 instead of being cut down to some other option's number.
    long value = PyLong_AsLongAndOverflow(first, &overflow);
    // A real -1 gives the same return value as a failure, so the pending exception is what tells
    // them apart.
    if (value == -1 && PyErr_Occurred()) return false;
    *option = (overflow || value < INT_MIN || value > INT_MAX) ? -1 : static_cast<int>(value);
    return true;
}

// Sets a SASL option of the session. Null with the error set on failure.
PyObject *set_sasl(LDAPObject *self, const SaslOptionRow &row, PyObject *value) {
    // Each writable kind fills one of these two, text for TEXT_WRITE_ONLY and number for SSF and
    // FLAG. Both are passed to set_sasl_option, the other with its initial value.
    const char *text = nullptr;
    long long number = 0;
    // Declared outside the switch so that what text_c_str stores in it stays alive until
    // set_sasl_option has used text at the end.
    PyRef owner;
    switch (row.kind) {
    case Kind::INT_READ_ONLY:
    case Kind::TEXT_READ_ONLY:
        PyErr_SetString(PyExc_ValueError, "read-only SASL option");
        return nullptr;
    case Kind::TEXT_WRITE_ONLY: {
        // Checked before the conversion so that None or a number gets a message naming its type;
        // the precision cuts the type name at 100 bytes.
        if (!PyUnicode_Check(value) && !PyBytes_Check(value)) {
            PyErr_Format(PyExc_TypeError, "expected str or bytes, not %.100s",
                         Py_TYPE(value)->tp_name);
            return nullptr;
        }
        Py_ssize_t size = 0;
        text = text_c_str(value, &owner, &size);
        if (!text) return nullptr;
        break;
    }
    case Kind::SSF: {
        if (!PyLong_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "expected integer");
            return nullptr;
        }
        int overflow = 0;
        // Accepted values run from 0 to INT32_MAX: 2147483647 passes and 2147483648 raises
        // ValueError. A Python -1 comes back as -1 with no exception, so it gets past the next
        // test and is refused by the range test. 2**70 sets overflow and is refused there as well.
        number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (number == -1 && PyErr_Occurred()) return nullptr;
        if (overflow || number < 0 || number > INT32_MAX) {
            PyErr_SetString(PyExc_ValueError, "value out of range");
            return nullptr;
        }
        break;
    }
    case Kind::FLAG: {
        // Any object is accepted by its truth value, which may run a __bool__ or __len__ method;
        // if that raises, the result is -1 and its exception is passed on.
        int on = PyObject_IsTrue(value);
        if (on < 0) return nullptr;
        number = on;
        break;
    }
    }
    // Opened after the value has been converted, so a bad value raises before the session is used,
    // and any Python code run by the truth test has finished by then.
    Call call(self);
    if (!call.ok()) return nullptr;
    if (ldaplib::set_sasl_option(call.session(), row.option, text, number) != ldaplib::SUCCESS)
        return raise_ldap_error(call.state(), call.session());
    Py_RETURN_NONE;
}

// Reads a SASL option of the session. New reference, or null with the error set.
PyObject *get_sasl(LDAPObject *self, const SaslOptionRow &row) {
    // Here the connection is checked first, so on an unusable one the caller gets that error even
    // for a write-only option.
    Call call(self);
    if (!call.ok()) return nullptr;
    switch (row.kind) {
    case Kind::TEXT_WRITE_ONLY:
        PyErr_SetString(PyExc_ValueError, "write-only SASL option");
        return nullptr;
    case Kind::TEXT_READ_ONLY: {
        ldaplib::Text text;
        if (ldaplib::get_sasl_text(call.session(), row.option, &text) != ldaplib::SUCCESS)
            return raise_ldap_error(call.state(), call.session());
        // A successful read may still yield no text, which Python sees as None. The test also has
        // to come before strlen, which must not be given a null pointer.
        if (!text) Py_RETURN_NONE;
        return text_from(text.get(), static_cast<Py_ssize_t>(std::strlen(text.get())));
    }
    // The three numeric kinds share the read below the switch and differ in the Python type they
    // return.
    case Kind::INT_READ_ONLY:
    case Kind::SSF:
    case Kind::FLAG:
        break;
    }
    long long value = 0;
    if (ldaplib::get_sasl_int(call.session(), row.option, &value) != ldaplib::SUCCESS)
        return raise_ldap_error(call.state(), call.session());
    // A flag comes back as True or False, matching the truth value that set_sasl takes; the other
    // numeric kinds come back as int.
    if (row.kind == Kind::FLAG) return PyBool_FromLong(value != 0);
    return PyLong_FromLongLong(value);
}

}  // namespace

// Chooses the handler by option number before parsing anything else, so the TLS handler gets the
// complete args and applies its own rules to the value.
PyObject *l_set_option(LDAPObject *self, PyObject *args) {
    int option = -1;
    if (!peek_option(args, &option)) return nullptr;
    const SaslOptionRow *row = sasl_row(option);
    if (!row) return l_set_tls_option(self, args);
    PyObject *value;
    // Reads the option a second time, now with the argument count enforced: a call without a
    // value, or with a third argument, fails here with set_option's name in the message. The row
    // found above stays valid, since the number is the same.
    if (!PyArg_ParseTuple(args, "iO:set_option", &option, &value)) return nullptr;
    return set_sasl(self, *row, value);
}

// Chooses between the SASL and TLS handlers as l_set_option does, but takes the option alone, so
// an extra argument to a SASL option is an error.
PyObject *l_get_option(LDAPObject *self, PyObject *args) {
    int option = -1;
    if (!peek_option(args, &option)) return nullptr;
    const SaslOptionRow *row = sasl_row(option);
    if (!row) return l_get_tls_option(self, args);
    if (!PyArg_ParseTuple(args, "i:get_option", &option)) return nullptr;
    return get_sasl(self, *row);
}

// Callers may pass the arguments by the names shown in this signature, so it has to agree with
// kwlist in l_sasl_interactive_bind_s.
const char sasl_interactive_bind_s_doc[] =
    "sasl_interactive_bind_s(mech, authcid=None, password=None, authzid=None,\n"
    "\trealm=None, serverctrls=None, clientctrls=None) -> None\n"
    "\n"
    "\tBinds with the SASL mechanism mech (\"GSSAPI\", \"GSS-SPNEGO\",\n"
    "\t\"SCRAM-SHA-256\", \"SCRAM-SHA-1\", \"DIGEST-MD5\", \"PLAIN\",\n"
    "\t\"EXTERNAL\", ... as the SASL library installed has them) in as many\n"
    "\tround trips as the mechanism needs. What the mechanism asks for is\n"
    "\tgiven here: authcid, the authentication identity (a user name);\n"
    "\tpassword; authzid, an identity to act as (\"dn:...\" or \"u:...\"),\n"
    "\twhich the server must allow; realm. A value not given is answered\n"
    "\tempty. No Python code runs during the bind, and the interpreter lock\n"
    "\tis released for all of it; the password is copied privately and\n"
    "\twiped after use.\n"
    "\n"
    "\tGSSAPI and GSS-SPNEGO use the process's Kerberos credentials: the\n"
    "\tcache that KRB5CCNAME names (kinit), or, when it holds none, the\n"
    "\tkeys of the keytab that KRB5_CLIENT_KTNAME names. The server is\n"
    "\tnamed by the host of the connection's URI as libldap canonicalizes\n"
    "\tit; set_option(OPT_X_SASL_NOCANON, True) uses the host as given.\n"
    "\n"
    "\tSecurity layers: set_option(OPT_X_SASL_SECPROPS, \"...\") before the\n"
    "\tbind sets the properties (noplain, noanonymous, noactive, nodict,\n"
    "\tforwardsec, passcred, minssf=N, maxssf=N, maxbufsize=N, none);\n"
    "\tOPT_X_SASL_SSF_MIN and OPT_X_SASL_SSF_MAX set the strength bounds\n"
    "\talone (56 and up: a layer that encrypts; 1: integrity). libldap\n"
    "\tstarts with noplain,noanonymous, so PLAIN needs the properties set\n"
    "\twithout noplain (preferably over TLS). get_option(OPT_X_SASL_SSF)\n"
    "\treads the strength of the layer negotiated (0: none), which then\n"
    "\tprotects every later operation on the connection;\n"
    "\tget_option(OPT_X_SASL_USERNAME) the name authenticated.\n"
    "\n"
    "\tThe mechanisms a server offers are the supportedSASLMechanisms\n"
    "\tvalues of its root DSE: search_s(\"\", SCOPE_BASE,\n"
    "\t\"(objectClass=*)\", [\"supportedSASLMechanisms\"]).\n"
    "\n"
    "\tA failed negotiation raises the class of its result code, with the\n"
    "\tSASL library's or the server's reason in \"info\":\n"
    "\tINVALID_CREDENTIALS for a wrong password, AUTH_UNKNOWN for a\n"
    "\tmechanism the client lacks or the security properties rule out,\n"
    "\tINAPPROPRIATE_AUTH or STRONG_AUTH_NOT_SUPPORTED (as the server\n"
    "\tanswers) for one the server does not offer, LOCAL_ERROR for a\n"
    "\tclient-side failure such as no Kerberos credentials or an expired\n"
    "\tticket. The connection\n"
    "\tstays usable for another bind: an exchange the client gives up\n"
    "\t(its own step failed, the wait was interrupted) is ended on the\n"
    "\tserver with an anonymous bind. The waits for the server's answers\n"
    "\tcan be interrupted (Ctrl-C); a step of the SASL library itself (a\n"
    "\trequest to the KDC) ends within that library's own bounds.";

// Converts all arguments first, then opens the Call and runs the whole bind in a single run, so an
// argument error is raised before the session is used.
PyObject *l_sasl_interactive_bind_s(LDAPObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"mech",  "authcid",     "password",    "authzid",
                                   "realm", "serverctrls", "clientctrls", nullptr};
    TextArg mech, authcid, authzid, realm;
    SecretArg password;
    PyObject *sctrls = Py_None, *cctrls = Py_None;
    // Only mech is required. The converters fill their argument objects directly, while sctrls and
    // cctrls are borrowed references that stay valid as long as the caller's args and kwargs do.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O&O&O&O&OO:sasl_interactive_bind_s",
                                     const_cast<char **>(kwlist), text_arg, &mech, opt_text_arg,
                                     &authcid, opt_secret_arg, &password, opt_text_arg, &authzid,
                                     opt_text_arg, &realm, &sctrls, &cctrls))
        return nullptr;
    ldaplib::RequestControls ctrls;
    if (!controls_from_sequence(sctrls, &ctrls.server) ||
        !controls_from_sequence(cctrls, &ctrls.client))
        return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // values holds bare pointers into the argument objects above, so those objects must stay in
    // scope until run has returned.
    ldaplib::SaslValues values;
    values.authcid = authcid.c_str;
    values.password = password.c_str;
    values.authzid = authzid.c_str;
    values.realm = realm.c_str;
    // The lambda runs with the interpreter lock released, so it may use the C strings and controls
    // prepared above but no Python object. Its result code goes to call.none, which makes the
    // method's return value once run is over.
    return call.none(call.run([&] {
        return ldaplib::sasl_interactive_bind_s(call.session(), mech.c_str, values, &ctrls,
                                                call.waiter());
    }));
}
