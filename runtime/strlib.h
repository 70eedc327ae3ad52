// Freestanding memory and string functions. They keep the C library's names
// and argument orders, but several results differ from the C library's and
// callers rely on them: memcmp answers only 0 or 1, strncmp only -1, 0 or 1,
// strtoull skips no white space and takes no sign.
#pragma once
#include "runtime/types.h"

namespace varnu {

int memcmp(const void* a, const void* b, size_t n) VARNU_CSYM(memcmp);
int bcmp(const void* a, const void* b, size_t n) VARNU_CSYM(bcmp);
void* memset(void* dst, int value, size_t n) VARNU_CSYM(memset);
void* memmove(void* dst, const void* src, size_t n) VARNU_CSYM(memmove);
void* memcpy(void* dst, const void* src, size_t n) VARNU_CSYM(memcpy);
int strcmp(const char* a, const char* b) VARNU_CSYM(strcmp);
int strncmp(const char* a, const char* b, size_t n) VARNU_CSYM(strncmp);
size_t strnlen(const char* s, size_t max) VARNU_CSYM(strnlen);
size_t strlen(const char* s) VARNU_CSYM(strlen);
char* strstr(const char* haystack, const char* needle) VARNU_CSYM(strstr);
char* strchr(const char* s, int value) VARNU_CSYM(strchr);
unsigned long long strtoull(const char* text, char** end, int base) VARNU_CSYM(strtoull);
long long strtoll(const char* text, char** end, int base) VARNU_CSYM(strtoll);

// Strict parse of an unsigned 64-bit number: one leading '+', the base rules
// of strtoull (bases 0, 8, 10 and 16), at most one '\n' after the digits.
// 0 on success, -22 for a malformed number, -34 when it does not fit.
int parse_u64_checked(const char* text, unsigned int base, uint64_t* result);

}  // namespace varnu
