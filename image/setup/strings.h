// The setup program's own string and number functions, with the rules of
// the image's runtime library (memcmp answers 0 or 1, strncmp -1, 0 or 1,
// strtoull wraps, parse_u64_checked is strict), built for 16-bit code.
#pragma once
#include "runtime/types.h"

namespace varnu::setup {

int setup_isxdigit(int c);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
size_t strnlen(const char* s, size_t max);
size_t strlen(const char* s);
const char* strstr(const char* haystack, const char* needle);
const char* strchr(const char* s, int value);
int memcmp(const void* a, const void* b, size_t n);
uint64_t strtoull(const char* text, const char** end, int base);
int32_t strtoll(const char* text, const char** end, int base);
int parse_u64_checked(const char* text, unsigned base, uint64_t* result);
// parse_u64_checked for a 32-bit result: -34 when the value does not fit.
int setup_parse_ulong_checked(const char* text, unsigned base, uint32_t* result);

}  // namespace varnu::setup
