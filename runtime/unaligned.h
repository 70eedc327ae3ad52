// Little-endian 16- and 32-bit values at any address. Records and texts
// from firmware are not always aligned: the text after a device path can
// start at an odd byte, and event-log records follow one another without
// padding. A load through a misaligned pointer is undefined behaviour, so
// these go through the byte copy, which the compiler turns into one
// unaligned load on x86.
#pragma once
#include "runtime/types.h"

namespace varnu {

inline uint16_t load_u16(const void* p) {
    uint16_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load_u32(const void* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace varnu
