// Simulated physical memory for host tests: windows of physical address
// space backed by host buffers. phys_to_virt translates an address inside a
// window. Outside every window only the test program's own storage (the
// image code's globals and code, as the image runs identity mapped) is
// taken as a host pointer already; any other address is memory the test
// never provided: phys_to_virt gives a pointer that reaches no host memory,
// and a read or write through it stops the program with that address. A
// test lends its own host buffers to the code with host_mapping.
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
};

// A host buffer lent to the simulated physical address space at its own
// address, for the object's lifetime: the physical address of each byte is
// its host address, as firmware pool memory is identity mapped.
class host_mapping {
public:
    host_mapping(const void* host, size_t size);
    ~host_mapping();
    host_mapping(const host_mapping&) = delete;
    host_mapping& operator=(const host_mapping&) = delete;
    uint64_t address() const { return address_; }

private:
    uint64_t address_;
};

// Maps an existing host buffer at a physical address, until unmap_phys of
// that base; mapping the same base again replaces the earlier buffer.
void map_phys(uint64_t base, void* host, size_t size);
void unmap_phys(uint64_t base);

// Where windows overlap, the one mapped last is seen; when it goes, the
// newest one still mapped there is seen again, whatever the order in which
// windows are made and destroyed.

}  // namespace varnu::fake
