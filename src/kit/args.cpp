// Argument converters shared by every function and method.
#include <cstring>

#include "kit.h"

// Turns Python str, bytes or None arguments into C pointers with a length, each paired with a
// reference that keeps the memory alive. text_view does the basic conversion, text_c_str adds the
// refusal of embedded NULs, and text_arg stores that result in a TextArg for PyArg_ParseTuple. The
// converters answer 1 for success and 0 with a Python error set, while the view functions answer
// null. Secrets given as str skip text_view, so their bytes land in a buffer that can be wiped.
const char *text_view(PyObject *obj, PyRef *owner, Py_ssize_t *size) {
    if (PyUnicode_Check(obj)) {
        const char *p = PyUnicode_AsUTF8AndSize(obj, size);
        if (p) {
            *owner = PyRef::borrow(obj);
            return p;
        }
        // Lone surrogates (a server's undecodable bytes) go back as they came.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
        PyErr_Clear();
        // The lone surrogate U+DCFF, for example, becomes the single byte 0xFF here.
        PyRef b(PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
        if (!b) return nullptr;
        *size = PyBytes_GET_SIZE(b.get());
        // The move below hands over the reference, not the bytes, so q stays valid for as long as
        // *owner holds them.
        const char *q = PyBytes_AS_STRING(b.get());
        *owner = std::move(b);
        return q;
    }
    if (PyBytes_Check(obj)) {
        *owner = PyRef::borrow(obj);
        *size = PyBytes_GET_SIZE(obj);
        return PyBytes_AS_STRING(obj);
    }
    PyErr_Format(PyExc_TypeError, "expected str or bytes, not %.100s", Py_TYPE(obj)->tp_name);
    return nullptr;
}

const char *text_c_str(PyObject *obj, PyRef *owner, Py_ssize_t *size) {
    const char *p = text_view(obj, owner, size);
    if (!p) return nullptr;
    // libldap reads a text up to its first NUL: a NUL inside would cut it short.
    if (std::memchr(p, '\0', static_cast<size_t>(*size))) {
        owner->reset();
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return p;
}

PyObject *owned_items(PyObject *seq, const char *message) {
    PyRef items(PySequence_Fast(seq, message));
    // PySequence_Fast answers a list as it is, still the caller's to change.
    if (items && items.get() == seq && PyList_Check(seq)) return PyList_AsTuple(seq);
    return items.release();
}

int text_arg(PyObject *obj, void *out) {
    auto *t = static_cast<TextArg *>(out);
    PyRef owner;
    Py_ssize_t size = 0;
    const char *p = text_c_str(obj, &owner, &size);
    if (!p) return 0;
    // The target is written only after the conversion succeeded, so a refused argument leaves it
    // as it was.
    t->owner = std::move(owner);
    t->c_str = p;
    t->size = size;
    return 1;
}

int opt_text_arg(PyObject *obj, void *out) {
    if (obj == Py_None) {
        auto *t = static_cast<TextArg *>(out);
        t->owner.reset();
        // Null marks None; an empty str or bytes gives a non-null pointer with size 0.
        t->c_str = nullptr;
        t->size = 0;
        return 1;
    }
    return text_arg(obj, out);
}

int value_arg(PyObject *obj, void *out) {
    auto *t = static_cast<TextArg *>(out);
    if (PyBytes_Check(obj)) {
        t->owner = PyRef::borrow(obj);
        t->c_str = PyBytes_AS_STRING(obj);
        t->size = PyBytes_GET_SIZE(obj);
        return 1;
    }
    if (PyUnicode_Check(obj)) {
        PyRef b(PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
        if (!b) return 0;
        // Pointer and size are read before the move, which leaves b null.
        t->c_str = PyBytes_AS_STRING(b.get());
        t->size = PyBytes_GET_SIZE(b.get());
        t->owner = std::move(b);
        return 1;
    }
    PyErr_Format(PyExc_TypeError, "expected bytes or str, not %.100s", Py_TYPE(obj)->tp_name);
    return 0;
}

// Runs before the base part drops owner, so the buffer still exists; a count above 1 means another
// holder, and the bytes stay.
SecretArg::~SecretArg() {
    // Only a buffer this argument made is wiped; the caller's bytes are theirs.
    if (wipe && owner && Py_REFCNT(owner.get()) == 1)
        std::memset(PyBytes_AS_STRING(owner.get()), 0,
                    static_cast<size_t>(PyBytes_GET_SIZE(owner.get())));
}

int secret_arg(PyObject *obj, void *out) {
    auto *t = static_cast<SecretArg *>(out);
    if (!PyUnicode_Check(obj)) return text_arg(obj, out);
    PyRef b(PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
    if (!b) return 0;
    // Set ahead of the NUL check, so a refused secret is wiped too.
    t->wipe = true;
    t->c_str = PyBytes_AS_STRING(b.get());
    t->size = PyBytes_GET_SIZE(b.get());
    t->owner = std::move(b);
    // strlen stops at the first NUL: "a\0b" gives 1 against a size of 3 and is refused.
    if (std::strlen(t->c_str) != static_cast<size_t>(t->size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return 0;
    }
    return 1;
}

int opt_secret_arg(PyObject *obj, void *out) {
    if (obj == Py_None) return opt_text_arg(obj, out);
    return secret_arg(obj, out);
}
