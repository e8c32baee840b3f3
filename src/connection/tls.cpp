// Secure connections: initialize() from LDAP URIs, the per-connection TLS
// settings, StartTLS, SASL EXTERNAL and WhoAmI.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "../errors/errors.h"
#include "../kit/kit.h"
#include "call.h"
#include "ldap_object.h"

namespace {

// Opens LDAP connections from URIs and secures them, turning Python arguments into calls on an
// ldaplib session. Option values pass through two steps: tls_setting checks and converts a Python
// value into a TlsSetting without touching a session, guided by kTlsOptions, and apply hands the
// result to the session. initialize_connection does this for a list of options before it connects,
// l_set_tls_option for one option on an existing object. The LDAPObject methods open a Call before
// they touch the session, stop if it is not ok, and send network work through call.run. A failed
// StartTLS on a plain connection ends the session and marks the object invalid.
enum class Kind { TEXT, LEVEL, READ_ONLY, SECONDS };

// Ties an option number to the kind that decides how its value is converted, applied and read
// back.
struct TlsOptionRow {
    int option;
    Kind kind;
};

// An option missing from this table is refused by both the setter and the getter. The kind given
// here picks the branch in tls_setting, apply and l_get_tls_option, so a new row of an existing
// kind needs no other change in those functions. TLS_PACKAGE has a row so that it can be read;
// setting it then fails as read-only, not as unknown.
const TlsOptionRow kTlsOptions[] = {
    {ldaplib::TLS_CACERTFILE, Kind::TEXT},     {ldaplib::TLS_CACERTDIR, Kind::TEXT},
    {ldaplib::TLS_CERTFILE, Kind::TEXT},       {ldaplib::TLS_KEYFILE, Kind::TEXT},
    {ldaplib::TLS_REQUIRE_CERT, Kind::LEVEL},  {ldaplib::TLS_PACKAGE, Kind::READ_ONLY},
    {ldaplib::NETWORK_TIMEOUT, Kind::SECONDS},
};

// The longest network timeout taken: a century, in seconds.
constexpr double kMaxSeconds = 100.0 * 366 * 24 * 3600;

// The row of option, or null with ValueError set.
const TlsOptionRow *find_option(int option) {
    // The rows are static, so the pointer handed back stays valid for the life of the process and
    // callers never free it.
    for (const TlsOptionRow &row : kTlsOptions)
        if (row.option == option) return &row;
    PyErr_SetString(PyExc_ValueError, "unknown TLS option");
    return nullptr;
}

// One setting converted from Python; text points into owner.
struct TlsSetting {
    int option = 0;
    Kind kind = Kind::TEXT;
    // Keeps the object behind text alive until apply has run; a setting that lost it would hand
    // the session a dangling pointer.
    PyRef owner;
    const char *text = nullptr;  // null clears a text option
    // Filled for Kind::LEVEL only; apply ignores it for the other kinds.
    int level = 0;
    long long usec = 0;  // 0: back to the configured or built-in bound
};

// Converts (option, value) for set_tls_option and initialize. True, or
// false with TypeError or ValueError set.
bool tls_setting(int option, PyObject *value, TlsSetting *out) {
    // find_option has already set the ValueError when it answers null, so there is nothing to
    // raise here.
    const TlsOptionRow *row = find_option(option);
    if (!row) return false;
    // Option and kind are stored before the value is looked at, because the None cases below
    // return early and apply still needs both to know what to reset.
    out->option = option;
    out->kind = row->kind;
    switch (row->kind) {
    case Kind::READ_ONLY:
        PyErr_SetString(PyExc_ValueError, "read-only TLS option");
        return false;
    case Kind::TEXT: {
        // None leaves text null, which apply passes on to clear the option.
        if (value == Py_None) return true;
        if (!PyUnicode_Check(value) && !PyBytes_Check(value)) {
            PyErr_Format(PyExc_TypeError, "expected str, bytes or None, not %.100s",
                         Py_TYPE(value)->tp_name);
            return false;
        }
        Py_ssize_t size = 0;
        // The text is borrowed, not copied: out->owner is filled in the same step and has to
        // travel with the pointer.
        const char *text = text_view(value, &out->owner, &size);
        if (!text) return false;
        // The session takes a plain C string, which would end at the first null byte. For b"ca\0x"
        // size is 4 but strlen gives 2, so the value is refused instead of naming the wrong file.
        if (std::strlen(text) != static_cast<size_t>(size)) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return false;
        }
        out->text = text;
        return true;
    }
    case Kind::LEVEL: {
        // A bool passes this test, since Python's bool is a subclass of int: True is taken as
        // level 1.
        if (!PyLong_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "expected integer");
            return false;
        }
        int overflow = 0;
        long level = PyLong_AsLongAndOverflow(value, &overflow);
        // -1 is also what a real -1 converts to, so only a pending exception marks a failure. A
        // real -1 goes on to the range test.
        if (level == -1 && PyErr_Occurred()) return false;
        // An int too big for a long answers -1 and sets overflow without raising, so overflow is
        // tested here as well. The range test relies on TLS_NEVER and TLS_TRY being the lowest and
        // the highest level; it also makes the narrowing to int below lossless.
        if (overflow || level < ldaplib::TLS_NEVER || level > ldaplib::TLS_TRY) {
            PyErr_SetString(PyExc_ValueError, "value out of range");
            return false;
        }
        out->level = static_cast<int>(level);
        return true;
    }
    case Kind::SECONDS: {
        // None leaves usec at 0, the mark for the default bound.
        if (value == Py_None) return true;
        if (!PyLong_Check(value) && !PyFloat_Check(value)) {
            PyErr_Format(PyExc_TypeError, "expected a number of seconds or None, not %.100s",
                         Py_TYPE(value)->tp_name);
            return false;
        }
        // Takes ints and floats alike; -1.0 doubles as the error mark, so the next line also asks
        // for a pending exception.
        double seconds = PyFloat_AsDouble(value);
        if (seconds == -1.0 && PyErr_Occurred()) return false;
        // Zero is refused because a usec of 0 already means the default. The test is written as a
        // negated "in range" so that a NaN, for which both comparisons are false, ends up here
        // too.
        if (!(seconds > 0 && seconds <= kMaxSeconds)) {  // NaN fails too
            PyErr_SetString(PyExc_ValueError, "value out of range");
            return false;
        }
        // Rounds to whole microseconds, at least 1: 2.5 becomes 2500000, while 0.0000001 would
        // round to 0 and silently select the default bound, so it is raised to 1. The upper limit
        // kMaxSeconds is 3162240000 seconds, about 3.2e15 microseconds, well within a long long.
        out->usec = std::max(1LL, std::llround(seconds * 1e6));
        return true;
    }
    }
    return false;
}

// Applies a converted setting to the session: no network, so no bracket.
// Answers 0 or a result code with the session's error state set.
int apply(ldaplib::Session *s, const TlsSetting &setting) {
    // The kind picks the setter, and with it the one field of the setting that counts. What falls
    // through to the last line is text, as tls_setting refuses read-only options before a setting
    // can get here.
    if (setting.kind == Kind::LEVEL) return ldaplib::set_tls_int(s, setting.option, setting.level);
    if (setting.kind == Kind::SECONDS) return ldaplib::set_network_timeout(s, setting.usec);
    return ldaplib::set_tls_text(s, setting.option, setting.text);
}

// The settings of initialize(): None, or a sequence of (option, value)
// tuples. True, or false with TypeError or ValueError set.
bool tls_settings(PyObject *list, std::vector<TlsSetting> *out) {
    // A missing argument arrives as a null pointer and an explicit None as Py_None; both leave out
    // empty, so the connection keeps its configured settings.
    if (!list || list == Py_None) return true;
    const char *shape = "expected list of (option, value) tuples";
    // str and bytes are sequences to Python too, so they are turned away by name; otherwise the
    // error would be about their single characters.
    if (PyUnicode_Check(list) || PyBytes_Check(list) || !PySequence_Check(list)) {
        PyErr_SetString(PyExc_TypeError, shape);
        return false;
    }
    PyRef items(owned_items(list, shape));
    if (!items) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    // Room for n settings up front means that emplace_back below never moves the ones already
    // converted.
    out->reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PySequence_Fast_GET_ITEM(items.get(), i);  // items holds it
        // Only real tuples of two are taken; a list such as [option, value] raises the same
        // TypeError as any other wrong shape.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_TypeError, shape);
            return false;
        }
        int option;
        PyObject *value;
        // value is borrowed from the tuple, which items keeps alive through the loop; what must
        // last longer is held by the setting's owner.
        if (!PyArg_ParseTuple(item, "iO:initialize", &option, &value)) return false;
        // The setting is built in place and converted there. If conversion fails, a half-filled
        // last element stays in out, so callers must drop the vector when the answer is false.
        out->emplace_back();
        if (!tls_setting(option, value, &out->back())) return false;
    }
    return true;
}

// After a failed StartTLS: raises the session's error (unless the wait's
// signal exception is pending), then ends the session, so that nothing goes
// on in the clear on a connection that asked for TLS.
PyObject *fail_start_tls(LDAPObject *self, Call &call, int rc) {
    // The error is raised before unbind runs, because unbind works on the same session and could
    // replace the error state that describes the failure. Its own result is ignored: the StartTLS
    // error is what the caller should see.
    call.failed(rc);
    call.run([&] { return ldaplib::unbind(call.session()); });
    // Later methods build their Call with the validity check on, so this is what makes them refuse
    // the closed session.
    self->valid = 0;
    return nullptr;
}

}  // namespace

// --- initialize --------------------------------------------------------------

const char initialize_doc[] =
    "initialize(uri [,tls_options=None [,plain_fallback=False]]) -> LDAPObject\n"
    "\n"
    "\tOpens a new connection with an LDAP server given by URI, and returns\n"
    "\tan LDAP object representative of this. uri holds one or more\n"
    "\tspace-separated LDAP URIs, tried in order: ldap://host:port,\n"
    "\tldaps://host:port (TLS from the start, port 636 by default) or\n"
    "\tldapi://path (a local socket, its path percent-encoded). The\n"
    "\tconnection is made at once, as by open().\n"
    "\n"
    "\ttls_options is a list of (option, value) tuples, applied in order\n"
    "\tto the new connection as set_option() would, before it connects:\n"
    "\tthe TLS settings, with which an ldaps:// server's certificate is\n"
    "\tchecked, and OPT_NETWORK_TIMEOUT. The connection starts from\n"
    "\tlibldap's configuration (ldap.conf, ldaprc, the LDAPTLS_* and\n"
    "\tLDAPNETWORK_TIMEOUT variables); the options given win over it.\n"
    "\n"
    "\tOnce an ldaps:// URI of the list answered and TLS failed there (its\n"
    "\tcertificate did not pass the check, or the handshake failed), only\n"
    "\tldaps:// URIs are tried after it: the plain ldap:// and ldapi:// ones\n"
    "\tare skipped, so a failed TLS connection never falls back to one in\n"
    "\tthe clear. A true plain_fallback allows that fall-back.\n"
    "\n"
    "\tEach attempt, the TCP connect and the TLS handshake, ends within\n"
    "\tthe network timeout (OPT_NETWORK_TIMEOUT; 10 seconds unless it or\n"
    "\tthe configuration says otherwise); Ctrl-C (a signal whose handler\n"
    "\traises) ends the call with that exception, and a signal whose\n"
    "\thandler returns does not disturb it.\n"
    "\n"
    "\tWhen no server answers (refused, timed out, unreachable),\n"
    "\tSERVER_DOWN is raised with (errno, text), as by open(); a URI that\n"
    "\tcannot be used raises LDAPError from errno (EINVAL, or ENAMETOOLONG\n"
    "\tfor an ldapi:// path). When one answers but the connection cannot\n"
    "\tbe secured,\n"
    "\tLDAPError is raised with a dict whose \"desc\" is \"Connect error\"\n"
    "\tand whose \"info\" gives the reason; one that accepts the TCP\n"
    "\tconnect but stops in the TLS handshake raises TIMEOUT. An ldapi://\n"
    "\tpath with a NUL (%00) in it raises LDAPError from EINVAL, one too\n"
    "\tlong for a socket address from ENAMETOOLONG.";

// Works in a fixed order: convert the arguments, create the session, wrap it in an object, apply
// the settings, connect. Bad arguments thus fail before a session exists, and the settings are in
// place before the first handshake.
PyObject *initialize_connection(PyObject *module, PyObject *args) {
    TextArg uri;
    PyObject *options = nullptr;
    int plain_fallback = 0;
    if (!PyArg_ParseTuple(args, "O&|Op:initialize", text_arg, &uri, &options, &plain_fallback))
        return nullptr;
    std::vector<TlsSetting> settings;
    // The vector lives until the function returns, which keeps the Python strings behind the text
    // pointers alive while they are applied.
    if (!tls_settings(options, &settings)) return nullptr;

    int err = 0;
    ldaplib::Session *session = ldaplib::create(uri.c_str, &err);  // no network yet
    if (!session) {
        // raise_ldap_error gets no session here and reads errno instead, so the code from create
        // has to be put there right before the call.
        errno = err;
        return raise_ldap_error(module_state(module), nullptr);
    }
    PyRef obj(new_ldap_object(module_state(module), session));
    // Without a wrapper nobody else owns the session, so it is destroyed by hand. Once obj exists,
    // the error paths below just return and let obj go.
    if (!obj) {
        ldaplib::destroy(session);  // never connected: nothing to send
        return nullptr;
    }
    auto *self = reinterpret_cast<LDAPObject *>(obj.get());
    // Applied in the order given, so when an option is listed twice the later value is set last.
    // The first one refused stops the call before anything is sent.
    for (const TlsSetting &setting : settings)
        if (apply(session, setting) != ldaplib::SUCCESS)
            return raise_ldap_error(state_of(self), session);
    // The usual validity check is switched off, as this call is the one that makes the connection.
    Call call(self, /*require_valid=*/false);
    if (!call.ok()) return nullptr;
    // err is shared with the lambda: connect may fill it with a socket error besides its result
    // code, and the two are weighed against each other below.
    int rc = call.run(
        [&] { return ldaplib::connect(session, &err, call.waiter(), 0, plain_fallback != 0); });
    if (rc == 0) return obj.release();
    // A refused connect leaves err at ECONNREFUSED and raises from that. If a signal handler
    // raised during the wait, its exception is already pending and must not be overwritten by a
    // socket error, so that case goes to call.failed, as do failures that left err at 0.
    if (err && !(rc == ldaplib::INTERRUPTED && PyErr_Occurred()))
        return raise_connect_error(call.state(), err);  // the socket's own error
    return call.failed(rc);
}

// --- TLS settings --------------------------------------------------------------

const char set_tls_option_doc[] =
    "set_tls_option(option, value) -> None\n"
    "get_tls_option(option) -> value\n"
    "\n"
    "\tSet or read one of this connection's TLS settings. They belong to\n"
    "\tthe connection alone: another connection, and the process-wide\n"
    "\tdefaults, never see them. Settings must come before the connection\n"
    "\tis secured (by start_tls_s(), or at once by initialize() for an\n"
    "\tldaps:// URI, which takes them as its tls_options); once TLS is in\n"
    "\tplace, set_tls_option raises LOCAL_ERROR.\n"
    "\n"
    "\tOPT_X_TLS_CACERTFILE and OPT_X_TLS_CACERTDIR name the file or the\n"
    "\tfolder of the CA certificates to trust (a folder's PEM files are\n"
    "\tread whatever their names, with either TLS library);\n"
    "\tOPT_X_TLS_CERTFILE and OPT_X_TLS_KEYFILE the client certificate and\n"
    "\tits key, sent when the server asks for one (for a SASL EXTERNAL\n"
    "\tbind). Their values are strings, or None to clear them; they read\n"
    "\tback None when unset.\n"
    "\tEach connection starts with those of libldap's configuration\n"
    "\t(TLS_CACERT, TLS_CACERTDIR, TLS_CERT, TLS_KEY in ldap.conf or\n"
    "\tldaprc, or the LDAPTLS_* variables). The first CA file or folder set\n"
    "\there replaces both configured ones (and the first certificate or\n"
    "\tkey both of those). When no CA is named at all, the system's CA\n"
    "\tstore is trusted, as the TLS library finds it.\n"
    "\n"
    "\tOPT_X_TLS_REQUIRE_CERT is the check of the server's certificate:\n"
    "\tOPT_X_TLS_DEMAND (the default, also OPT_X_TLS_HARD) needs a\n"
    "\tcertificate that verifies against the CA certificates and names\n"
    "\tthe host of the URI and is for a TLS server (by its key usage and\n"
    "\textended key usage); OPT_X_TLS_TRY fails only on a certificate that\n"
    "\tdoes not verify; OPT_X_TLS_ALLOW goes on whatever the certificate;\n"
    "\tOPT_X_TLS_NEVER does not check at all.\n"
    "\n"
    "\tOPT_X_TLS_PACKAGE reads the name of the TLS library (read-only).\n"
    "\tOPT_NETWORK_TIMEOUT is taken here too (see set_option). An\n"
    "\tunknown option, a level out of range or a read-only option raises\n"
    "\tValueError; a value of the wrong type raises TypeError.";

const char set_option_doc[] =
    "set_option(option, value) -> None\n"
    "get_option(option) -> value\n"
    "\n"
    "\tSet or read one of this connection's options: the TLS settings, as\n"
    "\tset_tls_option() takes them, OPT_NETWORK_TIMEOUT, and the SASL\n"
    "\toptions OPT_X_SASL_* (see sasl_interactive_bind_s).\n"
    "\n"
    "\tOPT_NETWORK_TIMEOUT bounds each attempt to make a connection, the\n"
    "\tTCP connect and the TLS handshake together: of start_tls_s(), of a\n"
    "\treferral's or a URL search's connection to another server, and\n"
    "\t(given to initialize() among its options) of the first connect. Its\n"
    "\tvalue is a number of seconds greater than 0, or None for the\n"
    "\tdefault: NETWORK_TIMEOUT of ldap.conf or the LDAPNETWORK_TIMEOUT\n"
    "\tvariable when set, else 10 seconds. It reads back the bound in\n"
    "\teffect, in seconds (a float). A call's own time limit, when shorter,\n"
    "\tends a connect sooner.";

// The value is converted before the Call is opened, so a wrong type or range is reported without
// touching the session, even on an object that is no longer valid.
PyObject *l_set_tls_option(LDAPObject *self, PyObject *args) {
    int option;
    PyObject *value;
    if (!PyArg_ParseTuple(args, "iO:set_tls_option", &option, &value)) return nullptr;
    // Stays on the stack until apply is done, holding the reference that its text points into.
    TlsSetting setting;
    if (!tls_setting(option, value, &setting)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    if (apply(call.session(), setting) != ldaplib::SUCCESS)
        return raise_ldap_error(call.state(), call.session());
    Py_RETURN_NONE;
}

// Reads back by kind, in the reverse of apply. Here the Call comes before the option lookup, so on
// an invalid object that error wins over an unknown option.
PyObject *l_get_tls_option(LDAPObject *self, PyObject *args) {
    int option;
    if (!PyArg_ParseTuple(args, "i:get_tls_option", &option)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    const TlsOptionRow *row = find_option(option);
    if (!row) return nullptr;
    // The session counts in microseconds and Python sees seconds: 2500000 reads back as 2.5.
    if (row->kind == Kind::SECONDS)
        return PyFloat_FromDouble(static_cast<double>(ldaplib::network_timeout(self->ldap)) / 1e6);
    if (row->kind == Kind::LEVEL) {
        int level = 0;
        if (ldaplib::get_tls_int(call.session(), option, &level) != ldaplib::SUCCESS)
            return raise_ldap_error(call.state(), call.session());
        return PyLong_FromLong(level);
    }
    // Text options and the read-only library name share this path.
    ldaplib::Text text;
    if (ldaplib::get_tls_text(call.session(), option, &text) != ldaplib::SUCCESS)
        return raise_ldap_error(call.state(), call.session());
    // An unset option has no text at all, which reads back as None and so stays distinct from an
    // empty string.
    if (!text) Py_RETURN_NONE;
    return text_from(text.get(), static_cast<Py_ssize_t>(std::strlen(text.get())));
}

// --- StartTLS ----------------------------------------------------------------

const char start_tls_s_doc[] =
    "start_tls_s() -> None\n"
    "\n"
    "\tSecures this plain connection with the StartTLS extended\n"
    "\toperation and this connection's TLS settings (see\n"
    "\tset_tls_option). Call it before binding, so that credentials never\n"
    "\tgo in the clear.\n"
    "\n"
    "\tIf it fails, the exception is raised and the connection is closed,\n"
    "\tas by unbind(): further method calls raise \"LDAP connection\n"
    "\tinvalid\", so nothing goes on in the clear on a connection that\n"
    "\tasked for TLS. A server that refuses StartTLS raises its result\n"
    "\t(PROTOCOL_ERROR when it does not offer it); a TLS failure or a\n"
    "\tcertificate that does not pass the check raises LDAPError with a\n"
    "\tdict whose \"desc\" is \"Connect error\" and whose \"info\" gives the\n"
    "\treason. On a connection that is already secured it raises\n"
    "\tLOCAL_ERROR and the connection stays as it was.";

PyObject *l_start_tls_s(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":start_tls_s")) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    // Must come before StartTLS is sent: a failure there ends the session, and in a nested call
    // the outer one would go on with a session that is gone.
    if (call.nested()) {
        // A rebind function may not close the session its caller is using.
        return raise_ldap_message(call.state(), "LDAP connection in use");
    }
    // Taken before the attempt, since the failure path depends on how the connection stood
    // beforehand. A second start_tls_s() on a secured connection fails but must leave it open; a
    // failed first one must close it.
    bool secured = ldaplib::tls_active(call.session());
    int rc = call.run([&] { return ldaplib::start_tls_s(call.session(), call.waiter()); });
    if (rc == ldaplib::SUCCESS) Py_RETURN_NONE;
    if (secured) return raise_ldap_error(call.state(), call.session());
    return fail_start_tls(self, call, rc);
}

// --- SASL EXTERNAL and WhoAmI --------------------------------------------------

const char sasl_external_bind_s_doc[] =
    "sasl_external_bind_s([authzid=None]) -> None\n"
    "\n"
    "\tBinds with the SASL EXTERNAL mechanism: the server takes the\n"
    "\tidentity the connection already carries, the client certificate\n"
    "\tof a TLS connection (see set_tls_option) or the user of the local\n"
    "\tprocess over ldapi://. authzid, when given, asks to act as another\n"
    "\tidentity (\"dn:...\" or \"u:...\"), which the server must allow.";

// The lambda borrows authzid from this frame, which is fine because run returns only when the bind
// is over. call.none turns the result code into None or an exception.
PyObject *l_sasl_external_bind_s(LDAPObject *self, PyObject *args) {
    TextArg authzid;
    if (!PyArg_ParseTuple(args, "|O&:sasl_external_bind_s", opt_text_arg, &authzid)) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    return call.none(call.run([&] {
        return ldaplib::sasl_external_bind_s(call.session(), authzid.c_str, call.waiter());
    }));
}

const char whoami_s_doc[] =
    "whoami_s() -> string\n"
    "\n"
    "\tAsks the server with the WhoAmI extended operation which identity\n"
    "\tthis connection is bound as, and returns it: \"dn:\" and a DN, \"u:\"\n"
    "\tand a user name, or the empty string for an anonymous connection.";

PyObject *l_whoami_s(LDAPObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ":whoami_s")) return nullptr;
    Call call(self);
    if (!call.ok()) return nullptr;
    ldaplib::ValuePtr authzid;
    int rc = call.run([&] { return ldaplib::whoami_s(call.session(), &authzid, call.waiter()); });
    // Tested before authzid is used, since only a successful answer is known to fill it.
    if (rc != ldaplib::SUCCESS) return call.failed(rc);
    // The length comes from the value itself, not from a terminator, so the zero-length answer for
    // an anonymous connection becomes an empty str.
    return text_from(authzid->data, static_cast<Py_ssize_t>(authzid->len));
}
