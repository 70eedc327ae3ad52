#include "sim_memory.h"

#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "runtime/phys.h"

// Reads through the reserved range and a window's guard pages fault on
// purpose and are reported below; valgrind's memcheck need not report them
// too. The bytes between a window's edge and its guard page are closed to
// memcheck and AddressSanitizer alike, which report any access to them.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size) ((void)0)
#define VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size) ((void)0)
#define VALGRIND_MAKE_MEM_NOACCESS(start, size) ((void)0)
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VARNU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNU_ASAN 1
#endif
#endif
#ifdef VARNU_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#define POISON(start, size) __asan_poison_memory_region(start, size)
#define UNPOISON(start, size) __asan_unpoison_memory_region(start, size)
#else
#define POISON(start, size) ((void)0)
#define UNPOISON(start, size) ((void)0)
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

// Where the program's storage is reached when it is loaded below the floor
// (valgrind loads it at 0x108000): the program's addresses plus this, which
// puts it where a normal run finds it.
constexpr uint64_t own_storage_alias = 0x550000000000;

// The loaded segments of the test program itself: its code, constants and
// globals, the image code's among them, which the image reaches by their
// physical addresses as it runs identity mapped (the heap's area, the GHCB
// page, the instruction at a #VC's saved RIP). They are reached at their own
// addresses when those lie above the tests' physical range, and at an alias
// above it otherwise, never at addresses a test uses for its windows.
struct static_storage {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    uint64_t offset = 0;  // physical address minus host address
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
        for (auto [start, end] : ranges)
            if (start < own_storage_floor) offset = own_storage_alias;
    }
    bool holds_host(uintptr_t address) const {
        for (auto [start, end] : ranges)
            if (address >= start && address < end) return true;
        return false;
    }
    bool holds_phys(uint64_t pa) const { return pa >= offset && holds_host(pa - offset); }
};

const static_storage& own() {
    static const static_storage s;
    return s;
}

// Memory that no window maps. The code may form a pointer to it without
// harm (a block of no bytes, an address passed on and never read); the
// pointer lies in a reserved range without access, far from any host
// memory, so that any read or write through it stops the program with the
// physical address, instead of reaching whatever the host keeps there.
// Each pointer is the physical address modulo 256 MiB, a quarter of the
// range in, so that it has the same alignment and at least 256 MiB of the
// range on either side.
constexpr uint64_t unmapped_span = 256ull << 20;

struct unmapped_range;
unmapped_range* made = nullptr;

struct unmapped_range {
    uint8_t* start = nullptr;
    size_t size = 4 * unmapped_span;
    // The pointers handed out, with the addresses they stand for.
    std::map<uintptr_t, uint64_t> handed_out;

    unmapped_range() {
        void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("simulated memory: reserving the range for unmapped addresses");
            std::abort();
        }
        start = static_cast<uint8_t*>(p);
        VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size);
    }
    ~unmapped_range() {
        made = nullptr;
        VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size);
    }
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
};

unmapped_range& unmapped() {
    static unmapped_range r;
    made = &r;
    return r;
}

// A window's host storage: its bytes between two pages without access, so
// that an access that runs past either edge stops as one to an unmapped
// address does, instead of reaching the host's heap or the next window
// (windows adjacent in physical addresses are not adjacent on the host). The
// bytes keep the alignment of their physical addresses to 16, so the end
// meets the guard page exactly when the window ends on a 16-byte boundary;
// the few bytes before the guard otherwise (at most 15) are closed to
// AddressSanitizer and memcheck, and read as 0 in a build without either.
struct window_storage {
    uint8_t* region = nullptr;  // the leading guard page
    size_t region_size = 0;
    uint8_t* bytes = nullptr;
    size_t size = 0;
};

size_t page_size() {
    static const size_t p = (size_t)sysconf(_SC_PAGESIZE);
    return p;
}

// Every window's storage, for the fault report.
std::vector<std::pair<const phys_window*, window_storage>>& storages() {
    static std::vector<std::pair<const phys_window*, window_storage>> s;
    return s;
}

window_storage make_storage(uint64_t base, size_t size) {
    const size_t page = page_size();
    const size_t tail = (size_t)(0 - (base + size)) & 15;
    const size_t data_pages = (size + tail + page - 1) / page;
    window_storage s;
    s.size = size;
    s.region_size = (data_pages + 2) * page;
    void* p = mmap(nullptr, s.region_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "simulated memory: no host memory for a window of 0x%zx bytes\n", size);
        std::abort();
    }
    s.region = static_cast<uint8_t*>(p);
    uint8_t* data = s.region + page;
    if (data_pages && mprotect(data, data_pages * page, PROT_READ | PROT_WRITE)) {
        std::perror("simulated memory: opening a window's pages");
        std::abort();
    }
    uint8_t* data_end = data + data_pages * page;
    s.bytes = data_end - tail - size;
    VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(s.region, page);
    VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(data_end, page);
    VALGRIND_MAKE_MEM_NOACCESS(data, s.bytes - data);
    VALGRIND_MAKE_MEM_NOACCESS(s.bytes + size, tail);
    POISON(data, s.bytes - data);
    POISON(s.bytes + size, tail);
    return s;
}

void free_storage(const window_storage& s) {
    const size_t page = page_size();
    UNPOISON(s.region, s.region_size);
    VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(s.region, page);
    VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(s.region + s.region_size - page, page);
    munmap(s.region, s.region_size);
}

void report(const char* text, int n) {
    if (n > 0) (void)!write(2, text, (size_t)n < 200 ? (size_t)n : 199);
}

struct sigaction previous_handler {};

void on_fault(int, siginfo_t* info, void*) {
    char text[200];
    const auto* a = static_cast<const uint8_t*>(info->si_addr);
    uint64_t pa;
    if (made && made->holds(a) && made->address_of(a, &pa)) {
        report(text, std::snprintf(text, sizeof text,
                                   "simulated memory: access to physical address 0x%" PRIx64
                                   ", which no window maps and the test never provided\n",
                                   pa));
    } else {
        for (const auto& [window, s] : storages()) {
            if (a < s.region || a >= s.region + s.region_size) continue;
            pa = window->base() + (uint64_t)(a - s.bytes);
            report(text, std::snprintf(text, sizeof text,
                                       "simulated memory: access to physical address 0x%" PRIx64
                                       ", %s the window 0x%" PRIx64 "-0x%" PRIx64
                                       " it began in; windows do not run into each other\n",
                                       pa, a < s.bytes ? "below" : "past the end of", window->base(),
                                       window->base() + s.size - 1));
            break;
        }
    }
    // The fault happens again under the handler that was there before: the
    // sanitizer's report, or the default end of the program.
    sigaction(SIGSEGV, &previous_handler, nullptr);
}

// Installed once, before the first pointer that can fault is handed out.
void catch_faults() {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &previous_handler);
        return true;
    }();
    (void)installed;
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

phys_window::phys_window(uint64_t base, size_t size, uint8_t fill) : base_(base), size_(size) {
    catch_faults();
    window_storage s = make_storage(base, size);
    bytes_ = s.bytes;
    std::memset(bytes_, fill, size);
    storages().push_back({this, s});
    add(base, bytes_, size, this);
}
phys_window::~phys_window() {
    remove_owned(this);
    auto& s = storages();
    for (auto it = s.begin(); it != s.end(); ++it)
        if (it->first == this) {
            free_storage(it->second);
            s.erase(it);
            return;
        }
}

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
    const auto& own = fake::own();
    if (own.holds_phys(pa)) return reinterpret_cast<void*>(static_cast<uintptr_t>(pa - own.offset));
    fake::catch_faults();
    return fake::unmapped().pointer(pa);
}
uint64_t virt_to_phys(const void* p) {
    auto addr = reinterpret_cast<const uint8_t*>(p);
    const auto& m = fake::mappings();
    for (auto it = m.rbegin(); it != m.rend(); ++it)
        if (addr >= it->host && addr < it->host + it->size) return it->base + (addr - it->host);
    uint64_t pa;
    if (fake::made && fake::made->holds(p) && fake::made->address_of(p, &pa)) return pa;
    const auto& own = fake::own();
    if (own.holds_host(reinterpret_cast<uintptr_t>(p))) return reinterpret_cast<uintptr_t>(p) + own.offset;
    return reinterpret_cast<uintptr_t>(p);
}
}  // namespace varnu
