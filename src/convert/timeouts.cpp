// Timeouts given in seconds, as the library's timevals.
#include <cmath>
#include <limits>

#include "convert.h"

const timeval *timeval_from_float(double timeout, timeval *tv) {
    if (!(timeout >= 0.0) || std::isinf(timeout)) return nullptr;  // negative and NaN too
    double whole = std::floor(timeout);
    constexpr double kMax = static_cast<double>(std::numeric_limits<time_t>::max()) / 2;
    if (whole >= kMax) {
        tv->tv_sec = static_cast<time_t>(kMax);
        tv->tv_usec = 0;
        return tv;
    }
    tv->tv_sec = static_cast<time_t>(whole);
    tv->tv_usec = static_cast<suseconds_t>(std::fmod(timeout, 1.0) * 1000000.0);
    return tv;
}
