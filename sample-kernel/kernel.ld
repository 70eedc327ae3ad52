/* The sample kernel runs at physical 16 MiB; its first byte has the virtual
 * address 0xffffffff81000000 in the kernel mapping area. Every loadable
 * segment is 2 MiB aligned, and the entry point is the physical address of
 * kernel_entry, which starts the kernel with paging off its own tables. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_phys)

KERNEL_PHYS = 0x1000000;
KERNEL_VIRT = 0xffffffff81000000;
KERNEL_OFFSET = KERNEL_VIRT - KERNEL_PHYS;

PHDRS {
    text PT_LOAD FLAGS(5);      /* R X */
    data PT_LOAD FLAGS(6);      /* R W */
    note PT_NOTE FLAGS(4);
}

SECTIONS {
    . = KERNEL_VIRT;

    .text : AT(ADDR(.text) - KERNEL_OFFSET) {
        kernel_start = .;
        *(.text .text.*)
        /* Not first: the entry point's offset must matter. */
        *(.kernel_entry)
    } :text

    .rodata : AT(ADDR(.rodata) - KERNEL_OFFSET) {
        *(.rodata .rodata.*)
    } :text

    .notes : AT(ADDR(.notes) - KERNEL_OFFSET) {
        *(.note.gnu.build-id)
    } :text :note

    . = ALIGN(0x200000);
    .data : AT(ADDR(.data) - KERNEL_OFFSET) {
        *(.data .data.*)
        *(.data.rel.ro .data.rel.ro.*)
    } :data

    /* Zero-initialised data last: the image copies only file bytes, and
     * the kernel clears this itself before anything else touches it. */
    .bss : AT(ADDR(.bss) - KERNEL_OFFSET) {
        bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
        kernel_end = .;
    } :data

    /DISCARD/ : {
        *(.eh_frame*) *(.comment) *(.note.GNU-stack) *(.note.gnu.property)
        *(.got*) *(.plt*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.rela.dyn)
    }
}

kernel_entry_phys = kernel_entry - KERNEL_OFFSET;

ASSERT(kernel_start == KERNEL_VIRT, "the kernel must start at its link base")
ASSERT(ADDR(.data) % 0x200000 == 0, "the data segment must be 2 MiB aligned")
ASSERT(SIZEOF(.bss) > 0, "the zero-initialised area must not be empty")
/* The image maps the 2 MiB regions that the expansion wrote, and no more:
 * the zero-initialised data must share the data segment's last region. */
ASSERT(kernel_end <= ADDR(.data) + 0x200000, "data and zero-initialised data must fit in 2 MiB")
