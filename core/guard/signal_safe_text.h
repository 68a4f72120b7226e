/* SPDX-License-Identifier: MIT */
// A line built in a fixed buffer without the heap, locale or locks: what a
// signal handler may do. Text that does not fit is cut.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrv::guard {

class SafeLine {
  public:
    SafeLine& text(const char* s) {
        while (s != nullptr && *s != '\0' && m_length < kCapacity) m_buffer[m_length++] = *s++;
        return *this;
    }
    SafeLine& append(const char* s, size_t n) {
        for (size_t i = 0; i < n && m_length < kCapacity; ++i) m_buffer[m_length++] = s[i];
        return *this;
    }
    SafeLine& number(uint64_t value, unsigned base = 10, unsigned width = 1, char pad = '0') {
        char digits[24];
        unsigned n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && n < sizeof digits);
        while (n < width && n < sizeof digits) digits[n++] = pad;
        while (n > 0 && m_length < kCapacity) m_buffer[m_length++] = digits[--n];
        return *this;
    }
    SafeLine& signedNumber(int64_t value) {
        if (value < 0) {
            text("-");
            return number(static_cast<uint64_t>(-(value + 1)) + 1);
        }
        return number(static_cast<uint64_t>(value));
    }
    SafeLine& hex8(uint32_t value) { return text("0x").number(value, 16, 8); }
    const char* data() const { return m_buffer; }
    size_t size() const { return m_length; }
    void clear() { m_length = 0; }

  private:
    static constexpr size_t kCapacity = 1024;
    char m_buffer[kCapacity];
    size_t m_length = 0;
};

}  // namespace vrv::guard
