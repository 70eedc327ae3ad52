/*
 * Parses the loader's option words, reads fields out of the image's header, turns the multiboot
 * memory map into e820 ranges and fills a boot parameter page. A memory_plan pairs that map with a
 * table of busy spans: map and map_count must be set before usable or find_top_down run, and each
 * range claimed must go through add_busy so later searches avoid it.
 */
#include "tests/loader/plan.h"

#include "tests/loader/guard_records.h"
#include "tests/loader/page_keep_ranges.h"

namespace varnu::testkit {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Matches only when the n bytes equal the whole literal: "32x" with n = 3 fails against "32",
// which runs out at i = 2.
bool word_is(const char* w, uint32_t n, const char* lit) {
    uint32_t i = 0;
    for (; i < n && lit[i]; ++i)
        if (w[i] != lit[i]) return false;
    return i == n && lit[i] == 0;
}

// The word names the option: "name=VALUE" (*value points after the '='),
// or the bare name, which has no value to take (*value is null).
bool option_value(const char* w, uint32_t n, const char* name, const char** value, uint32_t* value_len) {
    uint32_t i = 0;
    for (; name[i]; ++i)
        if (i >= n || w[i] != name[i]) return false;
    // The word ends right after the name; the caller then rejects it for lacking a value.
    if (i == n) {
        *value = nullptr;
        *value_len = 0;
        return true;
    }
    if (w[i] != '=') return false;
    *value = w + i + 1;
    *value_len = n - i - 1;
    return true;
}

bool parse_bool(const char* v, uint32_t n, bool* out) {
    if (word_is(v, n, "0")) return *out = false, true;
    if (word_is(v, n, "1")) return *out = true, true;
    return false;
}

void zero(void* p, size_t n) {
    auto* b = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = 0;
}

void copy(void* d, const void* s, size_t n) {
    auto* db = static_cast<uint8_t*>(d);
    auto* sb = static_cast<const uint8_t*>(s);
    for (size_t i = 0; i < n; ++i) db[i] = sb[i];
}

uint64_t align_down(uint64_t v, uint64_t a) { return v & ~(a - 1); }

}  // namespace

// Adds terms joined by '+', each decimal or 0x hex with an optional K, M or G suffix: "17M+4K"
// gives 0x1100000 + 0x1000 = 0x1101000. Empty text, a term without digits, a trailing '+' or any
// overflow fails without touching *out.
bool parse_size_sum(const char* text, uint32_t len, uint64_t* out) {
    uint64_t total = 0;
    uint32_t i = 0;
    if (len == 0) return false;
    while (i < len) {
        uint64_t v = 0;
        uint32_t digits = 0;
        if (i + 1 < len && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
            for (; i < len; ++i, ++digits) {
                char c = text[i];
                unsigned d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
                else break;
                if (v >> 60) return false;
                v = v << 4 | d;
            }
        } else {
            for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
                if (v > (~0ull - 9) / 10) return false;
                v = v * 10 + (unsigned)(text[i] - '0');
            }
        }
        if (digits == 0) return false;
        unsigned shift = 0;
        if (i < len) {
            char c = text[i];
            if (c == 'K' || c == 'k') shift = 10;
            else if (c == 'M' || c == 'm') shift = 20;
            else if (c == 'G' || c == 'g') shift = 30;
            if (shift) ++i;
        }
        // With G, v must be below 2^34 to survive the shift.
        if (shift && (v >> (64 - shift))) return false;
        v <<= shift;
        if (total + v < total) return false;
        total += v;
        if (i == len) break;
        // Any other character after a term, as in "16MB", fails here.
        if (text[i] != '+') return false;
        ++i;
        if (i == len) return false;
    }
    *out = total;
    return true;
}

bool parse_loader_options(const char* text, loader_options* out, option_error* err) {
    *out = loader_options{};
    *err = option_error{};
    if (!text) return true;
    const char* p = text;
    bool first = true;
    for (;;) {
        while (*p && is_space(*p)) ++p;
        if (!*p) return true;
        const char* w = p;
        while (*p && !is_space(*p)) ++p;
        uint32_t n = (uint32_t)(p - w);
        // "--" must be its own word; the rest, past leading spaces but not tabs, becomes the
        // kernel command line as a pointer into text.
        if (word_is(w, n, "--")) {
            while (*p == ' ') ++p;
            out->cmdline = p;
            uint32_t len = 0;
            while (p[len]) ++len;
            out->cmdline_len = len;
            return true;
        }
        const char* v;
        uint32_t vn;
        bool ok = false;
        bool is_option = false;
        for (uint32_t i = 0; i < n; ++i) is_option |= w[i] == '=';
        // Only the first word may lack an '='; a later bare word is parsed as an option and so
        // reported unknown.
        if (first && !is_option) {
            first = false;  // the loader's own file name
            continue;
        }
        first = false;
        const char* takes = nullptr;
        bool* flag = nullptr;
        // A repeated option overwrites the earlier value.
        if (option_value(w, n, "entry", &v, &vn)) {
            takes = "32 or 64";
            if (v && word_is(v, vn, "32")) out->entry = 32, ok = true;
            else if (v && word_is(v, vn, "64")) out->entry = 64, ok = true;
        } else if (option_value(w, n, "load", &v, &vn)) {
            takes = "a sum of sizes such as 1M, 16M, 0x1234000, 17M+4K or 5G";
            ok = v && parse_size_sum(v, vn, &out->load);
        } else if (option_value(w, n, "la57", &v, &vn)) {
            flag = &out->la57;
        } else if (option_value(w, n, "stale", &v, &vn)) {
            flag = &out->stale;
        } else if (option_value(w, n, "high", &v, &vn)) {
            flag = &out->high;
        } else if (option_value(w, n, "adjacent", &v, &vn)) {
            flag = &out->adjacent;
        }
        if (flag) {
            takes = "0 or 1";
            ok = v && parse_bool(v, vn, flag);
        }
        // takes stays null when no option name matched, which marks the word as unknown.
        if (!ok) {
            err->word = w;
            err->len = n;
            err->takes = takes;
            return false;
        }
    }
}

// Returns null and fills *out on success, an error text otherwise. Fields are read bytewise as
// little-endian, and the length check covers every fixed offset read.
const char* read_image_facts(const uint8_t* image, uint32_t len, image_facts* out) {
    if (len < 0x26c) return "image shorter than its header";
    auto u16 = [&](uint32_t o) { return (uint32_t)image[o] | (uint32_t)image[o + 1] << 8; };
    auto u32 = [&](uint32_t o) { return u16(o) | u16(o + 2) << 16; };
    if (u32(0x202) != HDRS_MAGIC) return "no HdrS header in the image";
    image_facts f{};
    f.protocol_version = (uint16_t)u16(0x206);
    // A zero count is read as 4; 4 sectors put the protected-mode part at (4 + 1) * 512 = 0xa00.
    f.setup_sectors = image[0x1f1] ? image[0x1f1] : 4;
    f.pm_offset = (f.setup_sectors + 1) * 512;
    f.pm_size = u32(0x1f4) * 16;
    // The short jump at 0x200 leaps over the header: its target is where the
    // header ends. Never copy past the block this loader knows.
    f.header_end = 0x26c;
    // The jump's target is 0x202 plus its byte: 0x62 gives 0x264, which replaces 0x26c, and a
    // backward jump counts as 0x202, so header_end stays within 0x202 to 0x26c.
    if (image[0x200] == 0xeb) {
        uint32_t end = 0x202 + image[0x201];
        if (image[0x201] & 0x80) end = 0x202;
        if (end < f.header_end) f.header_end = end;
    }
    f.base_alignment = u32(0x230);
    f.work_area_size = u32(0x260);
    f.initrd_ceiling = u32(0x22c);
    f.cmdline_capacity = u32(0x238);
    f.favoured_base = (uint64_t)u32(0x258) | (uint64_t)u32(0x25c) << 32;
    if (f.pm_size == 0) return "empty protected-mode part";
    // Subtracting from len keeps the test free of overflow.
    if (f.pm_offset > len || f.pm_size > len - f.pm_offset) return "protected-mode part runs past the end of the file";
    // work_area_start rounds with a mask, which needs a power of two.
    if (f.base_alignment == 0 || (f.base_alignment & (f.base_alignment - 1))) return "base alignment is not a power of two";
    if (f.work_area_size == 0) return "no work area size in the header";
    *out = f;
    return nullptr;
}

// Rounds load up to the base alignment, never below favoured_base, or 16 MiB when that is zero:
// load 17M+4K with 2 MiB alignment gives 18 MiB; load 1M gives 16 MiB.
uint64_t work_area_start(const image_facts& f, uint64_t load) {
    uint64_t a = (load + f.base_alignment - 1) & ~(uint64_t)(f.base_alignment - 1);
    uint64_t floor = f.favoured_base ? f.favoured_base : 16 * MiB;
    return a < floor ? floor : a;
}

// Each entry's size excludes its own four bytes, hence off + size + 4. Unknown types become
// reserved, zero-length entries are dropped, and at most max are kept.
unsigned e820_from_multiboot(const uint8_t* mmap, uint32_t length, e820_range* out, unsigned max) {
    unsigned n = 0;
    uint32_t off = 0;
    while (off + 24 <= length && n < max) {
        auto rd32 = [&](uint32_t o) {
            const uint8_t* b = mmap + off + o;
            return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
        };
        uint32_t size = rd32(0);
        uint64_t base = rd32(4) | (uint64_t)rd32(8) << 32;
        uint64_t bytes = rd32(12) | (uint64_t)rd32(16) << 32;
        uint32_t type = rd32(20);
        if (type != E820_USABLE && type != E820_ACPI && type != E820_NVS && type != E820_UNUSABLE &&
            type != E820_PMEM)
            type = E820_RESERVED;
        if (bytes) {
            out[n].start = base;
            out[n].size = bytes;
            out[n].type = type;
            ++n;
        }
        if (size < 20) break;  // a broken map: stop rather than loop
        off += size + 4;
    }
    return n;
}

bool plan_adjacent(uint64_t file_end, uint64_t work_start, uint64_t work_end, uint32_t cmdline_bytes,
                   adjacent_layout* out) {
    constexpr uint64_t node_header = 16;
    constexpr uint64_t min_guard = 16;
    adjacent_layout a{};
    a.page = (file_end + 4095) & ~4095ull;
    uint64_t next = a.page + 4096;
    if (cmdline_bytes) {
        a.cmdline = next;
        next += cmdline_bytes;
    }
    a.gap_guard = (next + 15) & ~15ull;
    // At least min_guard payload bytes must fit.
    if (work_start < a.gap_guard + node_header + min_guard) return false;
    uint64_t len = work_start - a.gap_guard - node_header;
    if (len >> 32) return false;  // more than a record's length can say
    a.gap_guard_len = (uint32_t)len;
    a.tail_guard = work_end;
    a.tail_guard_len = guard_tail_bytes;
    *out = a;
    return true;
}

// A module meeting no written span stays put; one that does gets the highest free page-aligned
// place between 1 MiB and 4 GiB, marked busy so the next module avoids it. Returns the first
// module index that cannot be placed, or -1.
int plan_module_moves(memory_plan& plan, const span* modules, unsigned count, const span* written,
                      unsigned written_count, uint64_t* to) {
    for (unsigned i = 0; i < count; ++i) {
        const span& m = modules[i];
        to[i] = m.start;
        bool in_the_way = false;
        for (unsigned w = 0; w < written_count; ++w)
            in_the_way |= m.start < written[w].end && written[w].start < m.end;
        if (!in_the_way) continue;
        if (!plan.find_top_down(m.end - m.start, 4096, 1 * MiB, 4 * GiB, &to[i]) ||
            !plan.add_busy(to[i], to[i] + (m.end - m.start)))
            return (int)i;
    }
    return -1;
}

bool memory_plan::add_busy(uint64_t start, uint64_t end) {
    // An empty or inverted range is accepted but not stored; duplicates are stored as given.
    if (end <= start) return true;
    if (busy_count == max_busy) return false;
    busy[busy_count++] = {start, end};
    return true;
}

// Hops from start to the end of each usable range holding cur, so touching ranges chain. With
// usable [0, 0x9f000) and [0x100000, ...), the span [0x80000, 0x200000) stalls at 0x9f000 and
// fails.
bool memory_plan::usable(uint64_t start, uint64_t end) const {
    uint64_t cur = start;
    while (cur < end) {
        bool advanced = false;
        for (unsigned i = 0; i < map_count; ++i) {
            const e820_range& e = map[i];
            if (e.type != E820_USABLE) continue;
            if (e.start <= cur && cur < e.start + e.size) {
                cur = e.start + e.size;
                advanced = true;
            }
        }
        if (!advanced) return false;
    }
    return true;
}

const span* memory_plan::overlap(uint64_t start, uint64_t end) const {
    for (unsigned i = 0; i < busy_count; ++i)
        if (busy[i].start < end && start < busy[i].end) return &busy[i];
    return nullptr;
}

// In each usable range clipped to [lo, hi), tries the highest aligned fit and, on a busy span,
// retries just below it; the highest result over all ranges wins. A range ending at 0x8000000 with
// size 0x1000 tries 0x7fff000, then 0x7eff000 if [0x7f00000, 0x8000000) is busy.
bool memory_plan::find_top_down(uint64_t size, uint64_t align, uint64_t lo, uint64_t hi, uint64_t* out) const {
    bool found = false;
    uint64_t best = 0;
    if (size == 0) size = 1;
    for (unsigned i = 0; i < map_count; ++i) {
        const e820_range& e = map[i];
        if (e.type != E820_USABLE) continue;
        uint64_t bottom = e.start > lo ? e.start : lo;
        uint64_t top = e.start + e.size < hi ? e.start + e.size : hi;
        if (top < bottom || top - bottom < size) continue;
        uint64_t a = align_down(top - size, align);
        while (a >= bottom) {
            const span* hit = overlap(a, a + size);
            if (!hit) {
                if (!found || a > best) best = a;
                found = true;
                break;
            }
            // hit->start - size would wrap here.
            if (hit->start < size) break;
            a = align_down(hit->start - size, align);
        }
    }
    if (found) *out = best;
    return found;
}

// Skips empty spans; returns the first index meeting a busy span or not all usable RAM, or -1.
// *hit is null when only the RAM check failed.
int first_unfree_span(const memory_plan& plan, const span* spans, unsigned count, const span** hit) {
    for (unsigned i = 0; i < count; ++i) {
        const span& s = spans[i];
        if (s.start >= s.end) continue;
        *hit = plan.overlap(s.start, s.end);
        if (*hit || !plan.usable(s.start, s.end)) return (int)i;
    }
    *hit = nullptr;
    return -1;
}

uint64_t memory_plan::usable_top() const {
    uint64_t top = 0;
    for (unsigned i = 0; i < map_count; ++i)
        if (map[i].type == E820_USABLE && map[i].start + map[i].size > top) top = map[i].start + map[i].size;
    return top;
}

void build_page(loader_info_page* page, const uint8_t* image, const image_facts& f, const page_inputs& in) {
    auto* bytes = reinterpret_cast<uint8_t*>(page);
    zero(page, sizeof *page);
    if (in.stale) {
        // A loader that copies the image's first sector wholesale: the PE
        // header and the 0xff fill land in the page, 0x1ef among them.
        copy(bytes, image, 0x200);
        // And junk wherever nothing is meant to be passed on.
        for (uint32_t o = 0; o < sizeof *page; ++o)
            if (!page_byte_kept(o) && o >= 0x200) bytes[o] = (uint8_t)(0x80 | (o & 0x7f));
        // In the first sector only zero bytes get junk, so the copied image bytes stay.
        for (uint32_t o = 0; o < 0x200; ++o)
            if (!page_byte_kept(o) && bytes[o] == 0) bytes[o] = (uint8_t)(0x80 | (o & 0x7f));
    }
    // The image's header bytes go over any junk, and the fields set next go over them.
    copy(bytes + 0x1f1, image + 0x1f1, f.header_end - 0x1f1);

    boot_header& h = page->hdr;
    h.loader_id = test_loader_id;
    // Written only when load lies below 4 GiB.
    if (in.load >> 32 == 0) h.entry32_address = (uint32_t)in.load;
    h.cmdline_addr_lo = (uint32_t)in.cmdline_addr;
    h.initrd_base_lo = (uint32_t)in.initrd_addr;
    h.initrd_len_lo = (uint32_t)in.initrd_size;
    h.boot_data_head = in.records;
    if (!in.stale) {
        page->cmdline_addr_hi = (uint32_t)(in.cmdline_addr >> 32);
        page->initrd_base_hi = (uint32_t)(in.initrd_addr >> 32);
        page->initrd_len_hi = (uint32_t)(in.initrd_size >> 32);
    }

    video_state_block& v = page->video;
    // Cleared again, so the video block carries no junk even with stale set.
    zero(&v, sizeof v);
    v.text_mode = 3;
    v.text_cols = 80;
    v.text_rows = 25;
    v.display_kind = 1;
    v.char_height = 16;
    set_page_cursor(page, in.cursor_col, in.cursor_row);

    // The array is cleared first, so slots past n are zero.
    unsigned n = in.map_count < E820_MAX_ENTRIES ? in.map_count : E820_MAX_ENTRIES;
    zero(page->e820_range_array, sizeof page->e820_range_array);
    for (unsigned i = 0; i < n; ++i) page->e820_range_array[i] = in.map[i];
    page->e820_count = (uint8_t)n;
}

void set_page_cursor(loader_info_page* page, uint8_t col, uint8_t row) {
    page->video.cursor_col = col;
    page->video.cursor_row = row;
}

// h is the starting value, so feeding one result into the next call continues the hash.
uint64_t fnv1a64(const uint8_t* p, uint64_t n, uint64_t h) {
    for (uint64_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace varnu::testkit
