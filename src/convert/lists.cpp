// Python attribute-name lists and modification lists to libldap's arrays.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../kit/kit.h"
#include "convert.h"

namespace {

// Sets TypeError with the value (message, obj).
void type_error(const char *message, PyObject *obj) {
    // The exception's args become (message, obj), since a tuple given as the value is unpacked
    // into arguments. If the tuple cannot be built, the error that caused this stays set instead.
    PyRef value(Py_BuildValue("(sO)", message, obj));
    if (value) PyErr_SetObject(PyExc_TypeError, value.get());
}

// str and bytes are sequences themselves, so callers test for them before walking a value as a
// list; otherwise "cn" would be read as the two items "c" and "n".
bool is_string(PyObject *obj) { return PyUnicode_Check(obj) || PyBytes_Check(obj); }

// The C string of a text item (no NUL inside), its owner appended to keep.
const char *keep_c_str(PyObject *item, std::vector<PyRef> &keep, Py_ssize_t *size) {
    PyRef owner;
    const char *p = text_c_str(item, &owner, size);
    if (!p) return nullptr;
    // The returned pointer reaches into the object owner refers to, so the reference has to
    // outlive this function; moving it into keep does not move the characters.
    keep.push_back(std::move(owner));
    return p;
}

// Owns a record mod_from_tuple is building.
struct ModFree {
    // Works on a half-built record too: calloc left the members not yet set null, and free accepts
    // null.
    void operator()(ldaplib::Mod *mod) const noexcept { free_mod(mod); }
};
using ModPtr = std::unique_ptr<ldaplib::Mod, ModFree>;

}  // namespace

// --- attribute names -------------------------------------------------------

void AttrArray::free_attrs() {
    names_.clear();
    keep_.clear();
}

int attrs_from_sequence(PyObject *seq, AttrArray *out) {
    // None leaves *out as it was, so a fresh array stays empty and get() gives null.
    if (seq == Py_None) return 1;
    if (is_string(seq)) {
        type_error("expected *list* of strings, not a string", seq);
        return 0;
    }
    if (!PySequence_Check(seq)) {
        type_error("expected list of strings or None", seq);
        return 0;
    }
    Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) return 0;
    AttrArray built;
    try {
        // One slot more than the names, for the ending null. With the room set aside here, outside
        // the loop, the later push_backs need no allocation.
        built.names_.reserve(n + 1);
        built.keep_.reserve(n);
    } catch (...) {
        PyErr_NoMemory();
        return 0;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef item(PySequence_GetItem(seq, i));
        if (!item) return 0;
        if (!is_string(item.get())) {
            type_error("expected string in list", item.get());
            return 0;
        }
        Py_ssize_t size;
        const char *name = keep_c_str(item.get(), built.keep_, &size);
        if (!name) return 0;
        built.names_.push_back(const_cast<char *>(name));
    }
    // Added even for an empty list: [] gives an array holding just the null, while None gives no
    // array at all.
    built.names_.push_back(nullptr);
    // *out changes only here, after every item has converted. Whatever it held before passes to
    // built and is released with it.
    std::swap(out->names_, built.names_);
    std::swap(out->keep_, built.keep_);
    return 1;
}

// --- modifications ---------------------------------------------------------

void free_mod(ldaplib::Mod *mod) {
    if (!mod) return;
    std::free(mod->type);
    // The value bytes are not freed here; they belong to the objects in the owning array's keep_.
    std::free(mod->values);  // one block: the pointers, then the Value records
    std::free(mod);
}

void ModArray::free_mods() {
    // The loop goes by the vector's size, not by the null at its end, so it also clears an array
    // abandoned halfway; free_mod skips the null.
    for (ldaplib::Mod *mod : mods_) free_mod(mod);
    mods_.clear();
    keep_.clear();
}

ldaplib::Mod *mod_from_tuple(PyObject *item, int no_op, ModArray *owner) {
    int op = 0;
    PyObject *type_obj = nullptr;
    PyObject *values = nullptr;
    if (!PyTuple_Check(item)) {
        PyErr_Format(PyExc_TypeError, "expected a %s tuple, not %.100s",
                     no_op ? "(type, values)" : "(op, type, values)", Py_TYPE(item)->tp_name);
        return nullptr;
    }
    if (no_op ? !PyArg_ParseTuple(item, "OO;expected a (type, values) tuple", &type_obj, &values)
              : !PyArg_ParseTuple(item, "iOO;expected an (op, type, values) tuple", &op, &type_obj,
                                  &values))
        return nullptr;
    PyRef type_owner;
    Py_ssize_t type_size;
    const char *type = text_c_str(type_obj, &type_owner, &type_size);
    if (!type) return nullptr;

    // Count the values first, so the record is built in one go.
    bool one = is_string(values);
    Py_ssize_t n = 0;
    if (one) {
        n = 1;
    } else if (values != Py_None) {
        if (!PySequence_Check(values)) {
            type_error("expected a string or a list of strings", values);
            return nullptr;
        }
        n = PySequence_Size(values);
        if (n < 0) return nullptr;
    }

    ModPtr mod(static_cast<ldaplib::Mod *>(std::calloc(1, sizeof(ldaplib::Mod))));
    if (!mod) return reinterpret_cast<ldaplib::Mod *>(PyErr_NoMemory());
    mod->op = op | ldaplib::MOD_BVALUES;  // values are counted byte strings
    // The name is copied because type_owner lets go of its string on return, unlike the value
    // owners, which go to owner.
    mod->type = static_cast<char *>(std::malloc(std::strlen(type) + 1));
    if (!mod->type) return reinterpret_cast<ldaplib::Mod *>(PyErr_NoMemory());
    std::strcpy(mod->type, type);
    // With None, values stays null from calloc. An empty list goes on instead and gets a block
    // holding only the ending null.
    if (values == Py_None) return mod.release();

    // The pointer block (n + 1 entries) followed by the n Value records.
    size_t bytes = (n + 1) * sizeof(ldaplib::Value *) + n * sizeof(ldaplib::Value);
    mod->values = static_cast<ldaplib::Value **>(std::malloc(bytes));
    if (!mod->values) return reinterpret_cast<ldaplib::Mod *>(PyErr_NoMemory());
    // For n = 2 the pointers take slots 0 to 2, the last for the null, and the records start at
    // slot 3.
    auto *records = reinterpret_cast<ldaplib::Value *>(mod->values + n + 1);
    mod->values[0] = nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef value = one ? PyRef::borrow(values) : PyRef(PySequence_GetItem(values, i));
        if (!value) return nullptr;
        if (!is_string(value.get())) {
            type_error("expected a string in the list", value.get());
            return nullptr;
        }
        Py_ssize_t size;
        PyRef bytes_owner;
        const char *data;
        if (PyBytes_Check(value.get())) {
            data = PyBytes_AS_STRING(value.get());
            size = PyBytes_GET_SIZE(value.get());
            bytes_owner = std::move(value);
        } else {
            // str values go as UTF-8; text_view keeps the encoded form alive.
            data = text_view(value.get(), &bytes_owner, &size);
            if (!data) return nullptr;
        }
        // References added before a later value fails stay in owner until it is freed.
        owner->keep_.push_back(std::move(bytes_owner));
        records[i].len = static_cast<unsigned long>(size);
        records[i].data = const_cast<char *>(data);
        mod->values[i] = &records[i];
        mod->values[i + 1] = nullptr;
    }
    return mod.release();
}

int mods_from_sequence(PyObject *seq, int no_op, ModArray *out) {
    if (!PySequence_Check(seq)) {
        type_error("expected list of tuples", seq);
        return 0;
    }
    // A list is walked as it is now: an item's op (its __index__) may change
    // the caller's list. Other sequences are walked by their own indexing.
    PyRef walked = PyList_CheckExact(seq) ? PyRef(PyList_AsTuple(seq)) : PyRef::borrow(seq);
    if (!walked) return 0;
    seq = walked.get();
    Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) return 0;
    ModArray built;
    try {
        // Reserved before any record exists, so that push_back below cannot throw while mod is a
        // bare pointer nobody owns.
        built.mods_.reserve(n + 1);
    } catch (...) {
        PyErr_NoMemory();
        return 0;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef item(PySequence_GetItem(seq, i));
        if (!item) return 0;
        ldaplib::Mod *mod = mod_from_tuple(item.get(), no_op, &built);
        // built's destructor frees the records finished so far.
        if (!mod) return 0;
        built.mods_.push_back(mod);
    }
    built.mods_.push_back(nullptr);
    // Records and references move together, since the records point into the strings that keep_
    // holds.
    std::swap(out->mods_, built.mods_);
    std::swap(out->keep_, built.keep_);
    return 1;
}
