// The kernel command line. Two families of functions with two white-space
// rules:
//  - the finders search the raw line in place, wherever the boot parameter
//    page says it lies, without a copy or a heap (they run before the heap
//    exists). Every byte 0x01-0x20 separates words; 0xa0 does not. They read
//    no further than a 64 KiB window from the line's 16-byte-aligned start.
//  - the parsers walk a writable copy argument by argument, with double
//    quotes; white space is what char_class_table marks as such (0x09-0x0d,
//    0x20 and 0xa0).
#pragma once
#include "runtime/types.h"

namespace varnu {

// Character classes of ISO 8859-1, one byte per value.
enum : uint8_t {
    CC_UPPER = 0x01,
    CC_LOWER = 0x02,
    CC_DIGIT = 0x04,
    CC_CNTRL = 0x08,
    CC_PUNCT = 0x10,
    CC_SPACE = 0x20,
    CC_XDIGIT = 0x40,
    CC_HARD_SPACE = 0x80,
};
extern const uint8_t char_class_table[256];

constexpr uint64_t cmdline_window_size = 0x10000;

// 64-bit address of the command line of the page at active_loader_page;
// 0 means there is none.
uint64_t boot_cmdline_address();

// 1-based position of the first whole-word occurrence of option, 0 when
// absent, -1 when there is no command line. A presence test counts only a
// result above 0.
int scan_cmdline_for_word(uint64_t cmdline, const char* option);
// Length of the value of the last "name=value" word (not limited by the
// buffer); the value, cut to size - 1 bytes, is left in buf. -1 when the name
// never stands before an '=' or there is no command line.
int scan_cmdline_for_value(uint64_t cmdline, const char* name, char* buf, int size);
int boot_option_flag(const char* option);
int boot_option_value(const char* option, char* buf, int size);

char* first_nonspace(const char* text);
// Cuts the next argument out of args in place: param gets its name, value the
// text after its first '=' (null without one); quotes are removed. Returns
// where the next argument begins.
char* split_next_param(char* args, char** param, char** value);
// A number (base as strtoull's base 0) with an optional K, M, G, T, P or E
// suffix in either case.
uint64_t parse_size_suffixed(const char* text, char** end);
bool list_has_word(const char* list, const char* word);
// One integer of a comma list: 0 nothing read, 1 last one, 2 a ',' follows,
// 3 a '-' follows (a range).
int read_list_int(char** cursor, int* out);
// A comma list of integers and ranges "a-b" (b excluded) into array[1..];
// array[0] receives the count. Capacity 0 only counts.
char* read_int_list(const char* text, int capacity, int* array);

}  // namespace varnu
