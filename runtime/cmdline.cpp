/*
 * Finds options on the kernel command line and takes a writable copy of it apart. The finders,
 * scan_cmdline_for_word and scan_cmdline_for_value, run small state machines over the raw line at
 * its physical address, bounded by line_window. The boot_option functions aim them at the line
 * that the active boot page names. The parsers judge white space by char_class_table, built from
 * class_rows. split_next_param cuts arguments out in place, while the number and list readers
 * build on strtoull.
 */
#include "runtime/cmdline.h"

#include "runtime/boot_page.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

namespace {

struct class_row {
    uint8_t first, last, classes;
};

// ISO 8859-1 by rows; the image itself tests only CC_SPACE.
constexpr class_row class_rows[] = {
    {0x00, 0x08, CC_CNTRL},
    {0x09, 0x0d, CC_CNTRL | CC_SPACE},
    {0x0e, 0x1f, CC_CNTRL},
    {0x20, 0x20, CC_SPACE | CC_HARD_SPACE},
    {0x21, 0x2f, CC_PUNCT},
    {0x30, 0x39, CC_DIGIT},
    {0x3a, 0x40, CC_PUNCT},
    {0x41, 0x46, CC_UPPER | CC_XDIGIT},
    {0x47, 0x5a, CC_UPPER},
    {0x5b, 0x60, CC_PUNCT},
    {0x61, 0x66, CC_LOWER | CC_XDIGIT},
    {0x67, 0x7a, CC_LOWER},
    {0x7b, 0x7e, CC_PUNCT},
    {0x7f, 0x7f, CC_CNTRL},
    {0x80, 0x9f, 0},
    {0xa0, 0xa0, CC_SPACE | CC_HARD_SPACE},
    {0xa1, 0xbf, CC_PUNCT},
    {0xc0, 0xd6, CC_UPPER},
    {0xd7, 0xd7, CC_PUNCT},
    {0xd8, 0xde, CC_UPPER},
    {0xdf, 0xdf, CC_LOWER},
    {0xe0, 0xf6, CC_LOWER},
    {0xf7, 0xf7, CC_PUNCT},
    {0xf8, 0xff, CC_LOWER},
};

constexpr uint8_t class_of(unsigned c) {
    for (const class_row& r : class_rows)
        if (c >= r.first && c <= r.last) return r.classes;
    return 0;
}

}  // namespace

#define CC4(n) class_of(n), class_of((n) + 1), class_of((n) + 2), class_of((n) + 3)
#define CC16(n) CC4(n), CC4((n) + 4), CC4((n) + 8), CC4((n) + 12)
#define CC64(n) CC16(n), CC16((n) + 16), CC16((n) + 32), CC16((n) + 48)
// The macros expand to class_of(0) through class_of(255) in order: CC4 gives 4 consecutive
// entries, CC16 four CC4s, CC64 four CC16s, and four CC64s fill the 256.
const uint8_t char_class_table[256] = {CC64(0), CC64(64), CC64(128), CC64(192)};
#undef CC4
#undef CC16
#undef CC64

namespace {

// The finders' white space: every byte from 0x01 to 0x20.
inline bool finder_space(uint8_t b) { return (uint8_t)(b - 1) < 0x20; }

// Indexing through uint8_t keeps bytes above 0x7f from giving a negative index.
inline bool parser_space(char c) { return char_class_table[(uint8_t)c] & CC_SPACE; }

// The finders read the line in place up to the end of a 64 KiB window that
// begins at the line's address rounded down to 16 bytes; reaching it ends the
// scan as the terminator does, so a line without one is still safe.
struct line_window {
    const uint8_t* bytes;
    uint64_t length;
    // The length is counted from the line's own address: a line at 0x1234 gets 0x10000 - 4 bytes,
    // ending at 0x11230.
    explicit line_window(uint64_t cmdline)
        : bytes(phys_ptr<const uint8_t>(cmdline)), length(cmdline_window_size - (cmdline & 0xf)) {}
};

}  // namespace

uint64_t boot_cmdline_address() {
    const loader_info_page* page = active_loader_page;
    // The high half of the address comes from the page and the low half from its boot header;
    // active_loader_page has to be set first.
    return (uint64_t)page->cmdline_addr_hi << 32 | page->hdr.cmdline_addr_lo;
}

int boot_option_flag(const char* option) { return scan_cmdline_for_word(boot_cmdline_address(), option); }

int boot_option_value(const char* option, char* buf, int size) {
    return scan_cmdline_for_value(boot_cmdline_address(), option, buf, size);
}

int scan_cmdline_for_value(uint64_t cmdline, const char* name, char* buf, int size) {
    if (!cmdline) return -1;
    line_window line(cmdline);
    // word_start skips separators, comparing matches the name byte by byte, skipping passes over a
    // word that does not match, and copying stores a value; the first byte of each word falls
    // through into comparing.
    enum { word_start, comparing, skipping, copying } state = word_start;
    const char* want = name;
    int len = -1;
    int pos = 0;
    for (uint64_t i = 0; i < line.length; i++) {
        uint8_t b = line.bytes[i];
        if (!b) break;
        switch (state) {
        case word_start:
            if (finder_space(b)) break;
            want = name;
            state = comparing;
            [[fallthrough]];
        case comparing:
            if (b == '=' && !*want) {
                // Each occurrence starts the copy afresh: the last one wins.
                len = 0;
                pos = 0;
                state = copying;
            } else if (finder_space(b)) {
                state = word_start;
            } else if (b != (uint8_t)*want) {
                state = skipping;  // past the name, its terminator differs from every byte
            } else {
                want++;
            }
            break;
        case skipping:
            if (finder_space(b)) state = word_start;
            break;
        case copying:
            if (finder_space(b)) {
                state = word_start;
                break;
            }
            // len counts every value byte, but only size - 1 are stored, which leaves room for the
            // terminator; the 64-bit cast keeps size - 1 from overflowing. Example: "a=1 b=x a=22"
            // with name "a" and size 2 leaves "2" in buf and returns 2.
            if (len < (int64_t)size - 1) buf[pos++] = (char)b;
            len++;
            break;
        }
    }
    if (size > 0) buf[pos] = 0;
    return len;
}

int scan_cmdline_for_word(uint64_t cmdline, const char* option) {
    if (!cmdline) return -1;
    line_window line(cmdline);
    enum { word_start, comparing, skipping } state = word_start;
    const char* want = option;
    int start = 0;
    for (uint64_t i = 0; i < line.length; i++) {
        uint8_t b = line.bytes[i];
        switch (state) {
        case word_start:
            if (!b) return 0;
            if (finder_space(b)) break;
            start = (int)i + 1;
            want = option;
            state = comparing;
            [[fallthrough]];
        case comparing:
            // The whole option has matched, but it counts only if the word ends here, so option
            // "ab" does not match the word "abc".
            if (!*want) {
                if (!b || finder_space(b)) return start;
                state = skipping;
            } else if (!b) {
                return 0;
            } else if (b != (uint8_t)*want) {
                // A white-space byte is consumed here too, so a proper prefix
                // of the option followed by one blank hides the next word.
                state = skipping;
            } else {
                want++;
            }
            break;
        case skipping:
            if (!b) return 0;
            if (finder_space(b)) state = word_start;
            break;
        }
    }
    // Reached when the window runs out without a terminator, which includes a word that matches up
    // to the window's last byte, since a match is reported only on the byte after it.
    return 0;
}

char* first_nonspace(const char* text) {
    while (parser_space(*text)) text++;
    return const_cast<char*>(text);
}

char* split_next_param(char* args, char** param, char** value) {
    bool in_quote = false, quoted = false;
    // A leading quote is dropped and opens quoting, so white space inside it does not end the
    // argument.
    if (*args == '"') {
        args++;
        in_quote = quoted = true;
    }
    size_t i = 0, equals = 0;
    for (; args[i]; i++) {
        if (parser_space(args[i]) && !in_quote) break;
        // An '=' at the very start is part of the name; a later one separates.
        if (!equals && args[i] == '=') equals = i;
        if (args[i] == '"') in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *value = nullptr;
    } else {
        args[equals] = 0;
        *value = args + equals + 1;
        // A quoted value loses its opening quote, and a quote that ends the argument is cut off.
        // Example: x="1 2" y gives param x and value 1 2, and returns y.
        if (**value == '"') {
            (*value)++;
            if (args[i - 1] == '"') args[i - 1] = 0;
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;
    // At the end of the text the returned pointer is the terminator itself, so the caller finds
    // nothing left.
    if (!args[i]) return args + i;
    args[i] = 0;
    return first_nonspace(args + i + 1);
}

uint64_t parse_size_suffixed(const char* text, char** end) {
    char* after;
    uint64_t value = strtoull(text, &after, 0);
    unsigned shift = 0;
    // Each suffix multiplies by a power of 1024: "4K" is 4 << 10 = 4096. Bits shifted past bit 63
    // are lost.
    switch (*after) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    }
    if (shift) {
        value <<= shift;
        after++;
    }
    if (end) *end = after;
    return value;
}

bool list_has_word(const char* list, const char* word) {
    size_t n = strlen(word);
    while (*list) {
        // A match must end at a comma or at the list's end, so "ba" is not found in "foo,bar".
        if (!strncmp(list, word, n) && (list[n] == 0 || list[n] == ',')) return true;
        list = strchr(list, ',');
        if (!list) return false;
        list++;
    }
    return false;
}

int read_list_int(char** cursor, int* out) {
    if (!cursor || !*cursor || !**cursor) return 0;
    char* text = *cursor;
    // A leading '-' is taken off, and the value is negated modulo 2^64 before it is narrowed to
    // int.
    bool negative = *text == '-';
    if (negative) text++;
    char* end;
    uint64_t value = strtoull(text, &end, 0);
    *cursor = end;
    if (out) *out = (int)(negative ? 0 - value : value);
    if (end == text) return 0;
    if (*end == ',') {
        (*cursor)++;
        return 2;
    }
    if (*end == '-') return 3;
    return 1;
}

char* read_int_list(const char* text, int capacity, int* array) {
    char* cursor = const_cast<char*>(text);
    // With capacity 0, every element is written to array[0] and only counted. Otherwise array
    // holds capacity ints, with array[0] as the count, so at most capacity - 1 values are stored.
    const bool counting = capacity == 0;
    // 64-bit so that counting a huge range cannot overflow.
    int64_t i = 1;
    while (counting || i < capacity) {
        int* slot = counting ? &array[0] : &array[i];
        int r = read_list_int(&cursor, slot);
        if (r == 0) break;
        // Example: "1-4,7" with room to spare stores 1, 2 and 3 here. The next pass reads 4, which
        // a ',' follows, and the one after reads 7, so the count is 5.
        if (r == 3) {
            cursor++;  // past the '-'; the upper bound is read again as the next element
            int64_t lower = *slot;
            int64_t upper = (int)strtoll(cursor, nullptr, 0);
            int64_t span = upper - lower;
            if (span < 0) break;
            // Store no further than the array reaches, and count only what
            // was stored.
            int64_t room = counting ? 0 : capacity - i;
            int64_t stored = span < room ? span : room;
            for (int64_t k = 0; k < stored; k++) slot[k] = (int)(lower + k);
            i += counting ? span : stored;
            continue;
        }
        i++;
        if (r == 1) break;
    }
    int64_t count = i - 1;
    // The count is held to the int range, which counting a large range can exceed.
    array[0] = count > 0x7fffffff ? 0x7fffffff : (int)count;
    return cursor;
}

}  // namespace varnu
