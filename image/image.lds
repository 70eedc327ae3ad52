/*
 * The protected-mode image. Linked as a static position-independent
 * executable at address 0 (_head): the image runs wherever it is loaded and
 * relocates nothing of itself, so the link fails on anything that would need
 * a run-time relocation, a GOT entry or a static constructor.
 *
 * Layout marks (labels, offsets from _head): zero_data_start (the bytes the
 * 64-bit entry copies end there), entry_stack_top, zero_data_end,
 * table_area (33 pages: entry_page_tables in the first six, the identity
 * map's page pool, the final top-level table in the last), image_mem_end.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_head)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.head.text))
		compressed_image_offset_mark = .;
		KEEP(*(.rodata.compressed_image))
		KEEP(*(.text.continue_after_move))
		*(.text .text.*)
		. = ALIGN(16);
		*(.rodata .rodata.*)
		. = ALIGN(4);
		KEEP(*(.rodata.extended_header))
	}
	/* Position-independent code leaves these empty; the asserts below check. */
	.got : { *(.got) *(.igot.*) }
	.got.plt : { *(.got.plt) *(.igot.plt) }
	.rela.dyn : { *(.rela.*) *(.rela.dyn) }
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }

	. = ALIGN(4096);
	data_start = .;
	.data : {
		KEEP(*(.data.image_gdt))
		KEEP(*(.data.early_idt))
		*(.data .data.*)
	}
	data_file_end = .;

	. = ALIGN(4096);
	zero_data_start = .;
	.bss (NOLOAD) : {
		entry_stack_area = .;
		. += 0x4000;
		entry_stack_top = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		zero_data_end = .;
		. = ALIGN(4096);
		table_area = .;
		. += 33 * 4096;
		image_mem_end = .;
	}


	/DISCARD/ : {
		*(.interp) *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
		*(.plt) *(.plt.*) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
	}
}

ASSERT(long_mode_entry == 0x200, "long_mode_entry must lie 0x200 bytes after _head")
ASSERT(SIZEOF(.got) == 0, "the image must not need a GOT")
ASSERT(SIZEOF(.got.plt) == 0 || SIZEOF(.got.plt) == 0x18, "the image must not need a PLT")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must not need run-time relocations (absolute address in data?)")
ASSERT(SIZEOF(.init_array) == 0, "the image must not have static constructors")
ASSERT(image_gdt == data_start, "image_gdt must open the initialised data")
ASSERT(image_gdt_table - image_gdt == 16 && image_gdt_end - image_gdt_table == 48, "image_gdt layout")
ASSERT(table_area - zero_data_start >= 0x4000, "the boot stack must fit")
