// Result chains to Python entry lists, in one pass over each entry.
#include <strings.h>

#include <cctype>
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
    // Borrowed reference, or null with an exception set. With a rule,
    // *binary tells whether the attribute's values stay bytes.
    PyObject *get(std::size_t index, const ldaplib::Value &raw, const TextRule *rule = nullptr,
                  bool *binary = nullptr) {
        if (index < slots_.size()) {
            Slot &slot = slots_[index];
            if (slot.bytes.size() == raw.len &&
                std::memcmp(slot.bytes.data(), raw.data, raw.len) == 0) {
                if (binary) *binary = slot.binary;
                return slot.name;
            }
        }
        PyObject *name = text_from(raw.data, static_cast<Py_ssize_t>(raw.len));
        if (!name) return nullptr;
        try {
            if (index >= slots_.size()) slots_.resize(index + 1);
            Slot &slot = slots_[index];
            slot.bytes.assign(raw.data, raw.len);
            slot.binary = rule && rule->is_binary(raw.data, raw.len);
            if (binary) *binary = slot.binary;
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
        bool binary = false;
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

// A value as str, its kind known from classify_text(): new reference, or
// null with an exception set. One that is not UTF-8 comes as bytes.
PyObject *text_value(const ldaplib::Value &v, unsigned char kind) {
    const auto n = static_cast<Py_ssize_t>(v.len);
    if (kind == ldaplib::TEXT_ASCII) {
        PyObject *str = PyUnicode_New(n, 127);
        if (str) std::memcpy(PyUnicode_DATA(str), v.data, v.len);
        return str;
    }
    if (kind == ldaplib::TEXT_UTF8) return PyUnicode_DecodeUTF8(v.data, n, nullptr);
    return PyBytes_FromStringAndSize(v.data, n);
}

// A new list of str objects (bytes where not UTF-8), one per value; kinds
// are the values' text kinds.
PyObject *text_list(const ldaplib::Value *values, const unsigned char *kinds, std::size_t count) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; i++) {
        PyObject *value = text_value(values[i], kinds[i]);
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
int append_batch(PyObject *list, NameCache &names, const ldaplib::EntryBatch &batch,
                 const TextRule *rule) {
    CollectorPause pause;
    // The values are text where the rule says so once their kinds are known.
    if (batch.text.size() != batch.values.size()) rule = nullptr;
    for (const ldaplib::EntryBatch::Entry &entry : batch.entries) {
        PyRef dn(text_from(entry.dn.data, static_cast<Py_ssize_t>(entry.dn.len)));
        PyRef attrs(new_dict(entry.count));
        if (!dn || !attrs) return -1;
        for (std::size_t i = 0; i < entry.count; i++) {
            const ldaplib::EntryBatch::Attribute &attr = batch.attributes[entry.first + i];
            bool binary = true;
            PyObject *name = names.get(i, attr.name, rule, &binary);
            if (!name) return -1;
            const ldaplib::Value *values = batch.values.data() + attr.first;
            PyRef value_objs(binary || !rule
                                 ? value_list(values, attr.count)
                                 : text_list(values, batch.text.data() + attr.first, attr.count));
            if (!value_objs) return -1;
            // Decoded lists hold str and bytes only: no cycle can run
            // through them, so the collector need not walk them (nor the
            // dict of them below), which over a large result it would do
            // again and again while the caller goes on.
            if (rule) PyObject_GC_UnTrack(value_objs.get());
            PyObject *stored = PyDict_SetDefault(attrs.get(), name, value_objs.get());
            if (!stored) return -1;
            // A name seen before in this entry: its values join the first list.
            if (stored != value_objs.get() && extend(stored, value_objs.get()) < 0) return -1;
        }
        if (rule) PyObject_GC_UnTrack(attrs.get());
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

int entries_to_list(ldaplib::Session *session, ldaplib::MessagePtr chain, PyRef *out,
                    const TextRule *rule) {
    EntryList list(rule);
    int rc = list.append(session, std::move(chain));
    if (rc < 0) return rc;
    out->reset(list.release());
    return *out ? 0 : -1;
}

struct EntryList::Names : NameCache {};

EntryList::EntryList(const TextRule *rule)
    : list_(PyList_New(0)), names_(new (std::nothrow) Names), rule_(rule) {}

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
    if (rule_ && !ldaplib::classify_text(&batch)) {
        PyErr_NoMemory();
        return -1;
    }
    return append(batch);
}

int EntryList::append(const ldaplib::EntryBatch &batch) {
    if (!list_ || !names_) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    return append_batch(list_, *names_, batch, rule_);
}

PyObject *EntryList::release() {
    if (!list_ || !names_) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    return std::exchange(list_, nullptr);
}

bool TextRule::is_binary(const char *name, std::size_t len) const {
    // The attribute type, lower case, and whether an option is ;binary.
    std::string base;
    std::size_t i = 0;
    for (; i < len && name[i] != ';'; i++)
        base += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    while (i < len) {
        std::size_t start = ++i;
        while (i < len && name[i] != ';') i++;
        if (i - start == 6 && strncasecmp(name + start, "binary", 6) == 0) return true;
    }
    return binary.count(base) != 0;
}

int text_rule_from(PyObject *names, TextRule *out) {
    if (PyUnicode_Check(names) || PyBytes_Check(names)) {
        PyErr_Format(PyExc_TypeError, "binary names must be an iterable of str, not %.200s",
                     Py_TYPE(names)->tp_name);
        return 0;
    }
    PyRef items(PySequence_Tuple(names));
    if (!items) return 0;
    try {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); i++) {
            PyObject *item = PyTuple_GET_ITEM(items.get(), i);
            if (!PyUnicode_Check(item)) {
                PyErr_Format(PyExc_TypeError, "binary names must be str, not %.200s",
                             Py_TYPE(item)->tp_name);
                return 0;
            }
            Py_ssize_t n;
            const char *p = PyUnicode_AsUTF8AndSize(item, &n);
            if (!p) return 0;
            std::string name(p, static_cast<std::size_t>(n));
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out->binary.insert(std::move(name));
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return 0;
    }
    return 1;
}

std::shared_ptr<const TextRule> RuleCache::get(PyObject *names) {
    if (names == names_ && rule_) return rule_;
    std::shared_ptr<TextRule> rule;
    try {
        rule = std::make_shared<TextRule>();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!text_rule_from(names, rule.get())) return nullptr;
    if (PyFrozenSet_CheckExact(names)) {
        // Both set before the old names go: their release may run code
        // (a str subclass's __del__) that asks again.
        PyObject *old = names_;
        Py_INCREF(names);
        names_ = names;
        rule_ = rule;
        Py_XDECREF(old);
    }
    return rule;
}

int insert_references(PyObject *list, const ldaplib::EntryBatch &batch) {
    // From the last: a reference put in never moves the places of those before.
    for (auto r = batch.references.rbegin(); r != batch.references.rend(); ++r) {
        PyRef urls(PyList_New(0));
        if (!urls) return -1;
        for (const std::string &url : r->urls) {
            PyRef u(text_from(url.data(), static_cast<Py_ssize_t>(url.size())));
            if (!u || PyList_Append(urls.get(), u.get()) < 0) return -1;
        }
        PyRef item(PyTuple_Pack(2, Py_None, urls.get()));
        if (!item || PyList_Insert(list, static_cast<Py_ssize_t>(r->position), item.get()) < 0)
            return -1;
    }
    return 0;
}
