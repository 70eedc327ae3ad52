// What the fuzz targets share: the report of a broken invariant and a reader
// of the input as little-endian fields.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fuzz {

// A broken invariant: says which (by the line of the check, and the text
// when there is one) and stops the target, so libFuzzer keeps the input.
[[noreturn]] inline void invariant_broken(const char* file, int line, const char* what = nullptr) {
    if (what)
        std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
    else
        std::fprintf(stderr, "invariant broken at %s:%d\n", file, line);
    __builtin_trap();
}

inline void check(bool ok, const char* what, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (!ok) invariant_broken(file, line, what);
}

// The input read front to back; a field past its end reads as 0.
struct reader {
    const uint8_t* p;
    size_t left;
    template <typename T>
    T get() {
        T v{};
        size_t n = left < sizeof(T) ? left : sizeof(T);
        std::memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
    // Up to n bytes into out; how many there were.
    size_t take(uint8_t* out, size_t n) {
        n = n < left ? n : left;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return n;
    }
    // Up to n bytes, in a vector of exactly that many.
    std::vector<uint8_t> bytes(size_t n) {
        n = n < left ? n : left;
        std::vector<uint8_t> out(p, p + n);
        p += n;
        left -= n;
        return out;
    }
};

}  // namespace fuzz

#define fail() ::fuzz::invariant_broken(__FILE__, __LINE__)
