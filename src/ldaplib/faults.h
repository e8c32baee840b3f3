// Fault injection for tests. A build with LDAPLIB_FAULTS lets a test make
// any hooked layer operation fail on purpose; the normal build compiles every
// hook to a constant 0 and has no trace of the machinery.
#pragma once

#ifdef LDAPLIB_FAULTS

namespace ldaplib {
namespace faults {

// Arms a fault: after `skip` calls that pass, the next `times` calls of the
// operation named op fail with code (classic numbering; NO_MEMORY stands for
// a failed allocation). Arming op again replaces its fault.
void arm(const char *op, int code, int skip, int times) noexcept;

// Disarms every fault.
void clear() noexcept;

// The code the operation op must fail with now, or 0 to go on.
int take(const char *op) noexcept;

// How often op has failed on purpose since the last clear().
int fired(const char *op) noexcept;

}  // namespace faults
}  // namespace ldaplib

#define LDAPLIB_FAULT(op) (::ldaplib::faults::take(op))

#else

#define LDAPLIB_FAULT(op) 0

#endif
