// The test loader: a multiboot program that plays a boot-protocol loader for
// the image. QEMU hands it the image (and optionally an initrd) as modules;
// it fills a boot parameter page, places the protected-mode part where it is
// told and enters it at the 32-bit or the 64-bit entry. Every step is
// reported on the serial port as "loader NAME: VALUE" lines, which the boot
// tests read.
#include "runtime/hw.h"
#include "tests/loader/console.h"
#include "tests/loader/guard_records.h"
#include "tests/loader/plan.h"

using namespace varnu;
using namespace varnu::testkit;

extern "C" {
void loader_enter_long_mode(uint32_t top_table, uint32_t la57);
void loader_copy_phys64(const uint64_t* args);
void loader_fill_phys64(const uint64_t* args);
[[noreturn]] void loader_enter_entry32(uint32_t entry, uint32_t page);
[[noreturn]] void loader_enter_entry64(const uint64_t* args);
extern char loader_image_start[];
extern char loader_image_end[];

// The compiler may call these for block copies and clears.
void* memcpy(void* d, const void* s, size_t n) {
    void* ret = d;
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n)::"memory");
    return ret;
}
void* memset(void* d, int c, size_t n) {
    void* ret = d;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return ret;
}
void* memmove(void* d, const void* s, size_t n) {
    auto* db = static_cast<uint8_t*>(d);
    auto* sb = static_cast<const uint8_t*>(s);
    if (db <= sb || db >= sb + n) return memcpy(d, s, n);
    while (n--) db[n] = sb[n];
    return d;
}
}

namespace {

constexpr uint32_t multiboot_loader_magic = 0x2badb002;
constexpr uint16_t debug_exit_port = 0xf4;
constexpr uint32_t loader_failed = 0x12;  // QEMU exits with status 0x25

struct __attribute__((packed)) multiboot_info {
    uint32_t flags;
    uint32_t mem_lower;
    uint32_t mem_upper;
    uint32_t boot_device;
    uint32_t cmdline;
    uint32_t mods_count;
    uint32_t mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length;
    uint32_t mmap_addr;
};

struct __attribute__((packed)) multiboot_module {
    uint32_t mod_start;
    uint32_t mod_end;
    uint32_t string;
    uint32_t reserved;
};

enum : uint32_t {
    MB_INFO_CMDLINE = 1u << 2,
    MB_INFO_MODS = 1u << 3,
    MB_INFO_MMAP = 1u << 6,
};

// Identity map of the 64-bit entry: up to 64 GiB in 2 MiB pages.
constexpr unsigned max_mapped_gib = 64;
alignas(4096) uint64_t map_pml5[512];
alignas(4096) uint64_t map_pml4[512];
alignas(4096) uint64_t map_pdpt[512];
alignas(4096) uint64_t map_pd[max_mapped_gib][512];

alignas(4096) loader_info_page page_buffer;
e820_range memory_map[E820_MAX_ENTRIES];
memory_plan plan;
bool long_mode;

[[noreturn]] void fail(const char* what) {
    put("loader error: ");
    put(what);
    put("\n");
    hw::outl(debug_exit_port, loader_failed);
    for (;;) asm volatile("cli; hlt");
}

// "unknown option 'WORD'", or for an option of ours with a value it cannot
// take "bad value in 'WORD': NAME takes ...".
[[noreturn]] void fail_option(const option_error& bad) {
    put(bad.takes ? "loader error: bad value in '" : "loader error: unknown option '");
    put_n(bad.word, bad.len);
    put("'");
    if (bad.takes) {
        uint32_t name_len = 0;
        while (name_len < bad.len && bad.word[name_len] != '=') ++name_len;
        put(": ");
        put_n(bad.word, name_len);
        put(" takes ");
        put(bad.takes);
    }
    put("\n");
    hw::outl(debug_exit_port, loader_failed);
    for (;;) asm volatile("cli; hlt");
}

uint32_t strlen32(const char* s) {
    uint32_t n = 0;
    while (s[n]) ++n;
    return n;
}

bool has_cpuid() {
    uint32_t before, after;
    asm volatile(
        "pushfl; pop %0; mov %0, %1; xor $0x200000, %1; push %1; popfl; pushfl; pop %1; push %0; popfl"
        : "=&r"(before), "=&r"(after));
    return ((before ^ after) & 0x200000) != 0;
}

bool has_tsc() { return has_cpuid() && hw::cpuid(0).eax >= 1 && (hw::cpuid(1).edx & (1u << 4)); }

bool has_long_mode() {
    if (!has_cpuid() || hw::cpuid(0x80000000).eax < 0x80000001) return false;
    return hw::cpuid(0x80000001).edx & (1u << 29);
}

bool has_la57() { return has_cpuid() && hw::cpuid(0).eax >= 7 && (hw::cpuid(7, 0).ecx & (1u << 16)); }

// Writes loader memory to a physical address, which may lie above 4 GiB.
void phys_copy(uint64_t dst, const void* src, uint32_t len) {
    if (dst + len <= 4 * GiB) {
        memcpy(reinterpret_cast<void*>((uintptr_t)dst), src, len);
        return;
    }
    if (!long_mode) fail("an address above 4 GiB without long mode");
    uint64_t args[3] = {dst, (uint32_t)(uintptr_t)src, len};
    loader_copy_phys64(args);
}

// The identity map covers [0, gib GiB) with 2 MiB pages.
void build_identity_map(unsigned gib, bool five_level) {
    for (unsigned g = 0; g < gib; ++g) {
        for (unsigned i = 0; i < 512; ++i)
            map_pd[g][i] = ((uint64_t)g << 30 | (uint64_t)i << 21) | 0x83;  // present, writable, 2 MiB
        map_pdpt[g] = (uint32_t)(uintptr_t)map_pd[g] | 0x3;
    }
    map_pml4[0] = (uint32_t)(uintptr_t)map_pdpt | 0x3;
    map_pml5[0] = (uint32_t)(uintptr_t)map_pml4 | 0x3;
    loader_enter_long_mode((uint32_t)(uintptr_t)(five_level ? map_pml5 : map_pml4), five_level);
    long_mode = true;
}

void busy(uint64_t start, uint64_t end) {
    if (!plan.add_busy(start, end)) fail("too many ranges to keep track of");
}

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// A guard record: header, then the pattern (the loader runs below 4 GiB here).
void write_guard(uint64_t node, uint32_t len, uint64_t next) {
    auto* n = reinterpret_cast<boot_data_node*>((uintptr_t)node);
    n->next_node = next;
    n->node_kind = guard_node_kind;
    n->payload_len = len;
    auto* payload = reinterpret_cast<uint8_t*>((uintptr_t)node + sizeof *n);
    for (uint32_t i = 0; i < len; ++i) payload[i] = guard_byte(i);
}

const span no_ram{};

// When one of the spans is not free: prints "loader note: WHAT start to end"
// with the taken range it meets, and returns that range (or &no_ram when
// the span is not all usable RAM). Null when every span is free.
const span* unfree_note(const char* what, const span* spans, unsigned count) {
    const span* hit = nullptr;
    int i = first_unfree_span(plan, spans, count, &hit);
    if (i < 0) return nullptr;
    put("loader note: ");
    put(what);
    put(" ");
    put_hex(spans[i].start);
    put(" to ");
    put_hex(spans[i].end);
    if (hit) {
        put(", taken ");
        put_hex(hit->start);
        put(" to ");
        put_hex(hit->end);
    }
    put("\n");
    return hit ? hit : &no_ram;
}

void print_e820() {
    for (unsigned i = 0; i < plan.map_count; ++i) {
        put("loader e820: ");
        put_hex(memory_map[i].start);
        put(" ");
        put_hex(memory_map[i].size);
        put(" ");
        put_dec(memory_map[i].type);
        put("\n");
    }
}

}  // namespace

extern "C" [[noreturn]] void loader_main(uint32_t magic, const multiboot_info* mbi) {
    console_init();
    put("loader: varnu test loader\n");
    if (magic != multiboot_loader_magic) fail("not started by a multiboot loader");
    busy(0, 1 * MiB);  // firmware data, and the multiboot records that QEMU puts there
    busy((uintptr_t)loader_image_start, (uintptr_t)loader_image_end);
    busy((uintptr_t)mbi, (uintptr_t)mbi + sizeof *mbi);

    // Options.
    const char* mb_cmdline = (mbi->flags & MB_INFO_CMDLINE) ? reinterpret_cast<const char*>(mbi->cmdline) : nullptr;
    if (mb_cmdline) busy((uintptr_t)mb_cmdline, (uintptr_t)mb_cmdline + strlen32(mb_cmdline) + 1);
    loader_options opt;
    option_error bad;
    if (!parse_loader_options(mb_cmdline, &opt, &bad)) fail_option(bad);
    put("loader options: entry=");
    put_dec(opt.entry);
    put(" load=");
    put_hex(opt.load);
    put(" la57=");
    put_dec(opt.la57);
    put(" stale=");
    put_dec(opt.stale);
    put(" high=");
    put_dec(opt.high);
    put(" adjacent=");
    put_dec(opt.adjacent);
    put("\n");
    if (opt.high && opt.entry != 64) fail("high=1 needs the 64-bit entry");
    if (opt.high && opt.stale) fail("stale=1 drops the upper address halves, so it cannot go with high=1");
    if (opt.la57 && opt.entry != 64) fail("la57=1 needs the 64-bit entry");
    if (opt.adjacent && opt.high) fail("adjacent=1 puts the page beside the image, so it cannot go with high=1");

    // Memory map.
    if (!(mbi->flags & MB_INFO_MMAP)) fail("no memory map from the multiboot loader");
    busy(mbi->mmap_addr, (uint64_t)mbi->mmap_addr + mbi->mmap_length);
    plan.map = memory_map;
    plan.map_count = e820_from_multiboot(reinterpret_cast<const uint8_t*>(mbi->mmap_addr), mbi->mmap_length,
                                         memory_map, E820_MAX_ENTRIES);
    print_e820();

    // Modules: the image, then the initrd. Their own places are taken once
    // the image's memory is known: it may make them move.
    if (!(mbi->flags & MB_INFO_MODS) || mbi->mods_count < 1) fail("no image module (give it with -initrd)");
    const auto* mods = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
    const uint32_t mod_count = mbi->mods_count < 2 ? mbi->mods_count : 2;
    busy(mbi->mods_addr, (uint64_t)mbi->mods_addr + mbi->mods_count * sizeof *mods);
    for (uint32_t i = 0; i < mbi->mods_count; ++i)
        if (mods[i].string) busy(mods[i].string, mods[i].string + strlen32((const char*)mods[i].string) + 1);
    const auto* image = reinterpret_cast<const uint8_t*>(mods[0].mod_start);
    uint32_t image_len = mods[0].mod_end - mods[0].mod_start;
    image_facts f;
    if (const char* err = read_image_facts(image, image_len, &f)) fail(err);
    put("loader image: ");
    put_hex(image_len);
    put(" bytes, protocol ");
    put_hex(f.protocol_version);
    put(", setup sectors ");
    put_dec(f.setup_sectors);
    put(", header to ");
    put_hex(f.header_end);
    put("\n");
    put("loader pm-part: ");
    put_hex(f.pm_size);
    put(" bytes from file offset ");
    put_hex(f.pm_offset);
    put("\n");

    // Where the image goes and what it may use.
    uint64_t output = work_area_start(f, opt.load);
    uint64_t image_end = output + f.work_area_size;
    put("loader load: ");
    put_hex(opt.load);
    put("\n");
    put("loader work-area: ");
    put_hex(output);
    put(" ");
    put_hex(f.work_area_size);
    put("\n");
    if (opt.entry == 32 && image_end > 4 * GiB) fail("the 32-bit entry cannot reach a work area above 4 GiB");
    // The image is granted the loaded file and the work area; the loader
    // writes nothing else until it has placed the page and the rest.
    span granted[2] = {{opt.load, opt.load + f.pm_size}, {output, image_end}};
    if (granted[0].end > granted[1].start) granted[0].end = granted[1].start;
    if (const span* hit = unfree_note("the image needs", granted, 2)) {
        if (hit == &no_ram) fail("the image's memory is not all usable RAM (give the machine more memory)");
        fail("the image's memory overlaps the loader or its multiboot records, which lie below 16 MiB "
             "(load=16M or above keeps clear of them)");
    }
    busy(granted[0].start, granted[0].end);
    busy(granted[1].start, granted[1].end);

    // adjacent=1: the page, the command line and a guard fill the memory
    // between the file and the work area; a second guard follows the work
    // area.
    adjacent_layout adj{};
    if (opt.adjacent) {
        uint32_t cmdline_bytes = 0;
        if (opt.cmdline) {
            uint32_t len = opt.cmdline_len;
            if (f.cmdline_capacity && len > f.cmdline_capacity) len = f.cmdline_capacity;
            cmdline_bytes = len + 1;
        }
        if (!plan_adjacent(opt.load + f.pm_size, output, image_end, cmdline_bytes, &adj))
            fail("adjacent=1: no room between the loaded file and the work area");
        uint64_t tail_end = adj.tail_guard + sizeof(boot_data_node) + adj.tail_guard_len;
        if (tail_end > 4 * GiB) fail("adjacent=1 works below 4 GiB");
        // The whole gap is written, up to the work area: below 16 MiB it
        // holds the loader itself.
        span beside[2] = {{granted[0].end, output}, {adj.tail_guard, tail_end}};
        if (const span* hit = unfree_note("adjacent=1 writes", beside, 2)) {
            if (hit == &no_ram) fail("adjacent=1: no usable RAM for the guard after the work area");
            fail("adjacent=1 writes over the loader or its multiboot records, which lie below 16 MiB "
                 "(an unaligned load address above 16 MiB, such as load=17M+4K, keeps clear of them)");
        }
        busy(opt.load, output);  // the page, the command line and the first guard
        busy(adj.tail_guard, tail_end);
    }

    // Modules in the image's memory go elsewhere before anything is
    // written there.
    span mod_spans[2];
    uint64_t mod_to[2];
    for (uint32_t i = 0; i < mod_count; ++i) {
        mod_spans[i] = {mods[i].mod_start, align_up(mods[i].mod_end, 4096)};
        busy(mod_spans[i].start, mod_spans[i].end);
    }
    // With adjacent=1 the loader also writes between the file and the work
    // area, and after the work area.
    span written[1] = {{opt.load, adj.tail_guard + sizeof(boot_data_node) + adj.tail_guard_len}};
    if (plan_module_moves(plan, mod_spans, mod_count, opt.adjacent ? written : granted, opt.adjacent ? 1 : 2,
                          mod_to) >= 0)
        fail("no room to move the modules out of the image's memory");
    for (uint32_t i = 0; i < mod_count; ++i) {
        if (mod_to[i] == mod_spans[i].start) continue;
        memcpy(reinterpret_cast<void*>((uintptr_t)mod_to[i]), reinterpret_cast<const void*>(mods[i].mod_start),
               mods[i].mod_end - mods[i].mod_start);
        put("loader moved: module ");
        put_dec(i);
        put(" from ");
        put_hex(mods[i].mod_start);
        put(" to ");
        put_hex(mod_to[i]);
        put("\n");
    }
    image = reinterpret_cast<const uint8_t*>((uintptr_t)mod_to[0]);

    if (opt.adjacent) {
        write_guard(adj.gap_guard, adj.gap_guard_len, adj.tail_guard);
        write_guard(adj.tail_guard, adj.tail_guard_len, 0);
        put("loader guards: ");
        put_hex(adj.gap_guard);
        put("+");
        put_hex(adj.gap_guard_len);
        put(" ");
        put_hex(adj.tail_guard);
        put("+");
        put_hex(adj.tail_guard_len);
        put("\n");
    }

    // The 64-bit entry wants long mode with an identity map of at least
    // 4 GiB and of everything the loader places.
    uint64_t mapped = 0;
    if (opt.entry == 64) {
        if (!has_long_mode()) fail("the 64-bit entry needs a processor with long mode");
        bool five = false;
        if (opt.la57) {
            five = has_la57();
            if (!five) put("loader note: no LA57 on this processor, 4-level paging\n");
        }
        uint64_t top = align_up(plan.usable_top(), GiB);
        if (top < 4 * GiB) top = 4 * GiB;
        if (top < align_up(image_end, GiB)) top = align_up(image_end, GiB);
        if (top > (uint64_t)max_mapped_gib * GiB) top = (uint64_t)max_mapped_gib * GiB;
        if (image_end > top) fail("the work area lies beyond what the loader maps");
        mapped = top;
        build_identity_map((unsigned)(top >> 30), five);
        put("loader paging: ");
        put_dec(five ? 5 : 4);
        put("-level, identity map to ");
        put_hex(top);
        put("\n");
    }

    // The protected-mode part.
    phys_copy(opt.load, image + f.pm_offset, f.pm_size);

    uint64_t region_lo = opt.high ? 4 * GiB : 1 * MiB;
    uint64_t region_hi = opt.high ? mapped : 4 * GiB;
    if (opt.high && region_hi <= region_lo) fail("no memory above 4 GiB for high=1");

    // The initrd.
    uint64_t initrd_addr = 0, initrd_size = 0;
    if (mbi->mods_count >= 2) {
        const auto* src = reinterpret_cast<const uint8_t*>((uintptr_t)mod_to[1]);
        initrd_size = mods[1].mod_end - mods[1].mod_start;
        uint64_t hi = opt.high ? region_hi : (uint64_t)f.initrd_ceiling;
        if (hi > region_hi) hi = region_hi;
        if (!plan.find_top_down(initrd_size, 4096, region_lo, hi, &initrd_addr)) fail("no room for the initrd");
        busy(initrd_addr, initrd_addr + initrd_size);
        phys_copy(initrd_addr, src, (uint32_t)initrd_size);
        put("loader initrd: ");
        put_hex(initrd_addr);
        put(" ");
        put_hex(initrd_size);
        put(" fnv ");
        put_hex(fnv1a64(src, initrd_size));
        put("\n");
    } else {
        put("loader initrd: none\n");
    }

    // The kernel command line, cut to what the image accepts.
    uint64_t cmdline_addr = 0;
    if (opt.cmdline) {
        uint32_t len = opt.cmdline_len;
        if (f.cmdline_capacity && len > f.cmdline_capacity) {
            len = f.cmdline_capacity;
            put("loader note: command line cut to ");
            put_dec(len);
            put(" bytes\n");
        }
        if (opt.adjacent) {
            cmdline_addr = adj.cmdline;  // taken with the image
        } else {
            if (!plan.find_top_down(len + 1, 16, region_lo, region_hi, &cmdline_addr))
                fail("no room for the command line");
            busy(cmdline_addr, cmdline_addr + len + 1);
        }
        static char cmdline_copy[4096];
        if (len >= sizeof cmdline_copy) len = sizeof cmdline_copy - 1;
        memcpy(cmdline_copy, opt.cmdline, len);
        cmdline_copy[len] = 0;
        phys_copy(cmdline_addr, cmdline_copy, len + 1);
        put("loader cmdline: ");
        put_hex(cmdline_addr);
        put(" \"");
        put_n(opt.cmdline, len);
        put("\"\n");
    } else {
        put("loader cmdline: none\n");
    }

    // The boot parameter page.
    uint64_t page_addr = adj.page;
    if (!opt.adjacent) {
        if (!plan.find_top_down(4096, 4096, region_lo, region_hi, &page_addr))
            fail("no room for the boot parameter page");
        busy(page_addr, page_addr + 4096);
    }
    page_inputs in{};
    in.map = memory_map;
    in.map_count = plan.map_count;
    in.load = opt.load;
    in.cmdline_addr = cmdline_addr;
    in.initrd_addr = initrd_addr;
    in.initrd_size = initrd_size;
    in.records = adj.gap_guard;
    in.stale = opt.stale;
    build_page(&page_buffer, image, f, in);
    put("loader page: ");
    put_hex(page_addr);
    put("\n");
    uint64_t entry = opt.load + (opt.entry == 64 ? 0x200 : 0);
    put("loader enter: ");
    put_dec(opt.entry);
    put("-bit entry at ");
    put_hex(entry);
    put("\n");

    // Last: the time stamp, then the cursor where this output ends.
    if (has_tsc()) {
        uint64_t tsc = hw::rdtsc();
        put("loader tsc: ");
        put_hex(tsc);
        put("\n");
    } else {
        put("loader tsc: none\n");
    }
    set_page_cursor(&page_buffer, console_col(), console_row());
    phys_copy(page_addr, &page_buffer, sizeof page_buffer);

    if (opt.entry == 32) loader_enter_entry32((uint32_t)entry, (uint32_t)page_addr);
    uint64_t args[2] = {entry, page_addr};
    loader_enter_entry64(args);
}
