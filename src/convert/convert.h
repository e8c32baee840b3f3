// Requests and results: Python lists to the library's arrays, result chains
// to Python entries, and timeouts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "../kit/kit.h"
#include "../ldaplib/ldaplib.h"

struct ModuleState;

// --- attribute-name and modification arrays --------------------------------

// A null-terminated array of attribute names, null for None. It holds a
// reference to every string it points into, so the names stay valid until
// it is destroyed, whatever happens to the caller's list meanwhile.
class AttrArray {
public:
    AttrArray() = default;
    ~AttrArray() { free_attrs(); }
    AttrArray(const AttrArray &) = delete;
    AttrArray &operator=(const AttrArray &) = delete;
    char **get() { return names_.empty() ? nullptr : names_.data(); }
    void free_attrs();

private:
    friend int attrs_from_sequence(PyObject *seq, AttrArray *out);
    std::vector<char *> names_;  // empty for None, else ends with null
    std::vector<PyRef> keep_;
};

// 1 with *out filled; 0 with a TypeError (message, object) or the host's error
// set, and *out left empty.
int attrs_from_sequence(PyObject *seq, AttrArray *out);

// A null-terminated modification array. Each record owns its type name copy
// and value block; the value bytes are borrowed from strings the array holds
// references to.
class ModArray {
public:
    ModArray() = default;
    ~ModArray() { free_mods(); }
    ModArray(const ModArray &) = delete;
    ModArray &operator=(const ModArray &) = delete;
    ldaplib::Mod **get() { return mods_.data(); }
    void free_mods();

private:
    friend int mods_from_sequence(PyObject *seq, int no_op, ModArray *out);
    friend ldaplib::Mod *mod_from_tuple(PyObject *item, int no_op, ModArray *owner);
    std::vector<ldaplib::Mod *> mods_;  // ends with null once built
    std::vector<PyRef> keep_;
};

// 1 with *out filled (no_op 1: (type, values) tuples, the operation MOD_ADD;
// no_op 0: (op, type, values)); 0 with an exception set and *out empty.
int mods_from_sequence(PyObject *seq, int no_op, ModArray *out);

// One record, its strings' owners added to owner; null with an exception set.
ldaplib::Mod *mod_from_tuple(PyObject *item, int no_op, ModArray *owner);
void free_mod(ldaplib::Mod *mod);

// --- controls (controls.cpp) ----------------------------------------------

// A list of (oid, criticality, value) tuples (value bytes or None), or None
// for none, into *out: 1, or 0 with TypeError (or the host's error) set.
int controls_from_sequence(PyObject *seq, ldaplib::Controls *out);

// The controls as a list of (oid, criticality, value) tuples; new reference,
// or null with an exception set.
PyObject *controls_to_list(const ldaplib::Controls &controls);

// --- entries ---------------------------------------------------------------

// Which values an entry list gives as str: those of every attribute but the
// ones named in binary (lower case, options left out) and those with the
// ;binary option; a value that is not UTF-8 stays bytes all the same.
struct TextRule {
    std::unordered_set<std::string> binary;
    // Whether the values of attribute description name are bytes.
    bool is_binary(const char *name, std::size_t len) const;
};

// *out from an iterable of str (a set or frozenset of names, usually): 1, or
// 0 with TypeError (or the iterable's own error) set.
int text_rule_from(PyObject *names, TextRule *out);

// The rule of the frozenset last asked for, kept with a reference to it (a
// frozenset of str cannot change, nor reach back to its holder); any other
// iterable is converted at each call.
class RuleCache {
public:
    RuleCache() = default;
    ~RuleCache() { Py_XDECREF(names_); }
    RuleCache(const RuleCache &) = delete;
    RuleCache &operator=(const RuleCache &) = delete;
    // The rule of names, shared (a caller keeps its copy while it runs
    // unlocked), or null with an exception set.
    std::shared_ptr<const TextRule> get(PyObject *names);

private:
    PyObject *names_ = nullptr;
    std::shared_ptr<const TextRule> rule_;
};

// The readers of a chain answer 0, -1 with an exception set, or
// SESSION_FAILED when the library could not read the chain: the error is then
// the session's, for the caller to raise.
constexpr int SESSION_FAILED = -2;

// The chain's entries as a list of (dn, {name: [values]}) tuples in *out; DNs
// and names as str, values as bytes (or as the rule says, when there is one).
// Takes the chain and releases it whatever the outcome.
int entries_to_list(ldaplib::Session *session, ldaplib::MessagePtr chain, PyRef *out,
                    const TextRule *rule = nullptr);

// An entry list built from several chains, one after another (a search
// taken in parts). Attribute names are shared across the parts. With a
// rule, the values of a batch whose text was classified (classify_text)
// come as str where the rule says so.
class EntryList {
public:
    explicit EntryList(const TextRule *rule = nullptr);
    ~EntryList();
    EntryList(const EntryList &) = delete;
    EntryList &operator=(const EntryList &) = delete;
    // Appends the chain's entries and releases the chain: 0, or -1 or
    // SESSION_FAILED (the list is then unusable).
    int append(ldaplib::Session *session, ldaplib::MessagePtr chain);
    // Appends the entries of a batch decoded before: 0, or -1 (unusable).
    int append(const ldaplib::EntryBatch &batch);
    // The list (new reference), or null with an exception set.
    PyObject *release();

private:
    struct Names;
    PyObject *list_;
    Names *names_;
    const TextRule *rule_;
};

// Puts the batch's search references into list, which holds the batch's
// entries, as (None, [url, ...]) items at their places: 0, or -1 with an
// exception set.
int insert_references(PyObject *list, const ldaplib::EntryBatch &batch);

// --- responses (responses.cpp) --------------------------------------------

// An extended operation's response as a (responseName, responseValue) tuple,
// the name str and the value bytes, each None when the server sent none.
// New reference, or null with an exception set.
PyObject *extended_pair(const ldaplib::Response &r);

// --- result types (result_types.cpp) ---------------------------------------

// The name of a result type as state's map of result types (the import's
// _reverse) has it: its RES_* string, None for 0, else the int. New
// reference, or null with an error set.
PyObject *result_type_name(ModuleState *state, int code);

// The same, with the LDAPv3 names the classic table lacks (RES_EXTENDED,
// RES_SEARCH_REFERENCE, RES_INTERMEDIATE).
PyObject *v3_result_type_name(ModuleState *state, int code);

// --- timeouts (timeouts.cpp) -----------------------------------------------

// Fills *tv from a timeout in seconds and returns tv, or returns null (no
// limit) for a negative, NaN or infinite timeout. Seconds that do not fit
// are clamped to the largest value that does.
const timeval *timeval_from_float(double timeout, timeval *tv);
