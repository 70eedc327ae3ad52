#include "sim_memory.h"

#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "runtime/phys.h"

// Reads through the reserved range fault on purpose and are reported below;
// valgrind's memcheck need not report them too.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size) ((void)0)
#define VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size) ((void)0)
#endif

namespace varnu::fake {
namespace {

struct mapping {
    uint64_t base;
    uint8_t* host;
    size_t size;
    const void* owner;  // the window or host mapping; null for map_phys
};

// In the order mapped: a lookup takes the last one that holds the address,
// and an owner removes exactly its own entry, wherever it stands.
std::vector<mapping>& mappings() {
    static std::vector<mapping> m;
    return m;
}

void add(uint64_t base, void* host, size_t size, const void* owner) {
    mappings().push_back({base, static_cast<uint8_t*>(host), size, owner});
}

void remove_owned(const void* owner) {
    auto& m = mappings();
    for (auto it = m.begin(); it != m.end(); ++it)
        if (it->owner == owner) {
            m.erase(it);
            return;
        }
}

// The loaded segments of the test program itself: its code, constants and
// globals, the image code's among them, which the image reaches by their
// physical addresses as it runs identity mapped (a #VC handler reads the
// instruction at the saved RIP).
struct static_storage {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    static_storage() {
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* self) {
                auto& ranges = static_cast<static_storage*>(self)->ranges;
                for (int i = 0; i < info->dlpi_phnum; i++) {
                    const auto& ph = info->dlpi_phdr[i];
                    if (ph.p_type != PT_LOAD) continue;
                    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                    ranges.push_back({start, start + ph.p_memsz});
                }
                return 1;  // the program comes first; the libraries are not the test's
            },
            this);
    }
    bool holds(uint64_t address) const {
        for (auto [start, end] : ranges)
            if (address >= start && address < end) return true;
        return false;
    }
};

// Memory that no window maps. The code may form a pointer to it without
// harm (a block of no bytes, an address passed on and never read); the
// pointer lies in a reserved range without access, far from any host
// memory, so that any read or write through it stops the program with the
// physical address, instead of reaching whatever the host keeps there.
// Each pointer is the physical address modulo 256 MiB, a quarter of the
// range in, so that it has the same alignment and at least 256 MiB of the
// range on either side.
constexpr uint64_t unmapped_span = 256ull << 20;

struct unmapped_range {
    uint8_t* start = nullptr;
    size_t size = 4 * unmapped_span;
    // The pointers handed out, with the addresses they stand for.
    std::map<uintptr_t, uint64_t> handed_out;
    struct sigaction previous {};

    unmapped_range() {
        void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("simulated memory: reserving the range for unmapped addresses");
            std::abort();
        }
        start = static_cast<uint8_t*>(p);
        VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size);
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &previous);
    }
    ~unmapped_range();
    bool holds(const void* p) const {
        auto a = static_cast<const uint8_t*>(p);
        return a >= start && a < start + size;
    }
    void* pointer(uint64_t pa) {
        uint8_t* p = start + unmapped_span + (pa & (unmapped_span - 1));
        if (handed_out.size() >= 4096) handed_out.clear();
        handed_out[reinterpret_cast<uintptr_t>(p)] = pa;
        return p;
    }
    // The physical address of a byte near a pointer handed out: the nearest
    // pointer at or below it, else the nearest above.
    bool address_of(const void* p, uint64_t* pa) const {
        auto a = reinterpret_cast<uintptr_t>(p);
        auto it = handed_out.upper_bound(a);
        if (it != handed_out.begin()) {
            --it;
        } else if (it == handed_out.end()) {
            return false;
        }
        *pa = it->second + (a - it->first);
        return true;
    }

    static void on_fault(int, siginfo_t* info, void*);
};

unmapped_range* made = nullptr;

unmapped_range& unmapped() {
    static unmapped_range r;
    made = &r;
    return r;
}

unmapped_range::~unmapped_range() {
    made = nullptr;
    sigaction(SIGSEGV, &previous, nullptr);
    VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size);
}

void unmapped_range::on_fault(int, siginfo_t* info, void*) {
    unmapped_range& r = *made;
    uint64_t pa;
    if (r.holds(info->si_addr) && r.address_of(info->si_addr, &pa)) {
        char text[160];
        int n = std::snprintf(text, sizeof text,
                              "simulated memory: access to physical address 0x%" PRIx64
                              ", which no window maps and the test never provided\n",
                              pa);
        if (n > 0) (void)!write(2, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    }
    // The fault happens again under the handler that was there before: the
    // sanitizer's report, or the default end of the program.
    sigaction(SIGSEGV, &r.previous, nullptr);
}

}  // namespace

void map_phys(uint64_t base, void* host, size_t size) {
    unmap_phys(base);
    add(base, host, size, nullptr);
}
void unmap_phys(uint64_t base) {
    auto& m = mappings();
    for (auto it = m.begin(); it != m.end(); ++it)
        if (!it->owner && it->base == base) {
            m.erase(it);
            return;
        }
}

phys_window::phys_window(uint64_t base, size_t size, uint8_t fill) : base_(base), bytes_(size, fill) {
    add(base, bytes_.data(), size, this);
}
phys_window::~phys_window() { remove_owned(this); }

host_mapping::host_mapping(const void* host, size_t size) : address_(reinterpret_cast<uintptr_t>(host)) {
    add(address_, const_cast<void*>(host), size, this);
}
host_mapping::~host_mapping() { remove_owned(this); }

}  // namespace varnu::fake

namespace varnu {
void* phys_to_virt(uint64_t pa) {
    const auto& m = fake::mappings();
    for (auto it = m.rbegin(); it != m.rend(); ++it)
        if (pa - it->base < it->size) return it->host + (pa - it->base);
    static const fake::static_storage own;
    if (own.holds(pa)) return reinterpret_cast<void*>(static_cast<uintptr_t>(pa));
    return fake::unmapped().pointer(pa);
}
uint64_t virt_to_phys(const void* p) {
    auto addr = reinterpret_cast<const uint8_t*>(p);
    const auto& m = fake::mappings();
    for (auto it = m.rbegin(); it != m.rend(); ++it)
        if (addr >= it->host && addr < it->host + it->size) return it->base + (addr - it->host);
    uint64_t pa;
    if (fake::made && fake::made->holds(p) && fake::made->address_of(p, &pa)) return pa;
    return reinterpret_cast<uintptr_t>(p);
}
}  // namespace varnu
