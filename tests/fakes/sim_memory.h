// Simulated physical memory for host tests: windows of physical address
// space backed by host buffers. phys_to_virt translates an address inside a
// window; any other address is taken to be a host pointer already, so code
// that stores addresses of its own buffers works unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnu::fake {

// A window of simulated physical memory with its own host storage, mapped for
// the object's lifetime.
class phys_window {
public:
    phys_window(uint64_t base, size_t size, uint8_t fill = 0);
    ~phys_window();
    phys_window(const phys_window&) = delete;
    phys_window& operator=(const phys_window&) = delete;

    uint64_t base() const { return base_; }
    size_t size() const { return bytes_.size(); }
    uint8_t* host() { return bytes_.data(); }
    uint8_t* at(uint64_t pa) { return bytes_.data() + (pa - base_); }

private:
    uint64_t base_;
    std::vector<uint8_t> bytes_;
    uint8_t* hidden_host_ = nullptr;
    size_t hidden_size_ = 0;
};

// Maps an existing host buffer at a physical address (until unmapped).
void map_phys(uint64_t base, void* host, size_t size);
void unmap_phys(uint64_t base);

}  // namespace varnu::fake
