// The image's one formatting engine. It knows the subset of the usual
// formatting language that its callers need, plus UTF-16 strings ("%ls",
// "%lc", converted to UTF-8), and never allocates. Where it departs from C:
//  - a value 0 has no digits of its own; the default precision 1 supplies
//    the "0", so "%.0x" of 0 is empty and "%#x" of 0 is "0x0";
//  - %p is 16 lower-case hexadecimal digits without a prefix ("%#p" adds 0x);
//  - an unknown conversion ends the whole output there;
//  - a null string prints "(null)" only when the precision allows 6 bytes.
// The output never runs past size bytes and never ends in a partial UTF-8
// character; the result is the length the complete text needs.
#pragma once
#include <stdarg.h>

#include "runtime/types.h"

namespace varnu {

// No printf format attribute: "%ls" takes UTF-16 text here, not wchar_t.
int vsnprintf(char* buf, size_t size, const char* format, va_list args) VARNU_CSYM(vsnprintf);
int snprintf(char* buf, size_t size, const char* format, ...) VARNU_CSYM(snprintf);

// Formats into fatal_text_buffer, drops one trailing newline and stops
// through fatal_halt.
extern "C" [[noreturn]] void fatal_halt_fmt(const char* format, ...);
constexpr size_t fatal_text_size = 1024;
extern char fatal_text_buffer[fatal_text_size];

// A width or precision: decimal digits, or '*' for the next int argument.
int read_field_number(const char** format, va_list* args);

// Decimal digits without a 64-bit division: emit_dec4 writes exactly four
// digits of a value below 10000 into the four bytes before end;
// emit_dec_chunk writes the last four digits of a value below 1,128,869,999
// the same way and returns the value / 10000.
void emit_dec4(char* end, uint32_t value);
uint32_t emit_dec_chunk(char* end, uint32_t value);

}  // namespace varnu
