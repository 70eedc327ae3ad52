// The test loader's decisions, apart from the machine: its options, the
// memory map it hands on, where things go, and the boot parameter page it
// fills. Everything here is plain computation over plain records, so it
// builds for the 32-bit loader and for host tests alike.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/loader_info_page.h"

namespace varnu::testkit {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

// What the multiboot command line asks for. Words before a lone "--" are the
// loader's; the rest of the line, verbatim, is the kernel command line.
struct loader_options {
    unsigned entry = 64;         // entry=32|64
    uint64_t load = 1 * MiB;     // load=ADDR: where the protected-mode part goes
    bool la57 = false;           // la57=1: 5-level paging for the 64-bit entry
    bool stale = false;          // stale=1: first sector copied wholesale, junk elsewhere
    bool high = false;           // high=1: page, command line and initrd above 4 GiB
    bool adjacent = false;       // adjacent=1: page, command line and a guard right after the file
    const char* cmdline = nullptr;  // kernel command line; null: none given
    uint32_t cmdline_len = 0;
};

// A word the loader refuses: the word, and for an option it knows (with a
// value it cannot take, or none) what the value may be, such as "32 or 64";
// null for a word that is no option of the loader's.
struct option_error {
    const char* word = nullptr;
    uint32_t len = 0;
    const char* takes = nullptr;
};

// Parses the multiboot command line. The first word is the loader's own file
// name when it is neither an option nor "--". On failure returns false and
// says in *err which word it refused and why.
bool parse_loader_options(const char* text, loader_options* out, option_error* err);

// Parses "0x1234000", "16M", "17M+4K", "4G+2M". False on junk or overflow.
bool parse_size_sum(const char* text, uint32_t len, uint64_t* out);

// What the loader learns from the image file.
struct image_facts {
    uint32_t setup_sectors;     // 0 in the file means the historical 4
    uint32_t pm_offset;         // file offset of the protected-mode part
    uint32_t pm_size;           // its size: pm_image_paragraphs * 16
    uint32_t header_end;        // page offset where the copied header stops
    uint16_t protocol_version;
    uint32_t base_alignment;
    uint32_t work_area_size;
    uint32_t initrd_ceiling;
    uint32_t cmdline_capacity;
    uint64_t favoured_base;
};

// Checks the image file and reads its facts; returns an error text or null.
const char* read_image_facts(const uint8_t* image, uint32_t len, image_facts* out);

// The address the entries will use as the start of the work area for a given
// load address: aligned upwards, raised to the favoured base.
uint64_t work_area_start(const image_facts& f, uint64_t load);

// Converts a multiboot memory map (entries with a leading size word) into
// e820 entries; returns how many were stored (at most max).
unsigned e820_from_multiboot(const uint8_t* mmap, uint32_t length, e820_range* out, unsigned max);

// Memory bookkeeping: the usable map and what is taken.
struct span {
    uint64_t start;
    uint64_t end;
};

struct memory_plan {
    static constexpr unsigned max_busy = 48;
    const e820_range* map = nullptr;
    unsigned map_count = 0;
    span busy[max_busy] = {};
    unsigned busy_count = 0;

    bool add_busy(uint64_t start, uint64_t end);
    // [start, end) lies wholly in usable memory (adjacent entries join).
    bool usable(uint64_t start, uint64_t end) const;
    // The first taken range that meets [start, end), or null.
    const span* overlap(uint64_t start, uint64_t end) const;
    // The highest address a with [a, a + size) usable and free, a aligned,
    // lo <= a and a + size <= hi. False when there is none.
    bool find_top_down(uint64_t size, uint64_t align, uint64_t lo, uint64_t hi, uint64_t* out) const;
    // The end of the highest usable entry.
    uint64_t usable_top() const;
};

// The spans the loader is about to write must be usable RAM that nothing
// taken meets. Returns the index of the first span that is not (empty spans
// pass), with the taken range it meets in *hit, or null there when the span
// is not all usable RAM; -1 when every span is free.
int first_unfree_span(const memory_plan& plan, const span* spans, unsigned count, const span** hit);

// QEMU puts the modules (the image file, the initrd) right after the
// loader, so a large image's memory may reach them. Each module that meets
// one of the spans the loader will write (the image's memory, and with
// adjacent=1 what lies beside it) gets the highest free place below 4 GiB
// (to[i]; modules clear of them keep their place), taken in the plan, so
// that the loader can copy it there before it writes any of those spans.
// The modules' current places must be taken already. Returns the index of
// a module that finds no room, or -1.
int plan_module_moves(memory_plan& plan, const span* modules, unsigned count, const span* written,
                      unsigned written_count, uint64_t* to);

// adjacent=1: the memory between the loaded file's end and the work area is
// the loader's (the image was granted only the file and the work area), so
// the loader fills it: the page at the first 4 KiB boundary after the file,
// the command line right after the page, then a guard record whose payload
// ends exactly where the work area begins. A second guard record starts
// where the work area ends.
struct adjacent_layout {
    uint64_t page;
    uint64_t cmdline;        // 0: no command line
    uint64_t gap_guard;      // the record; its payload follows its 16-byte header
    uint32_t gap_guard_len;  // payload bytes
    uint64_t tail_guard;
    uint32_t tail_guard_len;
};

// cmdline_bytes: the command line with its NUL, 0 for none. False when the
// gap has no room for the page, the command line and a guard of at least
// 16 bytes (for instance a load address the work area starts at).
bool plan_adjacent(uint64_t file_end, uint64_t work_start, uint64_t work_end, uint32_t cmdline_bytes,
                   adjacent_layout* out);

// What goes into the page besides the image's header.
struct page_inputs {
    const e820_range* map;
    unsigned map_count;
    uint64_t load;          // where the protected-mode part was put
    uint64_t cmdline_addr;  // 0: no command line
    uint64_t initrd_addr;
    uint64_t initrd_size;
    uint8_t cursor_col;
    uint8_t cursor_row;
    bool stale;
    uint64_t records;       // the first boot_data_node, 0: none
};

constexpr uint8_t test_loader_id = 0xff;  // an unregistered loader

// Fills the page from scratch: zeroes, optionally the image's first sector
// copied wholesale with junk outside the kept ranges, the header up to
// header_end, then the loader's own fields.
void build_page(loader_info_page* page, const uint8_t* image, const image_facts& f, const page_inputs& in);

// Sets the text cursor fields (the loader's output may go on after build_page).
void set_page_cursor(loader_info_page* page, uint8_t col, uint8_t row);

// FNV-1a, 64 bits: the initrd checksum that loader, kernel and tests compare.
uint64_t fnv1a64(const uint8_t* p, uint64_t n, uint64_t h = 0xcbf29ce484222325ull);

}  // namespace varnu::testkit
