/*
 * Reads options from the kernel command line by loading FS with the line's paragraph (address >>
 * 4) and scanning offsets from (address & 0xf) up to the first NUL or the 64 KiB window end.
 * setup_option_value and setup_option_flag each run a per-character state machine over
 * space-separated words. option_value and option_flag apply them to the boot page's command line
 * once cmdline_unreadable has ruled out a line at or above 1 MiB. The copy and fill helpers move
 * four bytes at a time and then the remainder; copy_from_fs and copy_to_fs work through whatever
 * segment FS holds.
 */
#include "image/setup/options.h"

#include "image/setup/realmode.h"
#include "image/setup/setup.h"

namespace varnu::setup {

namespace {

// Every byte up to 0x20 separates words.
inline bool is_space(uint8_t c) { return c <= 0x20; }

// The scan stops here even if the text runs on, since FS covers only 64 KiB.
constexpr uint32_t WINDOW_END = 0x10000;

}  // namespace

int32_t setup_option_value(uint32_t cmdline, const char* option, char* buf, int32_t size) {
    if (!cmdline) return -1;
    enum { WORD_START, COMPARE, SKIP, COPY } state = WORD_START;
    const char* opt = option;
    char* out = buf;
    // Stays -1 until an option= word matches; each later match restarts the copy at buf, so
    // "edd=on edd=skip" leaves "skip" and returns 4.
    int32_t len = -1;
    // Address 0x9a123 gives FS 0x9a12 and a first offset of 3.
    rm::set_fs((uint16_t)(cmdline >> 4));
    for (uint32_t off = cmdline & 0xf; off < WINDOW_END; off++) {
        uint8_t c = rm::rdfs8(off);
        if (!c) break;
        switch (state) {
        case WORD_START:
            if (is_space(c)) break;
            state = COMPARE;
            opt = option;
            [[fallthrough]];
        case COMPARE:
            // The whole option must be used up before '=', so option "edd" does not match
            // "eddx=1".
            if (c == '=' && !*opt) {
                len = 0;
                out = buf;
                state = COPY;
            } else if (is_space(c)) {
                state = WORD_START;
            } else if (c != (uint8_t)*opt++) {
                state = SKIP;
            }
            break;
        case SKIP:
            if (is_space(c)) state = WORD_START;
            break;
        case COPY:
            if (is_space(c)) {
                state = WORD_START;
            } else {
                // With size 8 at most 7 bytes are stored, while len keeps counting the full value.
                if (len < size - 1) *out++ = (char)c;
                len++;
            }
            break;
        }
    }
    // Without a match out still points at buf, so the buffer gets an empty text.
    if (size) *out = 0;
    return len;
}

int32_t setup_option_flag(uint32_t cmdline, const char* option) {
    if (!cmdline) return -1;
    enum { WORD_START, COMPARE, SKIP } state = WORD_START;
    const char* opt = option;
    int32_t pos = 0;
    rm::set_fs((uint16_t)(cmdline >> 4));
    uint32_t start = cmdline & 0xf;
    for (uint32_t off = start; off < WINDOW_END; off++) {
        uint8_t c = rm::rdfs8(off);
        switch (state) {
        case WORD_START:
            if (!c) return 0;
            if (is_space(c)) break;
            // Offset of the word's first byte plus one: in "ro quiet", "quiet" yields 4.
            pos = (int32_t)(off - start + 1);
            opt = option;
            state = COMPARE;
            [[fallthrough]];
        case COMPARE:
            if (!*opt) {
                // The word must end where the option does, so "quiet" does not match "quietly".
                if (!c || is_space(c)) return pos;
                state = SKIP;
            } else if (!c) {
                return 0;
            } else if (c == (uint8_t)*opt) {
                opt++;
            } else {
                state = SKIP;
            }
            break;
        case SKIP:
            if (!c) return 0;
            if (is_space(c)) state = WORD_START;
            break;
        }
    }
    return 0;
}

// From 0x100000 on, address >> 4 no longer fits the 16-bit FS value.
bool cmdline_unreadable() { return setup_boot_page.hdr.cmdline_addr_lo > 0xfffff; }

int32_t option_value(const char* option, char* buf, int32_t size) {
    if (cmdline_unreadable()) {
        if (size) buf[0] = 0;
        return -1;
    }
    return setup_option_value(setup_boot_page.hdr.cmdline_addr_lo, option, buf, size);
}

bool option_flag(const char* option) {
    if (cmdline_unreadable()) return true;
    return setup_option_flag(setup_boot_page.hdr.cmdline_addr_lo, option) != 0;
}

void setup_memcpy(void* dst, const void* src, uint32_t n) {
    // Each word goes through __builtin_memcpy, so neither pointer needs 4-byte alignment.
    uint32_t* d4 = (uint32_t*)dst;
    const uint32_t* s4 = (const uint32_t*)src;
    for (uint32_t i = n / 4; i; i--) {
        uint32_t v;
        __builtin_memcpy(&v, s4++, 4);
        __builtin_memcpy(d4++, &v, 4);
    }
    uint8_t* d = (uint8_t*)d4;
    const uint8_t* s = (const uint8_t*)s4;
    for (uint32_t i = n % 4; i; i--) *d++ = *s++;
}

void copy_from_fs(void* dst, uint32_t src_off, uint32_t n) {
    uint8_t* d = (uint8_t*)dst;
    for (uint32_t i = n / 4; i; i--, d += 4, src_off += 4) {
        uint32_t v = rm::rdfs32(src_off);
        __builtin_memcpy(d, &v, 4);
    }
    // For n = 7: one 32-bit read, then three byte reads.
    for (uint32_t i = n % 4; i; i--) *d++ = rm::rdfs8(src_off++);
}

void copy_to_fs(uint32_t dst_off, const void* src, uint32_t n) {
    const uint8_t* s = (const uint8_t*)src;
    for (uint32_t i = n / 4; i; i--, s += 4, dst_off += 4) {
        uint32_t v;
        __builtin_memcpy(&v, s, 4);
        rm::wrfs32(dst_off, v);
    }
    for (uint32_t i = n % 4; i; i--) rm::wrfs8(dst_off++, *s++);
}

void setup_memset(void* dst, uint8_t value, uint32_t n) {
    // Value 0xab becomes 0xabababab, filling four bytes per store.
    uint32_t v4 = value * 0x01010101u;
    uint8_t* d = (uint8_t*)dst;
    for (uint32_t i = n / 4; i; i--, d += 4) __builtin_memcpy(d, &v4, 4);
    for (uint32_t i = n % 4; i; i--) *d++ = value;
}

}  // namespace varnu::setup
