// Physical addresses and pointers meet here and nowhere else. The image runs
// identity mapped, so a physical address is the pointer; host tests run the
// same logic over simulated memory (tests/fakes/sim_memory), where an address
// inside a window or a host buffer the test lends is translated, and the test
// program's own storage is reached above every address the tests map. Any
// other address reaches no host memory: an access through it, or past a
// window's end, stops the test with the physical address.
#pragma once
#include "runtime/types.h"

namespace varnu {

#if defined(VARNU_IMAGE)
inline void* phys_to_virt(uint64_t pa) { return (void*)(uintptr_t)pa; }
inline uint64_t virt_to_phys(const void* p) { return (uint64_t)(uintptr_t)p; }
#else
void* phys_to_virt(uint64_t pa);
uint64_t virt_to_phys(const void* p);
#endif

template <typename T>
inline T* phys_ptr(uint64_t pa) {
    return static_cast<T*>(phys_to_virt(pa));
}

}  // namespace varnu
