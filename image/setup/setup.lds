/*
 * The 16-bit setup program, as it lies in the file from offset 0x200 (its
 * addresses are file offsets; the boot sector before it belongs to the
 * image writer, which also fills the boot header at 0x1f1-0x26b).
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_start)
SECTIONS
{
	. = 0x200;
	.setup : AT(0x200) {
		setup_start = .;
		KEEP(*(.setup.jump))
		. = 0x26c;
		KEEP(*(.setup.entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		*(.setup.version)
		. = ALIGN(4);
		KEEP(*(.setup.signature))
	}
	/DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}
ASSERT(setup_start == 0x200, "setup must begin at 0x200")
