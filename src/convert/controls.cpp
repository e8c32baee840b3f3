// Controls between Python's (oid, criticality, value) tuples and the layer's.
#include "../kit/kit.h"
#include "convert.h"

// Translates LDAP controls between Python tuples and the ldaplib::Controls list, one function for
// each direction. Both keep the order of the controls and the difference between no value (None)
// and an empty one (b""). Going in, the answer is 1 or 0 with an exception set, and after a 0 the
// output may hold the controls converted so far, so callers must not use it.
int controls_from_sequence(PyObject *seq, ldaplib::Controls *out) {
    // Cleared first, so that None means no controls even when the caller reuses a list.
    out->clear();
    if (seq == Py_None) return 1;
    // A str is itself a sequence; without this test "1.2" would be taken as three items.
    if (PyUnicode_Check(seq) || PyBytes_Check(seq) || !PySequence_Check(seq)) {
        PyErr_Format(PyExc_TypeError,
                     "controls must be a list of (oid, criticality, value) tuples or None, not "
                     "%.100s",
                     Py_TYPE(seq)->tp_name);
        return 0;
    }
    PyRef items(owned_items(seq, "controls must be a sequence"));
    if (!items) return 0;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PySequence_Fast_GET_ITEM(items.get(), i);
        PyObject *oid, *critical, *value;
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
            PyErr_Format(PyExc_TypeError,
                         "a control is an (oid, criticality, value) tuple, not %.100s",
                         Py_TYPE(item)->tp_name);
            return 0;
        }
        // These references are borrowed from the tuple, which items keeps alive.
        oid = PyTuple_GET_ITEM(item, 0);
        critical = PyTuple_GET_ITEM(item, 1);
        value = PyTuple_GET_ITEM(item, 2);
        ldaplib::Control c;
        PyRef owner;
        Py_ssize_t size;
        const char *text = text_c_str(oid, &owner, &size);
        if (!text) return 0;
        if (size == 0) {  // libldap would send it as it is
            PyErr_SetString(PyExc_ValueError, "a control's OID must not be empty");
            return 0;
        }
        c.oid.assign(text, static_cast<size_t>(size));
        // Any Python object may stand for the criticality; a negative answer means its truth test
        // raised.
        int truth = PyObject_IsTrue(critical);
        if (truth < 0) return 0;
        c.critical = truth != 0;
        if (value != Py_None) {
            if (!PyBytes_Check(value)) {
                PyErr_Format(PyExc_TypeError, "a control's value must be bytes or None, not %.100s",
                             Py_TYPE(value)->tp_name);
                return 0;
            }
            // Set apart from the bytes, since b"" is a value of length 0 and None is no value.
            // Copying by size keeps null bytes inside the value.
            c.has_value = true;
            c.value.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
        }
        out->push_back(std::move(c));
    }
    return 1;
}

PyObject *controls_to_list(const ldaplib::Controls &controls) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(controls.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const ldaplib::Control &c : controls) {
        // The None branch takes a new reference, so value can be released the same way in both
        // cases.
        PyRef value = c.has_value ? PyRef(PyBytes_FromStringAndSize(
                                        c.value.data(), static_cast<Py_ssize_t>(c.value.size())))
                                  : PyRef::borrow(Py_None);
        if (!value) return nullptr;
        // Py_BuildValue takes its own references, so value may go at the end of the round.
        PyObject *item =
            Py_BuildValue("(s#OO)", c.oid.data(), static_cast<Py_ssize_t>(c.oid.size()),
                          c.critical ? Py_True : Py_False, value.get());
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference to item. Slots not yet filled are null, which
        // the list copes with if an early return frees it.
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}
