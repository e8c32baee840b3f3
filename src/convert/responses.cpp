// The data of final results that are neither entries nor a code alone.
#include "../kit/kit.h"
#include "convert.h"

PyObject *extended_pair(const ldaplib::Response &r) {
    PyRef name = r.has_name ? PyRef(text_from(r.name.data(), (Py_ssize_t)r.name.size()))
                            : PyRef::borrow(Py_None);
    PyRef value = r.has_value
                      ? PyRef(PyBytes_FromStringAndSize(r.value.data(), (Py_ssize_t)r.value.size()))
                      : PyRef::borrow(Py_None);
    if (!name || !value) return nullptr;
    return PyTuple_Pack(2, name.get(), value.get());
}
