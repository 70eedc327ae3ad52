// Facts of the setup segment shared by the setup program's assembly, its
// C++ code and its linker script. The segment's offset 0 holds the boot
// sector; the program is linked at its file offsets.
#pragma once

#define SETUP_ENTRY 0x26c               // setup16_begin, right after the boot header
#define SETUP_SIGNATURE 0x5a5aaa55      // ends the initialised data
// Setup sectors that every loader loads, whatever the header says: old
// loaders take a count of 0 for 4. The start-up checks the signature with
// what lies there alone.
#define SETUP_SECTORS_ALWAYS_LOADED 4
#define HDR_IMAGE_STATE_BITS 0x211      // boot header fields, as segment offsets
#define HDR_SETUP_SCRATCH_LIMIT 0x224
#define HDR_STATE_SETUP_HEAP 0x80       // image_state_bits: the loader grants a heap

// Room a stack made by the start-up keeps between its top and the heap end
// or the data end, and that the heap keeps below the stack pointer.
// setup_printf alone formats into 1 KiB on the stack; the call chain above
// it and a BIOS call below it need the rest.
#define SETUP_STACK_RESERVE 0x800

// Selectors of setup_gdt.
#define SETUP_SEL_CODE 0x10
#define SETUP_SEL_DATA 0x18
#define SETUP_SEL_TSS 0x20

// The setup program's C++ passes the first three arguments in registers
// (-mregparm=3, for size); functions that assembly calls or that are
// written in assembly take them on the stack.
#if !defined(__ASSEMBLER__)
#if defined(VARNU_IMAGE16)
#define SETUP_STACK_ARGS __attribute__((regparm(0), cdecl))
#else
#define SETUP_STACK_ARGS
#endif
#endif
