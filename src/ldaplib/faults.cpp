// The test build's fault table. Layer calls run with and without the
// interpreter lock, so the table has a lock of its own.
#ifdef LDAPLIB_FAULTS

#include "faults.h"

#include <map>
#include <mutex>
#include <string>

namespace ldaplib {
namespace faults {

namespace {

struct Fault {
    int code = 0;
    int skip = 0;
    int times = 0;
    int fired = 0;
};

std::mutex table_lock;
std::map<std::string, Fault> *table = nullptr;  // never freed: lives as long as the process

std::map<std::string, Fault> &faults() {
    if (!table) table = new std::map<std::string, Fault>;
    return *table;
}

}  // namespace

void arm(const char *op, int code, int skip, int times) noexcept {
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        Fault &f = faults()[op];
        f.code = code;
        f.skip = skip;
        f.times = times;
    } catch (...) {}
}

void clear() noexcept {
    std::lock_guard<std::mutex> hold(table_lock);
    if (table) table->clear();
}

int take(const char *op) noexcept {
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        if (!table || table->empty()) return 0;
        auto it = table->find(op);
        if (it == table->end()) return 0;
        Fault &f = it->second;
        if (f.times <= 0) return 0;
        if (f.skip > 0) {
            f.skip--;
            return 0;
        }
        f.times--;
        f.fired++;
        return f.code;
    } catch (...) {
        return 0;
    }
}

int fired(const char *op) noexcept {
    std::lock_guard<std::mutex> hold(table_lock);
    if (!table) return 0;
    auto it = table->find(op);
    return it == table->end() ? 0 : it->second.fired;
}

}  // namespace faults
}  // namespace ldaplib

#endif
