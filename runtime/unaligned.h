// Little-endian 16-, 32- and 64-bit values at any address. Records and
// texts from firmware and the kernel file are not always aligned: the text
// after a device path can start at an odd byte, event-log records follow one
// another without padding, configuration tables sit where the firmware put
// them, and the kernel's relocated fields promise no alignment. A load
// through a misaligned pointer is undefined behaviour, so these copy the
// bytes, which the compiler turns into one unaligned load on x86.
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

inline uint64_t load_u64(const void* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace varnu
