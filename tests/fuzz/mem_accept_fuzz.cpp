// Fuzz target of memory acceptance: accept_unaccepted_span over a hostile
// unaccepted-memory table (any base, unit size and bitmap, and bitmap sizes
// whose reach in bytes does not fit in 64 bits) and any span, in a TDX guest
// or an SEV-SNP guest.
//
// The TDX module and the SEV-SNP hardware are faked as they behave: the
// module accepts a page at level 0, 1 or 2 only when its address is aligned
// to that size, refuses a page any part of which is already accepted, and
// (as the input says) refuses the larger levels for memory the host mapped
// with smaller pages; PVALIDATE of a page that is already validated reports
// it unchanged (carry set), which ends the guest.
//
// Input (read through FuzzedDataProvider): the platform, the table's base,
// unit size, claimed and real bitmap sizes and bits, the span, then the
// module's refusals of large pages.
//
// Checked against a model of the walk worked in 128-bit arithmetic:
//  - nothing halts or terminates (the tables here are 4 KiB aligned);
//  - exactly the memory of the units that the span meets, within the
//    bitmap's reach and the bits a run can clear, whose bits were set is
//    accepted, each 4 KiB page exactly once;
//  - exactly those units' bits are cleared, every other bit stays;
//  - a second walk over the same span accepts nothing;
//  - the table and its bitmap sit in a block of their exact size (or, when
//    the table claims more than exists, of the words the span needs), so
//    AddressSanitizer sees any access past them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "confidential/mem_accept.h"
#include "confidential/sev_startup.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/fake_machine.h"
#include "fuzz/fuzz_support.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"

using namespace varnu;

namespace {

using fuzz::check;
using u128 = unsigned __int128;

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t MAX_RUN_UNITS = 0x7fffffff;  // runs are cleared by 32-bit bit numbers
constexpr uint64_t MAX_ACCEPTED = 8ull << 20;    // bytes a run may validate page by page

// Accepted (or validated) memory as disjoint [start, end) intervals.
struct accepted_memory {
    std::map<uint64_t, uint64_t> ranges;
    bool overlaps(uint64_t a, uint64_t b) const {
        auto it = ranges.upper_bound(a);
        if (it != ranges.begin() && std::prev(it)->second > a) return true;
        return it != ranges.end() && it->first < b;
    }
    void add(uint64_t a, uint64_t b) {
        auto it = ranges.find(b);
        if (it != ranges.end()) {  // join the range that starts where this ends
            b = it->second;
            ranges.erase(it);
        }
        for (auto& r : ranges)
            if (r.second == a) {
                r.second = b;
                return;
            }
        ranges[a] = b;
    }
};

accepted_memory accepted;
std::vector<uint8_t> refusals;  // per TDCALL at a large level: refuse when odd
size_t refusal_at;

// TDG.MEM.PAGE.ACCEPT as the TDX module answers it.
uint64_t tdx_module(uint64_t leaf, hw::tdcall_regs& r) {
    if (leaf != 6) return ~0ull;
    unsigned level = r.rcx & 7;
    uint64_t address = r.rcx & ~0xfffull;
    if (level > 2 || (r.rcx & 0xff8)) return 0xc000010000000000ull;  // operand invalid
    uint64_t size = PAGE << (9 * level);
    if (address % size || address + size < address) return 0xc000010000000000ull;
    if (level > 0 && refusal_at < refusals.size() && refusals[refusal_at++] & 1)
        return 0xc0000b0b00000001ull;  // page size mismatch: the host mapped smaller pages
    if (accepted.overlaps(address, address + size)) return 0x00000b0a00000000ull;  // already accepted
    accepted.add(address, address + size);
    return 0;
}

// PVALIDATE as the processor answers it: a page validated twice is reported
// unchanged.
std::pair<uint64_t, bool> pvalidate(const fake::pvalidate_call& c) {
    uint64_t page = c.va & ~0xfffull;
    if (c.size != 0 || c.validate != 1) return {1, false};
    if (accepted.overlaps(page, page + PAGE)) return {0, true};
    accepted.add(page, page + PAGE);
    return {0, false};
}

bool bit_of(const uint8_t* bits, uint64_t i) { return bits[i / 8] >> (i % 8) & 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    auto& m = fake::the_machine();
    auto& h = fake::the_hypervisor();
    m.reset();
    h.reset();
    accepted = {};
    refusals.clear();
    refusal_at = 0;
    tdx_probe_done = tdx_guest_flag = 0;
    snp_known_active = 0;
    sev_msr_snapshot = 0;
    validate_needs_touch = guest_vmpl = 0;
    svsm_area_phys = 0;
    unaccepted_memory_table_addr = nullptr;
    active_loader_page = nullptr;
    screen_cols = screen_rows = 0;

    // The platform.
    bool tdx = in.ConsumeBool();
    if (tdx) {
        m.set_cpuid(0x21, {0, 0x65746e49, 0x20202020, 0x5844546c});  // "IntelTDX    "
        h.tdcall_answer = tdx_module;
    } else {
        m.set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
        // EBX bit 31: validated pages need no touch (they lie outside the
        // target's memory).
        m.set_cpuid(0x8000001f, {0x1000b, 0x80000000u | 51, 0, 0});
        m.msrs[MSR_SEV_STATUS] = 0x7;
        h.pvalidate_answer = pvalidate;
    }

    // The table: a 4 KiB aligned base below 2^52 and a unit of whole pages.
    uint64_t base = in.ConsumeIntegralInRange<uint64_t>(0, (1ull << 40) - 1) * PAGE;
    static const uint32_t units[] = {0x1000, 0x2000, 0x200000, 0x400000, 0x40000000, 0x80000000};
    uint8_t unit_kind = in.ConsumeIntegral<uint8_t>();
    uint32_t unit = unit_kind < 192 ? units[unit_kind % 6]
                                    : (uint32_t)in.ConsumeIntegralInRange<uint32_t>(1, 0xfffff) * (uint32_t)PAGE;
    // The real bitmap, and the size the table claims: the same, or more
    // (up to sizes whose bit count or reach wraps 64 bits), with only the
    // words the span needs behind it.
    uint64_t real_bytes = in.ConsumeIntegralInRange<uint64_t>(1, 40);
    // Claims: the real size, one whose reach in bytes just wraps 64 bits (to
    // 0 for a unit that is a power of two), one whose bit count wraps, the
    // largest, or any power of two with or without low bits.
    uint8_t claim = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    uint64_t claimed = real_bytes;
    if (claim < 4) {
        real_bytes = (real_bytes + 7) & ~7ull;
        u128 wrap = ((u128)1 << 64) / ((u128)8 * unit);
        if (((u128)1 << 64) % ((u128)8 * unit)) wrap++;
        switch (claim) {
        case 0: claimed = (uint64_t)wrap; break;
        case 1: claimed = 1ull << 61 | in.ConsumeIntegralInRange<uint64_t>(0, 7); break;
        case 2: claimed = ~0ull; break;
        default: {
            uint8_t shift = in.ConsumeIntegralInRange<uint8_t>(6, 63);
            claimed = 1ull << shift;
            if (in.ConsumeBool()) claimed |= in.ConsumeIntegral<uint64_t>() >> (64 - shift);
        }
        }
        if (claimed < real_bytes) claimed = real_bytes;
    }
    std::vector<uint8_t> block(sizeof(unaccepted_memory_table) + real_bytes);
    block.shrink_to_fit();
    auto* t = reinterpret_cast<unaccepted_memory_table*>(block.data());
    t->version = 1;
    t->unit_size = unit;
    t->phys_base = base;
    t->bitmap_size = claimed;
    for (uint64_t i = 0; i < real_bytes; i++) {
        uint8_t kind = in.ConsumeIntegral<uint8_t>();
        t->bitmap[i] = kind < 64 ? 0 : kind < 128 ? 0xff : in.ConsumeIntegral<uint8_t>();
    }
    const std::vector<uint8_t> bits_before(t->bitmap, t->bitmap + real_bytes);

    // The span, in units about the bitmap's reach, with odd starts and ends;
    // a claimed bitmap larger than the real one keeps it within the real one.
    const uint64_t real_bits = real_bytes * 8;
    int64_t from_unit = in.ConsumeIntegralInRange<int64_t>(-4, (int64_t)real_bits + 4);
    __int128 from = (__int128)base + (__int128)from_unit * unit;
    uint64_t start = from < 0 ? 0 : (uint64_t)from;
    if (in.ConsumeBool()) start += in.ConsumeIntegralInRange<uint64_t>(0, unit - 1);
    uint64_t span_units = in.ConsumeIntegralInRange<uint64_t>(0, real_bits + 8);
    uint64_t span = span_units * unit + (in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, unit) : 0);
    if (in.ConsumeIntegralInRange<uint8_t>(0, 15) == 0) span = in.ConsumeIntegral<uint64_t>();

    // The model: the units the span meets, within the bitmap's reach and
    // the run limit, in 128-bit arithmetic.
    uint64_t end = start + span;  // as the caller's sum wraps, so does the walk's
    uint64_t first = 0, last = 0;
    if (end >= base) {
        first = ((start > base ? start : base) - base) / unit;
        u128 reach = (u128)claimed * 8 * unit;
        u128 limit = (u128)(end - base) < reach ? (u128)(end - base) : reach;
        u128 l = (limit + unit - 1) / unit;
        last = l > MAX_RUN_UNITS ? MAX_RUN_UNITS : (uint64_t)l;
    }
    if (last > real_bits) return 0;  // the span reaches past the real bitmap: a table that lies
    std::vector<uint8_t> bits_after = bits_before;
    accepted_memory expected;
    u128 expected_bytes = 0;
    for (uint64_t i = first; i < last; i++) {
        if (!bit_of(bits_before.data(), i)) continue;
        bits_after[i / 8] &= (uint8_t) ~(1u << (i % 8));
        u128 lo = (u128)base + (u128)i * unit;
        if (lo + unit > ((u128)1 << 52)) return 0;  // beyond any physical address
        expected.add((uint64_t)lo, (uint64_t)(lo + unit));
        expected_bytes += unit;
    }
    // PVALIDATE goes page by page; the TDX module mostly by 2 MiB, and by
    // 4 KiB only under the (at most 8) refusals of larger pages.
    if (expected_bytes > (tdx ? 16 * MAX_ACCEPTED : MAX_ACCEPTED)) return 0;
    refusals = in.ConsumeBytes<uint8_t>(8);

    unaccepted_memory_table_addr = t;
    bool halted = false;
    try {
        accept_unaccepted_span(start, span);
    } catch (const fake::halted&) {
        halted = true;
    }
    check(!halted, "acceptance of a 4 KiB aligned table never stops");
    check(h.terminations.empty(), "no termination");
    check(accepted.ranges == expected.ranges, "exactly the set units the span meets are accepted");
    check(std::memcmp(t->bitmap, bits_after.data(), real_bytes) == 0,
          "exactly the accepted units' bits are cleared, the others stay");

    // A second walk finds nothing to do.
    size_t calls = h.tdcalls.size() + h.pvalidates.size();
    accept_unaccepted_span(start, span);
    check(h.tdcalls.size() + h.pvalidates.size() == calls, "a second walk accepts nothing");
    return 0;
}
