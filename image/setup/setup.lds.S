/*
 * The 16-bit setup program, as it lies in the file from offset 0x200. Its
 * addresses are file offsets and, since the loader puts the boot sector at
 * offset 0 of the program's segment, also segment offsets. The boot
 * sector before it belongs to the image writer, which fills the boot
 * header at 0x1f1-0x26b. Preprocessed with image/setup/layout.h.
 */
#include "image/setup/layout.h"

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_start)
SECTIONS
{
	. = 0x200;
	.setup : AT(0x200) {
		KEEP(*(.setup.jump))
		. = SETUP_ENTRY - 0x200;	/* inside a section: from its start */
		KEEP(*(.setup.entry))
		setup_entry_end = .;
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		KEEP(*(.setup.version))
		. = ALIGN(4);
		KEEP(*(.setup.signature))
		setup_init_data_end = .;
	}
	/* Anything here would need code that nothing runs. */
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	.got : { *(.got) *(.got.plt) *(.igot.*) }
	.rel.dyn : { *(.rel.*) }

	. = ALIGN(16);
	.bss (NOLOAD) : {
		setup_zero_data_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(16);
		setup_data_end = .;
	}
	/DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) }
}
ASSERT(setup_start == 0x200, "setup must begin at 0x200")
ASSERT(setup16_begin == SETUP_ENTRY, "the entry must follow the boot header")
ASSERT(setup_entry_end <= 0x200 + SETUP_SECTORS_ALWAYS_LOADED * 0x200,
       "the start-up and its missing-signature stop must lie in the setup sectors every loader loads")
ASSERT(setup_signature + 4 == setup_init_data_end, "setup_signature must end the initialised data")
ASSERT(SIZEOF(.init_array) == 0, "the setup program must not have static constructors")
ASSERT(SIZEOF(.got) == 0 && SIZEOF(.rel.dyn) == 0, "the setup program must not need a GOT or relocations")
ASSERT(setup_zero_data_start % 4 == 0 && setup_data_end % 4 == 0, "the zero-fill works in 4-byte stores")
ASSERT(setup_data_end + 0x200 + SETUP_STACK_RESERVE <= 0x10000,
       "the data, the default heap and a stack must fit the segment")
