// Simulated physical memory for host tests: windows of physical address
// space backed by host storage of their own. phys_to_virt translates an
// address inside a window, and an access that starts in a window stops at
// its edges as one to an unmapped address does: windows adjacent in
// physical addresses are not one range, so code that reads across such a
// boundary needs one window over both.
//
// Outside every window only the test program's own storage (the image
// code's globals and code, which the image reaches by their physical
// addresses as it runs identity mapped) is reached, at physical addresses
// from own_storage_floor up, above every address the tests map: at its own
// addresses in a normal run, at an alias of them when the program is loaded
// lower (valgrind loads it at 0x108000); virt_to_phys gives a global's
// physical address. Any other address is memory the test never provided:
// phys_to_virt gives a pointer that reaches no host memory, and a read or
// write through it stops the program with that address. A test lends its
// own host buffers to the code with host_mapping (at their own addresses)
// or map_phys; those end where the buffers do.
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
    size_t size() const { return size_; }
    uint8_t* host() { return bytes_; }
    uint8_t* at(uint64_t pa) { return bytes_ + (pa - base_); }

private:
    uint64_t base_;
    size_t size_;
    uint8_t* bytes_;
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

// The test program's own storage lies at physical addresses from here up;
// the addresses a test maps lie below.
constexpr uint64_t own_storage_floor = 1ull << 46;

// Maps an existing host buffer at a physical address, until unmap_phys of
// that base; mapping the same base again replaces the earlier buffer.
void map_phys(uint64_t base, void* host, size_t size);
void unmap_phys(uint64_t base);

// Where windows overlap, the one mapped last is seen; when it goes, the
// newest one still mapped there is seen again, whatever the order in which
// windows are made and destroyed.

}  // namespace varnu::fake
