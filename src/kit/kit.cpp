// The thread-state hand-off at interpreter exit and the guard's error.
#include "kit.h"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// The tables add_text_signatures has signed. Their rows point at texts of
// the process's lifetime (never freed: the host may read a doc string as
// long as the table is in use). Interpreters with locks of their own import
// the module at the same time: the lock, not the interpreter lock, keeps
// the list and the tables' rows.
std::mutex signed_lock;
std::vector<const PyMethodDef *> signed_tables;

}  // namespace

int add_text_signatures(PyMethodDef *table, const TextSignature *signatures) {
    try {
        std::lock_guard<std::mutex> lock(signed_lock);
        for (const PyMethodDef *done : signed_tables)
            if (done == table) return 0;
        signed_tables.reserve(signed_tables.size() + 1);
        // Every text is made before any row changes, so a failure leaves
        // the table as it was.
        std::vector<std::pair<PyMethodDef *, std::string>> heads;
        for (PyMethodDef *row = table; row->ml_name; row++) {
            for (const TextSignature *sig = signatures; sig->name; sig++) {
                if (std::strcmp(sig->name, row->ml_name) != 0) continue;
                std::string doc = std::string(row->ml_name) + sig->params + "\n--\n\n";
                if (row->ml_doc) doc += row->ml_doc;
                heads.emplace_back(row, std::move(doc));
                break;
            }
        }
        std::vector<std::unique_ptr<char[]>> texts;
        texts.reserve(heads.size());
        for (auto &head : heads) {
            texts.emplace_back(new char[head.second.size() + 1]);
            std::memcpy(texts.back().get(), head.second.c_str(), head.second.size() + 1);
        }
        for (std::size_t i = 0; i < heads.size(); i++) heads[i].first->ml_doc = texts[i].release();
        signed_tables.push_back(table);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}
