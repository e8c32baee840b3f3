// Exception classes and error raising.
#include "errors.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "../kit/kit.h"
#include "../kit/state.h"
#include "../ldaplib/ldaplib.h"

namespace {

constexpr int kMaxCode = kMaxErrorCode;

// Stores text under key when it is non-empty; a string that cannot be made
// leaves the key out.
void put_text(PyObject *dict, const char *key, const char *text) {
    if (!text || !*text) return;
    PyRef value(text_from(text, static_cast<Py_ssize_t>(std::strlen(text))));
    if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) PyErr_Clear();
}

// The name under which the module binds cls, one of the calling
// interpreter's own classes; null for any other class (one a user derived).
const char *class_name(ModuleState *state, PyObject *cls) {
    if (cls == state->ldap_error) return "LDAPError";
    for (const ldaplib::NamedInt *row = ldaplib::kResultCodes; row->name; ++row)
        if (state->error_classes[row->value] == cls) return row->name;
    return nullptr;
}

// The class the module binds under name (borrowed), or null.
PyObject *class_named(ModuleState *state, const char *name) {
    if (std::strcmp(name, "LDAPError") == 0) return state->ldap_error;
    for (const ldaplib::NamedInt *row = ldaplib::kResultCodes; row->name; ++row)
        if (std::strcmp(row->name, name) == 0) return state->error_classes[row->value];
    return nullptr;
}

// LDAPError.__reduce__, as a function of module (the import whose classes
// these are) that LDAPError binds as a method of its instances. The
// classes' module "ldap" cannot be imported, so pickle could not find a
// class by its module and name: the module's own classes reduce to
// _ldap._exception(name, args) with the state BaseException.__reduce__
// gives (the instance's __dict__). A class derived from them elsewhere
// reduces as BaseException does. New reference, or null with the error set.
PyObject *reduce_error(PyObject *module, PyObject *self) {
    PyRef base_reduce(PyObject_GetAttrString(PyExc_BaseException, "__reduce__"));
    if (!base_reduce) return nullptr;
    PyRef reduced(PyObject_CallOneArg(base_reduce.get(), self));
    if (!reduced) return nullptr;
    const char *name =
        class_name(module_state(module), reinterpret_cast<PyObject *>(Py_TYPE(self)));
    if (!name) return reduced.release();
    // BaseException gives (type(self), args) or (type(self), args, state).
    if (!PyTuple_Check(reduced.get()) || PyTuple_GET_SIZE(reduced.get()) < 2) {
        PyErr_SetString(PyExc_SystemError, "BaseException.__reduce__ gave no (type, args)");
        return nullptr;
    }
    // The function pickle finds again by its __module__ (the name the module
    // was imported under) and name: the module's own, or that of the import
    // which replaced it in sys.modules, as pickle would load it.
    PyRef name_object(PyModule_GetNameObject(module));
    if (!name_object) return nullptr;
    PyRef current(PyImport_GetModule(name_object.get()));
    if (!current && PyErr_Occurred()) return nullptr;
    PyRef remake(PyObject_GetAttrString(current ? current.get() : module, "_exception"));
    if (!remake) return nullptr;
    PyRef call_args(Py_BuildValue("(sO)", name, PyTuple_GET_ITEM(reduced.get(), 1)));
    if (!call_args) return nullptr;
    Py_ssize_t size = PyTuple_GET_SIZE(reduced.get());
    PyRef out(PyTuple_New(size));
    if (!out) return nullptr;
    PyTuple_SET_ITEM(out.get(), 0, remake.release());
    PyTuple_SET_ITEM(out.get(), 1, call_args.release());
    for (Py_ssize_t i = 2; i < size; i++) {
        PyObject *item = PyTuple_GET_ITEM(reduced.get(), i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(out.get(), i, item);
    }
    return out.release();
}

PyMethodDef reduce_def = {"__reduce__", guarded<reduce_error>, METH_O,
                          "Helper for pickle: the exception as _ldap._exception(name, args)."};

const char exception_doc[] =
    "_exception(name, args) -> LDAPError\n"
    "\n"
    "\tMakes an exception of the module's class bound under name (LDAPError\n"
    "\tor a result code's class) with the tuple args as its arguments. The\n"
    "\tmodule's exceptions pickle as a call of this function.";

// _exception(name, args): new reference, or null with the error set.
PyObject *remake_exception(PyObject *module, PyObject *args) {
    const char *name = nullptr;
    PyObject *call_args = nullptr;
    if (!PyArg_ParseTuple(args, "sO!:_exception", &name, &PyTuple_Type, &call_args)) return nullptr;
    PyObject *cls = class_named(module_state(module), name);
    if (!cls) return PyErr_Format(PyExc_ValueError, "no exception class named %s", name);
    return PyObject_Call(cls, call_args, nullptr);
}

}  // namespace

PyMethodDef error_functions[] = {
    {"_exception", guarded<remake_exception>, METH_VARARGS, exception_doc},
    {nullptr, nullptr, 0, nullptr},
};

int add_exceptions(PyObject *module, ModuleState *state, PyObject *dict) {
    PyObject *base = PyErr_NewException("ldap.LDAPError", nullptr, nullptr);
    if (!base) return -1;
    state->ldap_error = base;
    PyRef name(PyModule_GetNameObject(module));
    if (!name) return -1;
    PyRef function(PyCFunction_NewEx(&reduce_def, module, name.get()));
    if (!function) return -1;
    PyRef reduce(PyInstanceMethod_New(function.get()));
    if (!reduce || PyObject_SetAttrString(base, "__reduce__", reduce.get()) < 0) return -1;
    if (PyDict_SetItemString(dict, "LDAPError", base) < 0 ||
        PyDict_SetItemString(dict, "error", base) < 0)
        return -1;
    // One table both creates the classes and picks the class when raising.
    for (const ldaplib::NamedInt *row = ldaplib::kResultCodes; row->name; ++row) {
        if (row->value < 0 || row->value > kMaxCode) {
            PyErr_Format(PyExc_SystemError, "result code %d of %s has no class slot", row->value,
                         row->name);
            return -1;
        }
        std::string qualified = std::string("ldap.") + row->name;
        PyObject *cls = PyErr_NewException(qualified.c_str(), base, nullptr);
        if (!cls) return -1;
        state->error_classes[row->value] = cls;
        if (PyDict_SetItemString(dict, row->name, cls) < 0) return -1;
    }
    return 0;
}

PyObject *raise_ldap_message(ModuleState *state, const char *message) {
    PyErr_SetString(state->ldap_error, message);
    return nullptr;
}

PyObject *raise_ldap_code(ModuleState *state, int code, const char *matched, const char *info,
                          PyObject *extra) {
    if (PyErr_Occurred()) return nullptr;
    if (code == ldaplib::NO_MEMORY) return PyErr_NoMemory();
    PyObject *cls = state->ldap_error;
    if (code >= 0 && code <= kMaxCode && state->error_classes[code])
        cls = state->error_classes[code];
    PyRef value(PyDict_New());
    if (!value) return nullptr;
    put_text(value.get(), "desc", ldaplib::err2string(code));
    put_text(value.get(), "matched", matched);
    put_text(value.get(), "info", info);
    if (extra && PyDict_Update(value.get(), extra) < 0) return nullptr;
    PyErr_SetObject(cls, value.get());
    return nullptr;
}

PyObject *raise_ldap_error(ModuleState *state, ldaplib::Session *session) {
    if (PyErr_Occurred()) return nullptr;
    if (!session) {
        if (errno == 0) errno = EINVAL;  // an errno pair never reads "Success"
        return PyErr_SetFromErrno(state->ldap_error);
    }
    return raise_ldap_error(state, session, nullptr);
}

PyObject *raise_ldap_error(ModuleState *state, ldaplib::Session *session, PyObject *extra) {
    if (PyErr_Occurred()) return nullptr;
    int code = 0;
    ldaplib::Text matched, info;
    ldaplib::error_state(session, &code, &matched, &info);
    // A referral's URLs go under "referrals", before extra's items.
    ldaplib::TextArray urls = ldaplib::error_referrals(session);
    PyRef items;
    if (urls && urls.get()[0]) {
        items.reset(PyDict_New());
        PyRef list(PyList_New(0));
        if (!items || !list) return nullptr;
        for (char **url = urls.get(); *url; url++) {
            PyRef u(text_from(*url, static_cast<Py_ssize_t>(std::strlen(*url))));
            if (!u || PyList_Append(list.get(), u.get()) < 0) return nullptr;
        }
        if (PyDict_SetItemString(items.get(), "referrals", list.get()) < 0) return nullptr;
        if (extra && PyDict_Update(items.get(), extra) < 0) return nullptr;
        extra = items.get();
    }
    return raise_ldap_code(state, code, matched.get(), info.get(), extra);
}

PyObject *raise_connect_error(ModuleState *state, int err) {
    if (PyErr_Occurred()) return nullptr;
    errno = err ? err : EINVAL;
    PyObject *cls = state->ldap_error;
    if (errno != EINVAL && errno != ENAMETOOLONG && errno != ENOMEM) {
        PyObject *down = state->error_classes[ldaplib::SERVER_DOWN];
        if (down) cls = down;
    }
    return PyErr_SetFromErrno(cls);
}
