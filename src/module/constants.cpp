// Protocol constants, the RES_* names and the maps between result types and
// their names.
#include "module.h"

namespace {

struct IntConstant {
    const char *name;
    long value;
};

// Bound first: versions, limits and request tags.
const IntConstant kFirst[] = {
    {"PORT", 389},
    {"VERSION1", 1},
    {"VERSION2", 2},
    {"VERSION", 2},
    {"MAX_ATTR_LEN", 100},
    {"TAG_MESSAGE", 0x30},
    {"TAG_MSGID", 0x02},
    {"REQ_BIND", 0x60},
    {"REQ_UNBIND", 0x42},
    {"REQ_SEARCH", 0x63},
    {"REQ_MODIFY", 0x66},
    {"REQ_ADD", 0x68},
    {"REQ_DELETE", 0x4a},
    {"REQ_MODRDN", 0x6c},
    {"REQ_COMPARE", 0x6e},
    {"REQ_ABANDON", 0x50},
    {"REQ_UNBIND_30", 0x62},
    {"REQ_DELETE_30", 0x6a},
    {"REQ_ABANDON_30", 0x70},
};

// The result types: each name is bound to a string equal to itself.
const IntConstant kResultTypes[] = {
    {"RES_BIND", 0x61},   {"RES_SEARCH_ENTRY", 0x64}, {"RES_SEARCH_RESULT", 0x65},
    {"RES_MODIFY", 0x67}, {"RES_ADD", 0x69},          {"RES_DELETE", 0x6b},
    {"RES_MODRDN", 0x6d}, {"RES_COMPARE", 0x6f},
};

// Bound after the result types.
const IntConstant kLast[] = {
    {"RES_ANY", -1},
    {"AUTH_NONE", 0},
    {"AUTH_SIMPLE", 0x80},
    {"AUTH_KRBV4", 0xff},
    {"AUTH_KRBV41", 0x81},
    {"AUTH_KRBV42", 0x82},
    {"AUTH_SIMPLE_30", 0xa0},
    {"AUTH_KRBV41_30", 0xa1},
    {"AUTH_KRBV42_30", 0xa2},
    {"FILTER_AND", 0xa0},
    {"FILTER_OR", 0xa1},
    {"FILTER_NOT", 0xa2},
    {"FILTER_EQUALITY", 0xa3},
    {"FILTER_SUBSTRINGS", 0xa4},
    {"FILTER_GE", 0xa5},
    {"FILTER_LE", 0xa6},
    {"FILTER_PRESENT", 0x87},
    {"FILTER_APPROX", 0xa8},
    {"FILTER_PRESENT_30", 0xa7},
    {"SUBSTRING_INITIAL", 0x80},
    {"SUBSTRING_ANY", 0x81},
    {"SUBSTRING_FINAL", 0x82},
    {"SUBSTRING_INITIAL_30", 0xa0},
    {"SUBSTRING_ANY_30", 0xa1},
    {"SUBSTRING_FINAL_30", 0xa2},
    {"SCOPE_BASE", 0},
    {"SCOPE_ONELEVEL", 1},
    {"SCOPE_SUBTREE", 2},
    {"MOD_ADD", 0},
    {"MOD_DELETE", 1},
    {"MOD_REPLACE", 2},
    {"MOD_BVALUES", 0x80},
    {"DEFAULT_REFHOPLIMIT", 5},
    {"CACHE_BUCKETS", 31},
    {"CACHE_OPT_CACHENOERRS", 1},
    {"CACHE_OPT_CACHEALLERRS", 2},
    {"FILT_MAXSIZ", 1024},
    {"DEREF_NEVER", 0},
    {"DEREF_SEARCHING", 1},
    {"DEREF_FINDING", 2},
    {"DEREF_ALWAYS", 3},
    {"NO_LIMIT", 0},
    {"OPT_REFERRALS", 2},
    {"OPT_RESTART", 4},
    {"URL_ERR_NOTLDAP", 1},
    {"URL_ERR_NODN", 2},
    {"URL_ERR_BADSCOPE", 3},
    {"URL_ERR_MEM", 4},
};

// TLS options and the levels of the certificate check, by libldap's numbers
// (bound after all the others).
const IntConstant kTls[] = {
    {"OPT_X_TLS_CACERTFILE", 0x6002},
    {"OPT_X_TLS_CACERTDIR", 0x6003},
    {"OPT_X_TLS_CERTFILE", 0x6004},
    {"OPT_X_TLS_KEYFILE", 0x6005},
    {"OPT_X_TLS_REQUIRE_CERT", 0x6006},
    {"OPT_X_TLS_PACKAGE", 0x6011},
    {"OPT_X_TLS_NEVER", 0},
    {"OPT_X_TLS_HARD", 1},
    {"OPT_X_TLS_DEMAND", 2},
    {"OPT_X_TLS_ALLOW", 3},
    {"OPT_X_TLS_TRY", 4},
};

// The module's own references, kept for the life of the process: rebinding
// _ldap._reverse never changes what result_type_name consults.
PyObject *reverse_map = nullptr;
PyObject *forward_map = nullptr;

template <size_t N>
int bind_ints(PyObject *dict, const IntConstant (&table)[N]) {
    for (const IntConstant &c : table) {
        PyRef value(PyLong_FromLong(c.value));
        if (!value || PyDict_SetItemString(dict, c.name, value.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace

int add_constants(PyObject *dict) {
    PyRef reverse(PyDict_New());
    PyRef forward(PyDict_New());
    if (!reverse || !forward) return -1;
    if (PyDict_SetItemString(dict, "_reverse", reverse.get()) < 0 ||
        PyDict_SetItemString(dict, "_forward", forward.get()) < 0)
        return -1;
    if (bind_ints(dict, kFirst) < 0) return -1;

    PyRef zero(PyLong_FromLong(0));
    if (!zero || PyDict_SetItem(reverse.get(), zero.get(), Py_None) < 0) return -1;
    for (const IntConstant &c : kResultTypes) {
        PyRef name(PyUnicode_InternFromString(c.name));
        PyRef code(PyLong_FromLong(c.value));
        if (!name || !code || PyDict_SetItem(dict, name.get(), name.get()) < 0 ||
            PyDict_SetItem(reverse.get(), code.get(), name.get()) < 0 ||
            PyDict_SetItem(forward.get(), name.get(), code.get()) < 0)
            return -1;
    }
    if (bind_ints(dict, kLast) < 0) return -1;
    if (bind_ints(dict, kTls) < 0) return -1;

    PyRef author(PyUnicode_FromString("the _ldap developers"));
    if (!author || PyDict_SetItemString(dict, "__author__", author.get()) < 0) return -1;

    reverse_map = reverse.release();
    forward_map = forward.release();
    return 0;
}

PyObject *result_type_name(int code) {
    PyRef key(PyLong_FromLong(code));
    if (!key) return nullptr;
    PyObject *name = PyObject_GetItem(reverse_map, key.get());
    if (name) return name;
    PyErr_Clear();
    return key.release();
}
