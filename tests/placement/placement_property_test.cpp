// The placement against a brute-force model on random small machines. The
// model knows nothing of areas or walks: it tries every 2 MiB-aligned
// address of every usable region and keeps those where the kernel fits below
// the ceiling, above the minimum, and clear of every avoided range and boot
// data record. The placement must offer exactly those addresses, and each of
// them must come out of choose_placement for some RDRAND value.
#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "placement_fixture.h"

using namespace placement_test;

namespace {

using u128 = unsigned __int128;

// One memory region of a generated machine, written either as an e820 entry or as a firmware
// descriptor; attribute stays 0 on e820 machines, and on firmware machines start and size are
// rounded down to 4 KiB so the size can be handed over as a page count.
struct region {
    uint64_t start, size;
    uint32_t type;
    uint64_t attribute;
};

// A boot data node as built writes it: a 16-byte header at pa, then an indirect payload holding
// inner_kind, target_len and target, written whatever the kind; payload_len is only a length
// claimed in the header, not what is backed.
struct node_spec {
    uint64_t pa;
    uint32_t kind, payload_len;
    uint32_t inner_kind;
    uint64_t target, target_len;
};

// One option of the generated command line and what it does.
struct option {
    // How the model reads each option: other and memmap_add change nothing, and end_of_options
    // stops the model from reading any later option.
    enum kind_t { other, end_of_options, mem, memmap_limit, memmap_add, memmap_reserve, hugepagesz_1g, hugepages };
    kind_t kind;
    std::vector<mem_span> ranges;  // memmap_reserve: its items
    // Bytes for mem and memmap_limit, the GiB page count for hugepages, 0 otherwise.
    uint64_t value = 0;
    std::string text;
};

// Everything the generator decides about one machine; built turns it into simulated memory and
// model derives the expected slots from it, so both must read the same fields the same way.
struct machine_spec {
    uint64_t image, output, input, work_area;
    bool la57 = false, firmware = false;
    uint32_t fw_tag = 0;
    std::vector<region> regions;
    uint64_t initrd = 0, initrd_len = 0;
    uint64_t page_pa = env::default_page_pa, cmdline_pa = env::default_cmdline_pa, fw_map_pa = 0;
    std::vector<option> options;
    std::vector<node_spec> nodes;

    // Joins the option texts with single spaces; the model avoids this length plus the NUL at
    // cmdline_pa, so it must be exactly the text built writes.
    std::string cmdline() const {
        std::string s;
        for (const option& o : options) s += (s.empty() ? "" : " ") + o.text;
        return s;
    }
    // Printed through SCOPED_TRACE so a failing iteration shows its whole machine; " R" marks a
    // region with the more-reliable attribute.
    std::string describe() const {
        std::ostringstream os;
        os << std::hex << "image 0x" << image << " output 0x" << output << " input 0x" << input << " work 0x"
           << work_area << (la57 ? " la57" : "") << (firmware ? " firmware map" : " e820") << "\n  regions:";
        for (const region& r : regions) os << " [0x" << r.start << " +0x" << r.size << " t" << std::dec << r.type << std::hex << (r.attribute ? " R" : "") << "]";
        os << "\n  initrd 0x" << initrd << " +0x" << initrd_len << " page 0x" << page_pa << " cmdline 0x" << cmdline_pa << " \""
           << cmdline() << "\"\n  nodes:";
        for (const node_spec& n : nodes)
            os << " [0x" << n.pa << " kind 0x" << n.kind << " len 0x" << n.payload_len << " -> 0x" << n.target << " +0x" << n.target_len
               << " kind 0x" << n.inner_kind << "]";
        return os.str();
    }
};

// Each machine gets its own seeded generator, so any failing iteration can be rebuilt alone from
// its seed; used holds the windows already handed out by readable.
class generator {
public:
    explicit generator(uint64_t seed) : rng(seed) {}

    // Both bounds are inclusive.
    uint64_t uni(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
    // Uniform over the list's entries, so an entry listed twice is drawn twice as often.
    template <typename T>
    T pick(std::initializer_list<T> list) { return list.begin()[uni(0, list.size() - 1)]; }

    // An address for something the placement reads (page, command line,
    // node, firmware map), clear of the others so their windows stay apart.
    uint64_t readable(uint64_t span, uint64_t align) {
        // Draws until an address keeps a 64-byte gap to every window handed out since the last
        // machine began.
        for (;;) {
            uint64_t a = uni(1 * MiB, 900 * MiB) & ~(align - 1);
            bool clash = a < 1 * MiB;
            // Overlap test of [a, a+span) and [s, s+n), each widened by 64 bytes.
            for (auto& [s, n] : used) clash |= a < s + n + 64 && s < a + span + 64;
            if (!clash) {
                used.push_back({a, span});
                return a;
            }
        }
    }

    // Small machines: up to max_regions regions of up to max_region bytes
    // anywhere below 900 MiB, overlapping or not. Large ones: up to four
    // regions of up to 3 GiB that do not overlap, in shuffled map order.
    machine_spec machine(uint64_t max_region, unsigned max_regions, bool large = false) {
        used.clear();
        machine_spec m;
        // A multiple of 2 MiB from 2 to 16 MiB.
        m.image = 2 * MiB * uni(1, 8);
        // Half the time the usual 16 MiB, otherwise 16 to 800 MiB in 2 MiB steps.
        m.output = chance(0.5) ? 16 * MiB : 2 * MiB * uni(8, 400);
        // The input starts at or above the output, up to 64 MiB higher and 4 KiB-aligned.
        m.input = m.output + (uni(0, 64 * MiB) & ~0xfffull);
        m.work_area = uni(0, 96 * MiB);  // may end below the input: the range then reaches the top
        m.la57 = chance(0.3);
        m.firmware = chance(0.35);
        m.fw_tag = chance(0.5) ? FIRMWARE_TAG_EL64 : FIRMWARE_TAG_EL32;

        unsigned n = (unsigned)uni(1, max_regions);
        // pos is read only by large machines: each region there starts after the previous one
        // ends, which keeps them apart.
        uint64_t pos = uni(0, 64 * MiB);
        for (unsigned i = 0; i < n; i++) {
            region r;
            if (large) {
                r.start = pos + uni(0, 512 * MiB);
                r.size = uni(0, 3 * GiB);
                pos = r.start + r.size;
            } else if (chance(0.08)) {
                r.start = UINT64_MAX - uni(0, 8 * MiB);  // at the top: its end passes 2^64
                r.size = uni(0, 64 * MiB);
            } else {
                r.start = uni(0, 900 * MiB);
                r.size = uni(0, max_region);
            }
            // Firmware descriptors count whole 4 KiB pages, so start and size are aligned first.
            if (m.firmware) {
                r.start &= ~0xfffull;
                r.size &= ~0xfffull;
                r.type = chance(0.8) ? pick<uint32_t>({EfiConventionalMemory, EfiUnacceptedMemoryType})
                                     : pick<uint32_t>({EfiLoaderData, EfiBootServicesData, EfiRuntimeServicesCode,
                                                       EfiACPIReclaimMemory, EfiReservedMemoryType});
                // One more-reliable region is enough for the model to restrict usable memory to
                // the more-reliable ones.
                r.attribute = chance(0.12) ? EFI_MEMORY_MORE_RELIABLE : 0;
            } else {
                // The other 40% of e820 starts keep their low bits, so the 2 MiB rounding of
                // region starts is exercised.
                if (chance(0.6)) r.start &= ~0xfffull;
                r.type = chance(0.8) ? E820_USABLE : pick<uint32_t>({E820_RESERVED, E820_ACPI, E820_NVS, E820_UNUSABLE, E820_PMEM});
                r.attribute = 0;
            }
            m.regions.push_back(r);
        }
        // Map order then differs from address order, which matters because kept GiB pages are
        // taken in the order the scan meets them.
        if (large) std::shuffle(m.regions.begin(), m.regions.end(), rng);

        if (chance(0.6)) {
            m.initrd = uni(0, 900 * MiB);
            // Now and then a length near 2^64, so the initrd's end passes 2^64.
            m.initrd_len = chance(0.05) ? UINT64_MAX - uni(0, 1 * GiB) : uni(0, 64 * MiB);
        }
        if (chance(0.5)) m.page_pa = readable(4096, 4096);
        if (chance(0.5)) m.cmdline_pa = readable(4096, 8);
        // Sized exactly as built backs it: 48 bytes per descriptor plus 64.
        if (m.firmware) m.fw_map_pa = readable(48 * m.regions.size() + 64, 8);
        if (large)  // only memory the kernel may use, so that GiB pages are met
            for (region& r : m.regions) r = {r.start, r.size, m.firmware ? (uint32_t)EfiConventionalMemory : (uint32_t)E820_USABLE, 0};

        for (unsigned i = (unsigned)uni(0, 3); i > 0; i--) {
            node_spec d{};
            // 40 bytes: the 16-byte header and the 24-byte payload built writes.
            d.pa = readable(40, 8);
            d.kind = pick<uint32_t>({NODE_E820_EXT, NODE_PCI_ROM, NODE_FW_TABLES, NODE_CC_BLOB, NODE_INDIRECT, NODE_INDIRECT});
            // The header may claim up to 64 MiB, and the model avoids that whole span although
            // only 40 bytes are backed.
            d.payload_len = (uint32_t)(chance(0.3) ? uni(0, 64 * MiB) : uni(0, 4096));
            if (d.kind == NODE_INDIRECT) {
                // Indirect payloads below 24 bytes or with an indirect inner kind leave the target
                // out of the model's avoided ranges.
                d.payload_len = (uint32_t)(chance(0.2) ? uni(0, 23) : uni(24, 64));
                d.inner_kind = chance(0.3) ? NODE_INDIRECT : NODE_E820_EXT;
            }
            // Target words are written even where the length leaves them out.
            d.target = uni(0, 900 * MiB);
            d.target_len = chance(0.05) ? UINT64_MAX - uni(0, 1 * GiB) : uni(0, 64 * MiB);
            m.nodes.push_back(d);
        }
        return m;
    }

    // Options that shape memory, in random order, sometimes with a "--"
    // before some of them.
    void options(machine_spec& m, bool huge) {
        auto& o = m.options;
        if (chance(0.2)) o.push_back({option::other, {}, 0, "quiet"});
        if (chance(0.3)) {
            uint64_t v = uni(32, 1200);
            // Value in bytes, e.g. "mem=100M" gives 100 MiB.
            o.push_back({option::mem, {}, v * MiB, "mem=" + std::to_string(v) + "M"});
        }
        if (chance(0.35)) {
            // Five items in 10% of cases, which passes the model's limit of four stored
            // reservations.
            unsigned items = chance(0.1) ? 5 : (unsigned)uni(1, 4);
            option r{option::memmap_reserve, {}, 0, "memmap="};
            for (unsigned i = 0; i < items; i++) {
                uint64_t size_k = uni(1, 64 * 1024), start_k = uni(1024, 900 * 1024);
                r.ranges.push_back({start_k * 1024, size_k * 1024});
                // Items are joined by commas; all three separators count as reservations in the
                // model.
                r.text += (i ? "," : "") + std::to_string(size_k) + "K" + pick<char>({'$', '!', '#'}) + std::to_string(start_k) + "K";
            }
            o.push_back(r);
        }
        if (chance(0.1)) {
            uint64_t v = uni(32, 1200);
            // A size with no separator: the model treats it as a ceiling.
            o.push_back({option::memmap_limit, {}, v * MiB, "memmap=" + std::to_string(v) + "M"});
        }
        // Adds memory; the model ignores it, so it must not change the slots.
        if (chance(0.1)) o.push_back({option::memmap_add, {}, 0, "memmap=64M@" + std::to_string(uni(1, 900)) + "M"});
        if (huge) {
            o.push_back({option::hugepagesz_1g, {}, 0, "hugepagesz=1G"});
            uint64_t keep = uni(0, 6);
            o.push_back({option::hugepages, {}, keep, "hugepages=" + std::to_string(keep)});
        }
        std::shuffle(o.begin(), o.end(), rng);
        if (huge) {
            // The page size must come before the count to count.
            auto sz = std::find_if(o.begin(), o.end(), [](const option& x) { return x.kind == option::hugepagesz_1g; });
            auto cnt = std::find_if(o.begin(), o.end(), [](const option& x) { return x.kind == option::hugepages; });
            // Only the two positions are exchanged; every other option keeps its shuffled place.
            if (cnt < sz) std::iter_swap(sz, cnt);
        }
        // The insert position may be the end, where "--" changes nothing.
        if (chance(0.15)) o.insert(o.begin() + (long)uni(0, o.size()), {option::end_of_options, {}, 0, "--"});
    }

private:
    std::mt19937_64 rng;
    std::vector<std::pair<uint64_t, uint64_t>> used;
};

// What the model expects: the ceiling, the minimum, whether a physical
// address may be chosen at all, and every address that may be chosen.
struct expectation {
    // avoided and usable use 128-bit ends so that spans reaching past 2^64 still compare
    // correctly.
    uint64_t ceiling, minimum;
    bool allowed = true;
    uint64_t keep = 0;
    std::vector<std::pair<u128, u128>> avoided;  // [start, end), ends unbounded
    std::vector<std::pair<u128, u128>> usable;
    std::set<uint64_t> slots;

    // Half-open overlap test of [a, b) against each avoided range.
    bool clear(u128 a, u128 b) const {
        for (auto& [s, e] : avoided)
            if (s < b && a < e) return false;
        return true;
    }
};

expectation model(const machine_spec& m) {
    expectation x;
    // 2^46 with four-level paging, 2^52 with la57.
    x.ceiling = m.la57 ? 1ull << 52 : 1ull << 46;
    // Counts memmap reservations accepted, at most four.
    unsigned stored = 0;
    bool huge_size = false;
    std::vector<mem_span> reserved;
    for (const option& o : m.options) {
        if (o.kind == option::end_of_options) break;
        switch (o.kind) {
        case option::mem:
            x.ceiling = std::min(x.ceiling, o.value);
            break;
        case option::memmap_limit:
            // A memmap limit counts only while fewer than four reservations are stored; mem=
            // counts regardless.
            if (stored < 4) x.ceiling = std::min(x.ceiling, o.value);
            break;
        case option::memmap_reserve:
            // Example: an option with five items stores items one to four; at the fourth, stored
            // reaches 4 with an item still left, so placement is refused. If an earlier option
            // filled exactly four, this option is skipped without a refusal.
            if (stored >= 4) break;
            for (size_t i = 0; i < o.ranges.size(); i++) {
                reserved.push_back(o.ranges[i]);
                if (++stored == 4 && i + 1 < o.ranges.size()) {
                    x.allowed = false;  // reservations beyond the fourth
                    break;
                }
            }
            break;
        case option::hugepagesz_1g:
            huge_size = true;
            break;
        case option::hugepages:
            // A count counts only after hugepagesz=1G.
            if (huge_size) x.keep = o.value;
            break;
        default:
            break;
        }
    }
    // The output capped at 512 MiB, rounded up to 2 MiB: 17 MiB gives 18 MiB, 600 MiB gives 512
    // MiB.
    x.minimum = (std::min<uint64_t>(m.output, 512 * MiB) + 2 * MiB - 1) & ~(2 * MiB - 1);
    if (x.ceiling < x.minimum + m.image) x.allowed = false;

    auto avoid = [&](uint64_t s, uint64_t n) { x.avoided.push_back({s, (u128)s + n}); };
    // Example: output 16 MiB, input 56 MiB, work 10 MiB give a size that wraps near 2^64, so the
    // avoided range ends past 2^64.
    avoid(m.input, m.output + m.work_area - m.input);  // the size as the page gives it, modulo 2^64
    avoid(m.initrd, m.initrd_len);
    avoid(m.cmdline_pa, m.cmdline().size() + 1);
    avoid(m.page_pa, 4096);
    for (const mem_span& r : reserved) avoid(r.start, r.size);
    for (const node_spec& n : m.nodes) {
        // The 16-byte node header plus the payload length it claims.
        avoid(n.pa, 16 + (uint64_t)n.payload_len);
        if (n.kind == NODE_INDIRECT && n.payload_len >= 24 && n.inner_kind != NODE_INDIRECT) avoid(n.target, n.target_len);
    }

    bool mirror = false;
    // Only firmware maps can turn on the mirror rule.
    for (const region& r : m.regions) mirror |= m.firmware && (r.attribute & EFI_MEMORY_MORE_RELIABLE);
    for (const region& r : m.regions) {
        bool use = m.firmware ? (r.type == EfiConventionalMemory || r.type == EfiUnacceptedMemoryType) &&
                                    (!mirror || (r.attribute & EFI_MEMORY_MORE_RELIABLE))
                              : r.type == E820_USABLE;
        // Clipped to [minimum, ceiling); a region entirely outside that leaves lo above hi and
        // yields no slots.
        if (use) x.usable.push_back({std::max<u128>(r.start, x.minimum), std::min<u128>((u128)r.start + r.size, x.ceiling)});
    }
    // Refused machines keep their usable list, which the GiB page test still reads.
    if (!x.allowed) return x;
    // Example: usable [17 MiB, 30 MiB) and a 4 MiB image give 18, 20, 22, 24 and 26 MiB, since 26
    // + 4 ends exactly at 30.
    for (auto& [lo, hi] : x.usable)
        for (u128 a = (lo + 2 * MiB - 1) & ~(u128)(2 * MiB - 1); a + m.image <= hi; a += 2 * MiB)
            if (x.clear(a, a + m.image)) x.slots.insert((uint64_t)a);
    return x;
}

// Builds the machine in simulated memory.
struct built {
    // Built without a screen, so warnings print nowhere and the page is left as set.
    env e;
    explicit built(const machine_spec& m) : e(false, m.page_pa, m.cmdline_pa) {
        la57_active = m.la57;
        loader_info_page& p = e.page;
        // Truncation is harmless since the generator keeps the work area below 96 MiB.
        p.hdr.work_area_size = (uint32_t)m.work_area;
        p.hdr.initrd_base_lo = (uint32_t)m.initrd;
        p.initrd_base_hi = (uint32_t)(m.initrd >> 32);
        p.hdr.initrd_len_lo = (uint32_t)m.initrd_len;
        p.initrd_len_hi = (uint32_t)(m.initrd_len >> 32);
        e.cmdline(m.cmdline().c_str());
        if (m.firmware) {
            // Same size as readable reserved for the map.
            uint8_t* map = e.memory(m.fw_map_pa, 48 * m.regions.size() + 64);
            for (size_t i = 0; i < m.regions.size(); i++) {
                const region& r = m.regions[i];
                efi_memory_descriptor d{r.type, 0, r.start, 0, r.size / 4096, r.attribute};
                std::memcpy(map + 48 * i, &d, sizeof(d));
            }
            p.efi_handoff.firmware_tag = m.fw_tag;
            p.efi_handoff.desc_stride = 48;
            p.efi_handoff.fw_map_low = (uint32_t)m.fw_map_pa;
            p.efi_handoff.fw_map_bytes = (uint32_t)(48 * m.regions.size());
            // An e820 table with room that must not be read.
            p.e820_range_array[0] = {16 * MiB, 8 * GiB, E820_USABLE};
            p.e820_count = 1;
        } else {
            for (size_t i = 0; i < m.regions.size(); i++)
                p.e820_range_array[i] = {m.regions[i].start, m.regions[i].size, m.regions[i].type};
            p.e820_count = (uint8_t)m.regions.size();
        }
        for (const node_spec& n : m.nodes) {
            // Only the header and the 24-byte payload are backed, whatever payload_len claims.
            uint8_t* mem = e.memory(n.pa, 40);
            boot_data_node h{0, n.kind, n.payload_len};
            indirect_node_payload t{n.inner_kind, 0, n.target_len, n.target};
            std::memcpy(mem, &h, sizeof(h));
            std::memcpy(mem + 16, &t, sizeof(t));
            // Links nodes in generation order, the same way env::node does.
            if (e.last_node)
                reinterpret_cast<boot_data_node*>(phys_to_virt(e.last_node))->next_node = n.pa;
            else
                p.hdr.boot_data_head = n.pa;
            e.last_node = n.pa;
        }
        // Set before the first draw, so that every draw sees the same page.
        p.hdr.image_state_bits |= STATE_KASLR_DONE;
    }
};

// Expands each area into its 2 MiB-spaced slot addresses, for comparison with the model's set.
std::set<uint64_t> offered_slots() {
    std::set<uint64_t> s;
    for (uint32_t i = 0; i < candidate_area_count; i++)
        for (uint64_t k = 0; k < candidate_areas[i].slot_count; k++) s.insert(candidate_areas[i].start + k * 2 * MiB);
    return s;
}

uint64_t area_slot_sum() {
    uint64_t n = 0;
    for (uint32_t i = 0; i < candidate_area_count; i++) n += candidate_areas[i].slot_count;
    return n;
}

}  // namespace

// Checks the offered slots against the model on 200 small machines, then draws every slot through
// RDRAND.
TEST(PlacementProperty, EverySlotOfTheModelAndNothingElse) {
    constexpr int machines = 200;
    size_t nonempty = 0, chosen_total = 0;
    for (int iter = 0; iter < machines; iter++) {
        // A per-iteration seed, so the trace alone rebuilds a failing machine.
        generator g(0x5eed0000 + iter);
        machine_spec m = g.machine(160 * MiB, 5);
        g.options(m, false);
        SCOPED_TRACE("machine " + std::to_string(iter) + ": " + m.describe());
        expectation x = model(m);
        built b(m);

        // No RDRAND value is scripted here, so the draw falls back to the timer fixture, which
        // reads as 0.
        auto first = b.e.choose(m.output, m.image, m.input);
        // Strictly below the limit, so the area table never filled up.
        ASSERT_LT(candidate_area_count, candidate_area_limit);
        EXPECT_EQ(offered_slots(), x.slots);
        EXPECT_EQ(total_slots, area_slot_sum());
        for (uint32_t i = 0; i < candidate_area_count; i++) EXPECT_EQ(candidate_areas[i].start % (2 * MiB), 0u);
        EXPECT_EQ(placement_ceiling, x.ceiling);
        if (x.slots.empty()) {
            // With no slot the output address must come back unchanged.
            EXPECT_EQ(first.output, m.output);
            continue;
        }
        nonempty++;

        // Every slot, through the hardware's random numbers.
        std::vector<uint64_t> values = b.e.rdrand_for_each_residue(total_slots);
        std::set<uint64_t> chosen;
        for (uint64_t v : values) {
            reset_placement_state();
            // Set again after each reset so every draw sees the same paging mode.
            la57_active = m.la57;
            fake::the_machine().rdrand_values = {v};
            auto out = b.e.choose(m.output, m.image, m.input);
            ASSERT_TRUE(x.slots.count(out.output)) << std::hex << "chose 0x" << out.output;
            // The model's conditions, spelt out.
            EXPECT_EQ(out.output % (2 * MiB), 0u);
            EXPECT_GE(out.output, x.minimum);
            EXPECT_LE(out.output + m.image, x.ceiling);
            EXPECT_TRUE(x.clear(out.output, (u128)out.output + m.image));
            EXPECT_TRUE(std::any_of(x.usable.begin(), x.usable.end(), [&](auto& u) {
                return u.first <= out.output && (u128)out.output + m.image <= u.second;
            }));
            EXPECT_EQ(out.virt % (2 * MiB), 0u);
            EXPECT_GE(out.virt, 16 * MiB);
            // The virtual address is 2 MiB-aligned and the image fits between 16 MiB and 1 GiB.
            EXPECT_LE(out.virt + m.image, 1 * GiB);
            chosen.insert(out.output);
        }
        EXPECT_EQ(chosen, x.slots);
        chosen_total += chosen.size();
    }
    // The generator must exercise the choice, not only the refusals.
    EXPECT_GT(nonempty, (size_t)machines / 2);
    EXPECT_GT(chosen_total, 1000u);
}

// On large non-overlapping machines with hugepages=, checks that the GiB pages to keep are taken
// first and their slots withheld.
TEST(PlacementProperty, KeptGibPagesAreTheFirstOnesTheScanMeets) {
    constexpr int machines = 80;
    for (int iter = 0; iter < machines; iter++) {
        generator g(0x9b0000 + iter);
        // Large machines ignore max_region; region sizes come from the 3 GiB bound.
        machine_spec m = g.machine(0, 4, true);
        g.options(m, true);
        SCOPED_TRACE("machine " + std::to_string(iter) + ": " + m.describe());
        expectation x = model(m);

        // Whole GiB pages inside usable memory and clear of every avoided
        // range, in the order the scan meets them; the first ones are kept.
        std::vector<uint64_t> kept;
        // Whole GiB pages clear of every avoided range, in map order, up to the requested count.
        for (auto& [lo, hi] : x.usable)
            for (u128 p = (lo + GiB - 1) & ~(u128)(GiB - 1); p + GiB <= hi; p += GiB)
                if (kept.size() < x.keep && x.clear(p, p + GiB)) kept.push_back((uint64_t)p);
        std::set<uint64_t> want;
        for (uint64_t a : x.slots)
            if (std::none_of(kept.begin(), kept.end(), [&](uint64_t p) { return a < p + GiB && p < a + m.image; }))
                want.insert(a);

        built b(m);
        b.e.choose(m.output, m.image, m.input);
        ASSERT_LT(candidate_area_count, candidate_area_limit);
        EXPECT_EQ(offered_slots(), want);
        EXPECT_EQ(total_slots, area_slot_sum());
        // A refused placement leaves the requested count untouched; otherwise only the pages found
        // stay uncounted.
        EXPECT_EQ(gib_pages_to_keep, x.allowed ? x.keep - kept.size() : x.keep);
    }
}
