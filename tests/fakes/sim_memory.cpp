#include "sim_memory.h"

#include <map>

#include "runtime/phys.h"

namespace varnu::fake {
namespace {
struct window {
    uint8_t* host;
    size_t size;
};
std::map<uint64_t, window>& windows() {
    static std::map<uint64_t, window> w;
    return w;
}
}  // namespace

void map_phys(uint64_t base, void* host, size_t size) { windows()[base] = {static_cast<uint8_t*>(host), size}; }
void unmap_phys(uint64_t base) { windows().erase(base); }

// A window mapped over one that already starts at the same base hides it for
// its lifetime and brings it back when it goes.
phys_window::phys_window(uint64_t base, size_t size, uint8_t fill) : base_(base), bytes_(size, fill) {
    if (auto it = windows().find(base); it != windows().end()) {
        hidden_host_ = it->second.host;
        hidden_size_ = it->second.size;
    }
    map_phys(base, bytes_.data(), size);
}
phys_window::~phys_window() {
    if (hidden_host_)
        map_phys(base_, hidden_host_, hidden_size_);
    else
        unmap_phys(base_);
}

}  // namespace varnu::fake

namespace varnu {
void* phys_to_virt(uint64_t pa) {
    auto& w = fake::windows();
    auto it = w.upper_bound(pa);
    if (it != w.begin()) {
        --it;
        if (pa - it->first < it->second.size) return it->second.host + (pa - it->first);
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(pa));
}
uint64_t virt_to_phys(const void* p) {
    auto addr = reinterpret_cast<const uint8_t*>(p);
    for (auto& [base, win] : fake::windows())
        if (addr >= win.host && addr < win.host + win.size) return base + (addr - win.host);
    return reinterpret_cast<uintptr_t>(p);
}
}  // namespace varnu
