// Result chains to Python entry lists, in one pass over each entry.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "../kit/kit.h"
#include "convert.h"

namespace {

// The str objects for attribute names, by position in the entry. Entries of
// one search mostly share their attribute names and order, so a name is
// usually decoded (and hashed) once per search, not once per entry.
class NameCache {
public:
    ~NameCache() {
        if (thread_leaving) return;  // no interpreter lock (see module.h)
        for (Slot &slot : slots_) Py_XDECREF(slot.name);
    }
    // Borrowed reference, or null with an exception set.
    PyObject *get(std::size_t index, const ldaplib::Value &raw) {
        if (index < slots_.size()) {
            Slot &slot = slots_[index];
            if (slot.bytes.size() == raw.len &&
                std::memcmp(slot.bytes.data(), raw.data, raw.len) == 0)
                return slot.name;
        }
        PyObject *name = text_from(raw.data, static_cast<Py_ssize_t>(raw.len));
        if (!name) return nullptr;
        try {
            if (index >= slots_.size()) slots_.resize(index + 1);
            Slot &slot = slots_[index];
            slot.bytes.assign(raw.data, raw.len);
            Py_XDECREF(slot.name);
            slot.name = name;
        } catch (...) {
            Py_DECREF(name);
            PyErr_NoMemory();
            return nullptr;
        }
        return name;
    }

private:
    struct Slot {
        std::string bytes;
        PyObject *name = nullptr;
    };
    std::vector<Slot> slots_;
};

// A new list of bytes objects, one per value.
PyObject *value_list(const ldaplib::Value *values, std::size_t count) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; i++) {
        PyObject *value =
            PyBytes_FromStringAndSize(values[i].data, static_cast<Py_ssize_t>(values[i].len));
        if (!value) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    return list.release();
}

// A new dict sized for count items, so that filling it never grows it: an
// entry's dict made empty was resized once or twice on the way, a fifth of
// the time the objects of a large result take. The sized constructor is
// CPython's own (3.9 to 3.13 at least); other versions start empty.
PyObject *new_dict(std::size_t count) {
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_LIMITED_API)
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(count));
#else
    (void)count;
    return PyDict_New();
#endif
}

// Appends the items of more to list.
int extend(PyObject *list, PyObject *more) {
    return PyList_SetSlice(list, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, more);
}

// Pauses the cyclic garbage collector for the life of the guard. A large
// result makes millions of new containers; each generation-0 pass would walk
// the growing result again and again. No Python code runs meanwhile. Each
// interpreter has a collector of its own, and the guard keeps that
// interpreter's lock from start to end (nothing in the loop gives it up), so
// no two pauses of one collector overlap: the guard records whether the
// collector was on and puts that back, and one that the user had turned off
// stays off. A count shared by the process would let one interpreter's end
// switch on another's collector, or leave it off.
class CollectorPause {
public:
#if PY_VERSION_HEX >= 0x030A0000
    CollectorPause() : resume_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (resume_ && !thread_leaving) PyGC_Enable();
    }

private:
    bool resume_;
#endif
};

// Appends the batch's entries to list as (dn, {name: [values]}) tuples: 0 or
// -1 with an exception set. The tight loop that makes the objects; the
// decoding was done before, without the interpreter lock.
int append_batch(PyObject *list, NameCache &names, const ldaplib::EntryBatch &batch) {
    CollectorPause pause;
    for (const ldaplib::EntryBatch::Entry &entry : batch.entries) {
        PyRef dn(text_from(entry.dn.data, static_cast<Py_ssize_t>(entry.dn.len)));
        PyRef attrs(new_dict(entry.count));
        if (!dn || !attrs) return -1;
        for (std::size_t i = 0; i < entry.count; i++) {
            const ldaplib::EntryBatch::Attribute &attr = batch.attributes[entry.first + i];
            PyObject *name = names.get(i, attr.name);
            if (!name) return -1;
            PyRef value_objs(value_list(batch.values.data() + attr.first, attr.count));
            if (!value_objs) return -1;
            PyObject *stored = PyDict_SetDefault(attrs.get(), name, value_objs.get());
            if (!stored) return -1;
            // A name seen before in this entry: its values join the first list.
            if (stored != value_objs.get() && extend(stored, value_objs.get()) < 0) return -1;
        }
        PyObject *pair = PyTuple_New(2);
        if (!pair) return -1;
        PyTuple_SET_ITEM(pair, 0, dn.release());
        PyTuple_SET_ITEM(pair, 1, attrs.release());
        int rc = PyList_Append(list, pair);
        Py_DECREF(pair);
        if (rc < 0) return -1;
    }
    return 0;
}

}  // namespace

int entries_to_list(ldaplib::Session *session, ldaplib::MessagePtr chain, PyRef *out) {
    EntryList list;
    int rc = list.append(session, std::move(chain));
    if (rc < 0) return rc;
    out->reset(list.release());
    return *out ? 0 : -1;
}

struct EntryList::Names : NameCache {};

EntryList::EntryList() : list_(PyList_New(0)), names_(new (std::nothrow) Names) {}

EntryList::~EntryList() {
    if (!thread_leaving) Py_XDECREF(list_);  // else no interpreter lock (see module.h)
    delete names_;
}

int EntryList::append(ldaplib::Session *session, ldaplib::MessagePtr chain) {
    if (!list_ || !names_) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    // The thread's own batch, cleared after each use, so that a result taken
    // one entry at a time does not allocate its arrays again for each entry.
    thread_local ldaplib::EntryBatch spare;
    ldaplib::EntryBatch local;
    ldaplib::EntryBatch &batch = spare.messages.empty() ? spare : local;
    struct Clear {
        ldaplib::EntryBatch &batch;
        ~Clear() { batch.clear(); }
    } clear{batch};
    if (ldaplib::decode_entries(session, std::move(chain), &batch) != ldaplib::SUCCESS)
        return SESSION_FAILED;
    return append(batch);
}

int EntryList::append(const ldaplib::EntryBatch &batch) {
    if (!list_ || !names_) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    return append_batch(list_, *names_, batch);
}

PyObject *EntryList::release() {
    if (!list_ || !names_) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    return std::exchange(list_, nullptr);
}
