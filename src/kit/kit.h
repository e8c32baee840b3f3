// The small kit every part of the module above ldaplib/ shares: the
// owning reference, the guard around entry points, the thread-state hand-off
// at interpreter exit, and the argument and text converters.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <type_traits>
#include <utility>

// True on a thread that the interpreter is ending at its exit: taking the
// interpreter lock back ended the thread with a forced unwind instead, and
// the frames that unwind now run without the lock. Set by restore_thread().
inline thread_local bool thread_leaving = false;

// PyEval_RestoreThread(state). At interpreter exit the host ends a thread
// other than the main one in there (pthread_exit, a forced unwind that must
// pass up through every frame): the thread is then marked leaving and the
// unwind goes on. No path that can get here may be noexcept or swallow the
// unwind in a catch (...).
void restore_thread(PyThreadState *state);

// PyObject_Call(func, args, nullptr) for Python code called from inside a
// library call (the rebind function): should the interpreter end the thread
// in there, the thread is marked leaving as by restore_thread().
PyObject *call_leaving_safe(PyObject *func, PyObject *args);

// Owns one strong reference; move-only. release() hands the reference off.
// On a leaving thread the reference is left as it is (a leak at exit), since
// the interpreter lock is not held.
class PyRef {
public:
    PyRef() noexcept = default;
    explicit PyRef(PyObject *o) noexcept : o_(o) {}  // steals o (may be null)
    PyRef(PyRef &&other) noexcept : o_(other.release()) {}
    PyRef &operator=(PyRef &&other) noexcept {
        reset(other.release());
        return *this;
    }
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    ~PyRef() {
        if (o_ && !thread_leaving) Py_DECREF(o_);
    }

    static PyRef borrow(PyObject *o) noexcept {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyObject *get() const noexcept { return o_; }
    explicit operator bool() const noexcept { return o_ != nullptr; }
    PyObject *release() noexcept { return std::exchange(o_, nullptr); }
    void reset(PyObject *o = nullptr) noexcept { Py_XDECREF(std::exchange(o_, o)); }

private:
    PyObject *o_ = nullptr;
};

// --- The guard around every entry point ------------------------------------
//
// No C++ exception leaves the module: each function of a method or function
// table, and each type slot, is entered through guarded<f>. std::bad_alloc
// becomes MemoryError, anything else SystemError (an exception already set is
// kept); a slot without a way to fail (tp_dealloc) reports it as unraisable.
// The forced unwind that ends a thread at interpreter exit passes through.

// Sets the Python error for the C++ exception being handled.
void set_error_from_exception();

template <typename Sig>
struct Guard;

template <typename R, typename... A>
struct Guard<R (*)(A...)> {
    template <R (*F)(A...)>
    static R call(A... a) {
        try {
            return F(a...);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            set_error_from_exception();
            if constexpr (std::is_void_v<R>) {
                PyErr_WriteUnraisable(nullptr);
            } else if constexpr (std::is_pointer_v<R>) {
                return nullptr;
            } else {
                return -1;
            }
        }
    }
};

template <auto F>
inline constexpr auto guarded = &Guard<decltype(F)>::template call<F>;

// A text argument: str (encoded as UTF-8, surrogates escaped) or bytes as
// they are. Holds a reference to what c_str points into.
struct TextArg {
    PyRef owner;
    const char *c_str = nullptr;  // null only for None given to an optional text
    Py_ssize_t size = 0;
};

// A password or other secret. A str is encoded into a buffer of its own
// (never the str's cached UTF-8 form), and that buffer is wiped when the
// argument goes out of scope.
struct SecretArg : TextArg {
    SecretArg() = default;
    ~SecretArg();
    SecretArg(const SecretArg &) = delete;
    SecretArg &operator=(const SecretArg &) = delete;
    bool wipe = false;
};

// "O&" converters for PyArg_ParseTuple; they fill a TextArg.
int text_arg(PyObject *obj, void *out);        // a text (no NUL inside)
int opt_text_arg(PyObject *obj, void *out);    // a text or None
int value_arg(PyObject *obj, void *out);       // bytes, or str as UTF-8; NUL allowed
int secret_arg(PyObject *obj, void *out);      // fills a SecretArg: a text (no NUL)
int opt_secret_arg(PyObject *obj, void *out);  // fills a SecretArg: a text or None

// Borrowed UTF-8 view of a str or bytes for conversions, with the text's
// owner kept in *owner. Null with TypeError set for other types.
const char *text_view(PyObject *obj, PyRef *owner, Py_ssize_t *size);

// text_view for a text handed to libldap as a C string: null with
// ValueError "embedded null character" (the rule text_arg applies) if the
// text holds a NUL, *owner then empty.
const char *text_c_str(PyObject *obj, PyRef *owner, Py_ssize_t *size);

// The items of a caller's sequence, for a walk that runs Python code between
// its items (an item's __bool__ or __index__ may empty the caller's list):
// seq itself when it is a tuple, a tuple copy when it is a list, else a new
// list of its items, so that what the walk reads stays alive. New reference,
// or null with an error set (TypeError(message) when seq is no sequence, as
// PySequence_Fast raises it). Read it with the PySequence_Fast_* macros.
PyObject *owned_items(PyObject *seq, const char *message);

// New str from text the server or library sent (UTF-8, bad bytes escaped).
inline PyObject *text_from(const char *p, Py_ssize_t n) {
    return PyUnicode_DecodeUTF8(p, n, "surrogateescape");
}

// --- Text signatures ------------------------------------------------------

// A function's parameters as inspect.signature reads them, for the head of
// its doc string: "($self, dn, modlist, /)" for a method.
struct TextSignature {
    const char *name;
    const char *params;
};

// Puts "name(params)\n--\n\n" before the doc string of each row of table
// that signatures (up to its row with a null name) names; the host serves
// that head as __text_signature__ and the doc string, unchanged, as __doc__.
// Rows it does not name keep their doc string. A table is given its
// signatures once for the process (the texts live as long as the table
// does); later calls for it do nothing. 0, or -1 with MemoryError set.
int add_text_signatures(PyMethodDef *table, const TextSignature *signatures);
