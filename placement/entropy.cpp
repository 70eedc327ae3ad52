#include "placement/entropy.h"

#include "runtime/boot_page.h"
#include "runtime/console.h"
#include "runtime/cpu_caps.h"
#include "runtime/hw.h"

namespace varnu {

namespace {

constexpr int rdrand_attempts = 10;

// 8254 programmable interval timer: port 0x43 takes commands, port 0x40 is
// counter 0. Read-back command 0xc2: latch count and status of counter 0.
constexpr uint16_t PIT_COMMAND = 0x43;
constexpr uint16_t PIT_COUNTER0 = 0x40;
constexpr uint8_t PIT_READ_BACK_COUNTER0 = 0xc2;
constexpr uint8_t PIT_STATUS_NULL_COUNT = 1u << 6;  // counter not loaded yet
// A timer loads its count on the next input clock (under a microsecond), far
// sooner than this many read-backs; a machine without one reads 0xff from
// port 0x40, null count included, for ever.
constexpr int pit_read_back_attempts = 100;

constexpr uint64_t fold_multiplier = 0x5d6008cbf3848dd3ull;

inline uint64_t rotate_right(uint64_t v, unsigned n) { return v >> n | v << (64 - n); }

uint64_t mix_words(uint64_t h, const void* area, size_t words) {
    auto bytes = static_cast<const uint8_t*>(area);
    for (size_t i = 0; i < words; i++) {
        uint64_t w;
        __builtin_memcpy(&w, bytes + 8 * i, sizeof(w));  // little-endian, any alignment
        h = rotate_right(h, 7) ^ w;
    }
    return h;
}

// Counter 0's count, or 0 when it never reports one loaded.
uint64_t read_timer() {
    for (int i = 0; i < pit_read_back_attempts; i++) {
        io_access_slots.write_byte(PIT_READ_BACK_COUNTER0, PIT_COMMAND);
        uint8_t status = io_access_slots.read_byte(PIT_COUNTER0);
        uint8_t low = io_access_slots.read_byte(PIT_COUNTER0);
        uint8_t high = io_access_slots.read_byte(PIT_COUNTER0);
        if (!(status & PIT_STATUS_NULL_COUNT)) return (uint64_t)high << 8 | low;
    }
    return 0;
}

}  // namespace

uint64_t mixed_random_u64(const char*) {
    uint64_t h = 0;
    h = mix_words(h, build_id_text, build_id_mixed_bytes / 8);
    h = mix_words(h, active_loader_page, sizeof(loader_info_page) / 8);

    bool got_random = false;
    if (cpu_has_cap(CAP_RDRAND)) {
        for (int i = 0; i < rdrand_attempts; i++) {
            uint64_t v;
            if (hw::rdrand64(&v)) {
                h ^= v;
                got_random = true;
                break;
            }
        }
    }
    bool have_tsc = cpu_has_cap(CAP_TSC);
    if (have_tsc) h ^= hw::rdtsc();

    // The timer is the last resort, read through the port slots. On the UEFI
    // path nobody fills the slots, so a processor with neither RDRAND nor a
    // time-stamp counter goes without it there.
    if (!got_random && !have_tsc && io_access_slots.write_byte && io_access_slots.read_byte) h ^= read_timer();

    unsigned __int128 product = (unsigned __int128)h * fold_multiplier;
    return (uint64_t)product + (uint64_t)(product >> 64);
}

}  // namespace varnu
