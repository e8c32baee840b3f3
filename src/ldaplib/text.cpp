// Values classified as text, without the interpreter lock: the objects made
// of them later need no second look at the bytes.
#include <cstdint>
#include <cstring>
#include <new>

#include "ldaplib.h"

namespace ldaplib {

TextKind text_kind(const char *data, std::size_t len) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *end = p + len;
    // ASCII eight bytes at a time, then byte by byte.
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ULL) break;
        p += 8;
    }
    while (p < end && *p < 0x80) p++;
    if (p == end) return TEXT_ASCII;
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            p++;
            continue;
        }
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return TEXT_NONE;  // a continuation byte, C0, C1 or F5..FF
        }
        if (static_cast<std::size_t>(end - p) <= n) return TEXT_NONE;
        if (p[1] < lo || p[1] > hi) return TEXT_NONE;
        for (std::size_t i = 2; i <= n; i++)
            if ((p[i] & 0xC0) != 0x80) return TEXT_NONE;
        p += n + 1;
    }
    return TEXT_UTF8;
}

bool classify_text(EntryBatch *batch) noexcept {
    try {
        batch->text.resize(batch->values.size());
    } catch (const std::bad_alloc &) {
        batch->text.clear();
        return false;
    }
    for (std::size_t i = 0; i < batch->values.size(); i++)
        batch->text[i] = text_kind(batch->values[i].data, batch->values[i].len);
    return true;
}

}  // namespace ldaplib
