/* A second link of the sample kernel, laid out as kernels linked with room
 * between their segments are: the data segment starts 6 MiB after the 2 MiB
 * boundary that follows the code. The linker packs the file offsets (each
 * only congruent to its address modulo 2 MiB), so the data's file bytes lie
 * well below their place in memory, and the image moves them upwards, past
 * the end of the whole uncompressed payload and its relocation list. The
 * rest is the main link's (kernel.ld). */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_phys)

KERNEL_PHYS = 0x1000000;
KERNEL_VIRT = 0xffffffff81000000;
KERNEL_OFFSET = KERNEL_VIRT - KERNEL_PHYS;
DATA_GAP = 0x600000;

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
        *(.kernel_entry)
    } :text

    .rodata : AT(ADDR(.rodata) - KERNEL_OFFSET) {
        *(.rodata .rodata.*)
    } :text

    .notes : AT(ADDR(.notes) - KERNEL_OFFSET) {
        *(.note.gnu.build-id)
    } :text :note

    . = ALIGN(0x200000) + DATA_GAP;
    .data : AT(ADDR(.data) - KERNEL_OFFSET) {
        *(.data .data.*)
        *(.data.rel.ro .data.rel.ro.*)
    } :data

    .bss : AT(ADDR(.bss) - KERNEL_OFFSET) {
        bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
        kernel_end = .;
    } :data

    /DISCARD/ : {
        *(.eh_frame*) *(.comment) *(.note.GNU-stack) *(.note.gnu.property)
        *(.got*) *(.plt*) *(.interp) *(.dynamic) *(.dynstr) *(.dynsym) *(.rela.dyn)
    }
}

kernel_entry_phys = kernel_entry - KERNEL_OFFSET;

ASSERT(kernel_start == KERNEL_VIRT, "the kernel must start at its link base")
ASSERT(ADDR(.data) % 0x200000 == 0, "the data segment must be 2 MiB aligned")
ASSERT(SIZEOF(.bss) > 0, "the zero-initialised area must not be empty")
ASSERT(kernel_end <= ADDR(.data) + 0x200000, "data and zero-initialised data must fit in 2 MiB")
