// A machine for the placement tests: a boot parameter page and a command
// line in simulated memory, a text screen that shows the warnings, a heap,
// boot data nodes and firmware maps where a test puts them, and a processor
// whose only random source is a scripted RDRAND.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi_types.h"
#include "extract/paging_words.h"
#include "fakes/fake_machine.h"
#include "fakes/sim_memory.h"
#include "placement/choose.h"
#include "placement/entropy.h"
#include "placement/mem_scan.h"
#include "placement/placement_state.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"
#include "runtime/cpu_caps.h"
#include "runtime/heap.h"
#include "runtime/phys.h"

namespace varnu {
inline bool operator==(const candidate_area& a, const candidate_area& b) {
    return a.start == b.start && a.slot_count == b.slot_count;
}
inline void PrintTo(const candidate_area& a, std::ostream* os) {
    *os << "{" << std::hex << "0x" << a.start << std::dec << ", " << a.slot_count << "}";
}
}  // namespace varnu

namespace placement_test {

using namespace varnu;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint32_t CPUID1_ECX_RDRAND = 1u << 30;


struct env {
    static constexpr uint64_t default_page_pa = 0x90000;
    static constexpr uint64_t default_cmdline_pa = 0x98000;
    static constexpr uint64_t vram_pa = 0xb8000;
    static constexpr int cols = 160, rows = 100;

    const uint64_t page_pa, cmdline_pa;
    fake::phys_window page_mem{page_pa, 0x1000};
    fake::phys_window cmdline_mem{cmdline_pa, 0x1000};
    fake::phys_window vram{vram_pa, 0x8000};
    std::vector<std::unique_ptr<fake::phys_window>> extra;
    loader_info_page& page = *reinterpret_cast<loader_info_page*>(page_mem.host());
    uint64_t last_node = 0;

    // With a screen, warnings land in vram; without one nothing prints and
    // the page stays exactly as the test left it.
    explicit env(bool screen = true, uint64_t page_at = default_page_pa, uint64_t cmdline_at = default_cmdline_pa)
        : page_pa(page_at), cmdline_pa(cmdline_at) {
        reset_placement_state();
        fake::the_machine().reset();
        // RDRAND and no time-stamp counter: the scripted values are the only
        // thing that moves the mixer.
        fake::the_machine().set_cpuid(0, {1, 0, 0, 0});
        fake::the_machine().set_cpuid(1, {0x306a9, 0, CPUID1_ECX_RDRAND, 0});
        cpu_caps = {};
        // Draws left unscripted fall back to the timer, which reads as a
        // loaded counter at 0: still deterministic.
        fake::the_machine().port_readers[0x40] = [] { return 0u; };
        active_loader_page = &page;
        page.video.text_cols = screen ? cols : 0;
        page.video.text_rows = screen ? rows : 0;
        page.video.text_mode = 3;
        console_setup_from_page(&page);
        std::memset(vram.host(), ' ', vram.size());
    }
    ~env() {
        active_loader_page = nullptr;
        screen_cols = screen_rows = 0;
        io_access_slots = {};
        bump_heap_start = bump_heap_end = heap_cursor = 0;
        heap_live_count = 0;
    }

    void cmdline(const char* text) {
        std::memset(cmdline_mem.host(), 0, cmdline_mem.size());
        std::memcpy(cmdline_mem.host(), text, std::strlen(text) + 1);
        page.hdr.cmdline_addr_lo = (uint32_t)cmdline_pa;
        page.cmdline_addr_hi = 0;
    }
    void no_cmdline() { page.hdr.cmdline_addr_lo = page.cmdline_addr_hi = 0; }

    void e820(std::initializer_list<e820_range> entries) {
        unsigned i = 0;
        for (const e820_range& e : entries) page.e820_range_array[i++] = e;
        page.e820_count = (uint8_t)i;
    }

    // Simulated memory for things the code reads (nodes, firmware maps).
    uint8_t* memory(uint64_t pa, size_t size) {
        extra.push_back(std::make_unique<fake::phys_window>(pa, size));
        return extra.back()->host();
    }

    // Appends a node to the boot data list; returns its payload.
    uint8_t* node(uint64_t pa, uint32_t kind, uint32_t payload_len) {
        uint8_t* mem = memory(pa, sizeof(boot_data_node) + payload_len);
        boot_data_node header{0, kind, payload_len};
        std::memcpy(mem, &header, sizeof(header));
        if (last_node)
            reinterpret_cast<boot_data_node*>(phys_to_virt(last_node))->next_node = pa;
        else
            page.hdr.boot_data_head = pa;
        last_node = pa;
        return mem + sizeof(boot_data_node);
    }
    void indirect_node(uint64_t pa, uint32_t inner_kind, uint64_t target, uint64_t length,
                       uint32_t payload_len = sizeof(indirect_node_payload)) {
        uint8_t* payload = node(pa, NODE_INDIRECT, payload_len);
        indirect_node_payload p{inner_kind, 0, length, target};
        std::memcpy(payload, &p, payload_len < sizeof(p) ? payload_len : sizeof(p));
    }

    // A firmware memory map handed over by a UEFI loader.
    struct fw_desc {
        uint32_t type;
        uint64_t start, pages, attribute;
    };
    void firmware_map(uint64_t pa, std::initializer_list<fw_desc> descs, uint32_t stride = 48,
                      uint32_t tag = FIRMWARE_TAG_EL64) {
        uint8_t* mem = memory(pa, descs.size() * stride + 64);
        size_t i = 0;
        for (const fw_desc& d : descs) {
            efi_memory_descriptor e{d.type, 0, d.start, 0, d.pages, d.attribute};
            std::memcpy(mem + i++ * stride, &e, sizeof(e));
        }
        page.efi_handoff.firmware_tag = tag;
        page.efi_handoff.desc_stride = stride;
        page.efi_handoff.desc_format = 1;
        page.efi_handoff.fw_map_low = (uint32_t)pa;
        page.efi_handoff.fw_map_high = (uint32_t)(pa >> 32);
        page.efi_handoff.fw_map_bytes = (uint32_t)(descs.size() * stride);
    }

    std::vector<candidate_area> areas() const {
        return std::vector<candidate_area>(candidate_areas, candidate_areas + candidate_area_count);
    }

    // What the screen shows, one entry per non-empty row.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (int r = 0; r < rows; r++) {
            std::string s;
            for (int c = 0; c < cols; c++) s += (char)vram.host()[2 * (r * cols + c)];
            while (!s.empty() && s.back() == ' ') s.pop_back();
            if (!s.empty()) out.push_back(s);
        }
        return out;
    }

    // RDRAND values that make the mixer's value land on each residue modulo
    // m, for the page as it stands now (the placement sets its randomised
    // bit before it draws, so tests set it first).
    std::vector<uint64_t> rdrand_for_each_residue(uint64_t m) {
        std::vector<uint64_t> found(m);
        std::vector<bool> seen(m);
        uint64_t missing = m;
        for (uint64_t x = 1; missing; x++) {
            if (x > 64 * m + 1000) {
                ADD_FAILURE() << "no RDRAND value found for some residue modulo " << m;
                break;
            }
            fake::the_machine().rdrand_values = {x};
            uint64_t k = mixed_random_u64("probe") % m;
            if (!seen[k]) {
                seen[k] = true;
                found[k] = x;
                missing--;
            }
        }
        fake::the_machine().rdrand_values.clear();
        return found;
    }

    struct outcome {
        uint64_t output, virt;
    };
    // One placement with the image's work area empty unless a test gives it.
    outcome choose(uint64_t output = 16 * MiB, uint64_t image = 40 * MiB, uint64_t input = 0) {
        uint64_t virt = 0xdead0000;
        choose_placement(input ? input : output, 0x123456, &output, image, &virt);
        return {output, virt};
    }
};

}  // namespace placement_test
