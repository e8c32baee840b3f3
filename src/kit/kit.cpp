// The thread-state hand-off at interpreter exit and the guard's error.
#include "kit.h"

#include <exception>
#include <new>

void restore_thread(PyThreadState *state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind &) {
        thread_leaving = true;
        throw;
    }
}

void set_error_from_exception() {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
    } catch (const std::exception &e) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "internal error");
    }
}

PyObject *call_leaving_safe(PyObject *func, PyObject *args) {
    try {
        return PyObject_Call(func, args, nullptr);
    } catch (abi::__forced_unwind &) {
        thread_leaving = true;
        throw;
    }
}
