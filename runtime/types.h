// Basic fixed-width types for code built for the image (16, 32 and 64 bits)
// and for the host. Only the compiler's freestanding headers are used.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Functions that keep the C library's names (memcpy and friends) have that
// exact symbol in the image, where the compiler and zstd call them; in the
// host build they stay inside the namespace so the host's C library is left
// alone.
#if defined(VARNU_IMAGE)
#define VARNU_CSYM(name) __asm__(#name)
#else
#define VARNU_CSYM(name)
#endif

// Globals that code running before the image moves itself relies on must be
// initialised data even when their value is 0: the move carries the data
// section but the zero-initialised area is cleared only after the move.
#define VARNU_INIT_DATA __attribute__((section(".data")))

// Build words: constant in the image, settable by host tests.
#if defined(VARNU_IMAGE)
#define VARNU_BUILD_WORD const
#else
#define VARNU_BUILD_WORD
#endif
