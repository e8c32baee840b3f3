// Module start-up and the DN utilities.
#include "module.h"

#include <cerrno>
#include <cstring>

#include "../connection/ldap_object.h"
#include "../errors/errors.h"
#include "../kit/state.h"
#include "../ldaplib/ldaplib.h"

namespace {

const char dn2ufn_doc[] =
    "dn2ufn(dn) -> string\n"
    "\n"
    "\tTurns the DN into a more user-friendly form, stripping off type\n"
    "\tnames. See RFC 1781 \"Using the Directory to Achieve User Friendly\n"
    "\tNaming\" for more details on the UFN format.";

// A null result can mean lack of memory or a library error, and errno tells them apart.
PyObject *dn2ufn(PyObject *module, PyObject *args) {
    TextArg dn;
    if (!PyArg_ParseTuple(args, "O&:dn2ufn", text_arg, &dn)) return nullptr;
    ldaplib::Text ufn = ldaplib::dn2ufn(dn.c_str);
    if (!ufn) {
        // errno is read straight after the call, before anything else can overwrite it.
        if (errno == ENOMEM) return PyErr_NoMemory();
        return raise_ldap_error(module_state(module), nullptr);
    }
    // ufn still owns the C string while text_from reads it, and its length comes from strlen
    // because the result carries no size.
    return text_from(ufn.get(), static_cast<Py_ssize_t>(std::strlen(ufn.get())));
}

const char explode_dn_doc[] =
    "explode_dn(dn [, notypes=0]) -> list\n"
    "\n"
    "\tThis function takes the DN and breaks it up into its component\n"
    "\tparts (its RDNs). Each part is known as an RDN. If notypes is\n"
    "\tnon-zero, only the values of the RDNs are returned, without their\n"
    "\ttypes. For example, the DN \"cn=Bob, c=US\" would be returned as\n"
    "\teither [\"cn=Bob\", \"c=US\"] or [\"Bob\", \"US\"] depending on\n"
    "\twhether notypes was 0 or 1, respectively.";

// Copies the library's null-terminated array of C strings into a list of str, in the same order.
// parts owns the array until the function returns, including on the error paths.
PyObject *explode_dn(PyObject *module, PyObject *args) {
    TextArg dn;
    // Stays 0, which keeps the types, when the caller leaves the argument out.
    int notypes = 0;
    if (!PyArg_ParseTuple(args, "O&|i:explode_dn", text_arg, &dn, &notypes)) return nullptr;
    ldaplib::TextArray parts = ldaplib::explode_dn(dn.c_str, notypes);
    if (!parts) return raise_ldap_error(module_state(module), nullptr);
    // The number of parts is not known beforehand, so the list starts empty and grows. Unlike
    // PyList_SET_ITEM, PyList_Append takes a reference of its own, so part keeps and drops its own
    // one.
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (char **p = parts.get(); *p; p++) {
        PyRef part(text_from(*p, static_cast<Py_ssize_t>(std::strlen(*p))));
        if (!part || PyList_Append(list.get(), part.get()) < 0) return nullptr;
    }
    return list.release();
}

const char is_ldap_url_doc[] =
    "is_ldap_url(url) -> int\n"
    "\n"
    "\tThis function returns true if url `looks like' an LDAP URL (as\n"
    "\topposed to some other kind of URL).";

// Needs no module state, hence the unnamed first parameter. The library's answer is passed on as
// an int, not turned into a bool.
PyObject *is_ldap_url(PyObject *, PyObject *args) {
    TextArg url;
    if (!PyArg_ParseTuple(args, "O&:is_ldap_url", text_arg, &url)) return nullptr;
    return PyLong_FromLong(ldaplib::is_ldap_url(url.c_str));
}

// The null row ends the table for register_functions. A function added here also needs a row in
// kFunctionSignatures to get its parameters into its doc string.
PyMethodDef module_functions[] = {
    {"open", guarded<open_connection>, METH_VARARGS, open_doc},
    {"dn2ufn", guarded<dn2ufn>, METH_VARARGS, dn2ufn_doc},
    {"explode_dn", guarded<explode_dn>, METH_VARARGS, explode_dn_doc},
    {"is_ldap_url", guarded<is_ldap_url>, METH_VARARGS, is_ldap_url_doc},
    {"initialize", guarded<initialize_connection>, METH_VARARGS, initialize_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The functions' parameters, as src/_ldap.pyi has them (tests/test_stub.py
// compares the two), for the head of their doc strings.
constexpr TextSignature kFunctionSignatures[] = {
    {"open", "(host, port=0, /)"},
    {"dn2ufn", "(dn, /)"},
    {"explode_dn", "(dn, notypes=0, /)"},
    {"is_ldap_url", "(url, /)"},
    {"initialize", "(uri, tls_options=None, plain_fallback=False, /)"},
    {"_exception", "(name, args, /)"},
    {"encode_paged", "(size, cookie=b'')"},
    {"decode_paged", "(value, /)"},
    {"encode_sort", "(keys, /)"},
    {"decode_sort", "(value, /)"},
    {"encode_vlv", "(before, after, offset=0, count=0, value=None, context=None)"},
    {"decode_vlv", "(value, /)"},
    {"encode_assertion", "(filter, /)"},
    {"encode_read", "(attrs, /)"},
    {"decode_read", "(value, /)"},
    {"encode_proxy_authz", "(authzid, /)"},
    {"decode_password_policy", "(value, /)"},
    {"encode_sd_flags", "(flags, /)"},
    {"encode_dirsync", "(flags=0, max_bytes=0, cookie=b'')"},
    {"decode_dirsync", "(value, /)"},
    {"str2dn", "(dn, flags=16)"},
    {"dn2str", "(rdns, flags=16)"},
    {"escape_filter_value", "(value, /)"},
    {nullptr, nullptr},
};

// The module definition gets an empty table because exec_module adds the functions itself, after
// their signatures are in place. Listing them in the definition would bind them when the module
// object is created, before that step.
PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

const char module_doc[] =
    "LDAP directory access over OpenLDAP's libldap.\n"
    "\n"
    "open(host [, port]) and initialize(uri [, tls_options]) connect to a\n"
    "server and return a connection, an LDAP object. Its methods bind,\n"
    "search, add, modify, rename, compare and delete entries, each either\n"
    "synchronously (the _s forms, which wait and answer the outcome) or by\n"
    "message id, answered later by result(); the *_ext forms add LDAPv3\n"
    "controls. A connection is a context manager that unbinds on leaving\n"
    "the with block, and search_iter() hands out a search's entries one at\n"
    "a time. Every library failure raises the LDAPError subclass of its\n"
    "result code, such as NO_SUCH_OBJECT. help(_ldap.LDAP) lists the\n"
    "methods.";

// --- each import's state -------------------------------------------------

ModuleState *state_of(PyObject *module) { return module_state(module); }

// Shows the garbage collector every reference the state holds. A new object field in ModuleState
// has to be added both here and in clear_module, or a cycle through it cannot be found or broken.
int traverse_module(PyObject *module, visitproc visit, void *arg) {
    ModuleState *state = state_of(module);
    // The collector may reach a module whose state is not allocated yet, and there is nothing to
    // visit then.
    if (!state) return 0;
    Py_VISIT(state->ldap_type);
    Py_VISIT(state->search_iterator_type);
    Py_VISIT(state->ldap_error);
    // Py_VISIT skips null, so a state only partly filled by a failed import can be walked. It also
    // returns from this function at once if visit answers non-zero.
    for (PyObject *cls : state->error_classes) Py_VISIT(cls);
    Py_VISIT(state->reverse_map);
    Py_VISIT(state->forward_map);
    Py_VISIT(state->rebind_func);
    Py_VISIT(reinterpret_cast<PyObject *>(state->rebind_ld));
    return 0;
}

// Can run more than once for the same module, first from the collector and then from free_module:
// Py_CLEAR nulls each field before dropping its reference, so a second pass finds nothing to drop.
int clear_module(PyObject *module) {
    ModuleState *state = state_of(module);
    if (!state) return 0;
    Py_CLEAR(state->ldap_type);
    Py_CLEAR(state->search_iterator_type);
    Py_CLEAR(state->ldap_error);
    // The loop variable is a reference so that the array's own slot is nulled. With a copy, the
    // slot would keep a pointer to a class already released, and the next pass would drop it
    // again.
    for (PyObject *&cls : state->error_classes) Py_CLEAR(cls);
    Py_CLEAR(state->reverse_map);
    Py_CLEAR(state->forward_map);
    Py_CLEAR(state->rebind_func);
    Py_CLEAR(state->rebind_ld);
    return 0;
}

void free_module(void *module) { clear_module(static_cast<PyObject *>(module)); }

// The state starts zeroed. Fills the module in its fixed order. 0 ok, -1
// with the error set; a failed import's module is freed with what it holds.
int exec_module(PyObject *module);

// The exec slot runs once for each module object made from the definition, which is what gives
// each import its own types and maps. The slot for subinterpreters exists only from Python 3.12,
// hence the version test, and the zero row ends the list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(guarded<exec_module>)},
#if PY_VERSION_HEX >= 0x030C0000
    // Subinterpreters, with a lock of their own too: every Python object is
    // the import's (in its state, found from the module or an object's
    // type), and what the process shares is C data under locks of its own
    // (the signed method tables, ldaplib's registries) or read-only after
    // start-up. Library calls already run without any interpreter lock.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

// sizeof(ModuleState) makes Python allocate a separate state with each module object; multi-phase
// start-up requires a size that is not negative.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_ldap",         module_doc,   sizeof(ModuleState),  no_functions,
    module_slots,          traverse_module, clear_module, guarded<free_module>,
};

// Any step may fail and return -1 without undoing the earlier ones, because what they made is
// already owned by the state or the dict and goes away with the module.
int exec_module(PyObject *module) {
    ModuleState *state = state_of(module);
    if (!state) return -1;
    PyObject *dict = PyModule_GetDict(module);  // borrowed
    if (!dict) return -1;
    // The state holds the reference to each type, and the same object is bound as LDAP or
    // SearchIterator near the end.
    state->ldap_type = new_ldap_type(module);
    if (!state->ldap_type) return -1;
    state->search_iterator_type = new_search_iterator_type(module);
    if (!state->search_iterator_type) return -1;
    PyRef version(PyUnicode_FromString("LDAPMODULE_VERSION"));
    if (!version || PyDict_SetItemString(dict, "__version__", version.get()) < 0) return -1;
    if (add_constants(state, dict) < 0) return -1;
    if (add_exceptions(module, state, dict) < 0) return -1;
    // One signature list serves all four tables, so its names come from several source files. The
    // tables are signed before any function object is made from them.
    if (add_text_signatures(module_functions, kFunctionSignatures) < 0 ||
        add_text_signatures(error_functions, kFunctionSignatures) < 0 ||
        add_text_signatures(codec_functions, kFunctionSignatures) < 0 ||
        add_text_signatures(dn_functions, kFunctionSignatures) < 0)
        return -1;
    // All tables go into the same dict, so a name used in two of them would silently end up as the
    // function registered last.
    if (register_functions(module, dict, module_functions) < 0) return -1;
    if (register_functions(module, dict, error_functions) < 0) return -1;
    if (register_functions(module, dict, codec_functions) < 0) return -1;
    if (register_functions(module, dict, dn_functions) < 0) return -1;
    // The connection and iterator types, for isinstance() and annotations;
    // neither can be called.
    if (PyDict_SetItemString(dict, "LDAP", state->ldap_type) < 0 ||
        PyDict_SetItemString(dict, "SearchIterator", state->search_iterator_type) < 0)
        return -1;
#ifdef LDAPLIB_FAULTS
    // Present only in builds that define LDAPLIB_FAULTS; these functions are registered without
    // signatures.
    if (register_functions(module, dict, fault_functions) < 0) return -1;
#endif
    return 0;
}

}  // namespace

// Makes one function object for each row up to the one with a null ml_meth. The module is passed
// as self, which is how functions such as dn2ufn find their state, and its name becomes their
// __module__.
int register_functions(PyObject *module, PyObject *dict, PyMethodDef *table) {
    PyRef name(PyModule_GetNameObject(module));
    if (!name) return -1;
    for (PyMethodDef *row = table; row->ml_meth; row++) {
        // The function object keeps a pointer to row instead of a copy, so a table passed here
        // must live as long as the functions do; the ones in this program are static.
        PyRef function(PyCFunction_NewEx(row, module, name.get()));
        if (!function || PyDict_SetItemString(dict, row->ml_name, function.get()) < 0) return -1;
    }
    return 0;
}

// Multi-phase start-up: this only hands back the definition. Python then creates the module with
// its state and calls exec_module through the slot, so no Python objects of this module belong
// here.
PyMODINIT_FUNC PyInit__ldap() { return PyModuleDef_Init(&module_def); }
