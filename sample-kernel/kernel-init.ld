/* A third link of the sample kernel, laid out as kernels with init sections
 * are: code (ending on a page boundary) and read-only data in one read-only
 * executable segment; the data segment; then one writable and executable
 * segment with the init code, the init data from the page where the init
 * code ends, two small pieces of code that never run (late_code.S), and the
 * zero-initialised data last.
 *
 * The init code is what has to run, beyond the main code, before the kernel
 * installs its own page tables: the relocation probes, which the kernel
 * calls on the firmware's or the image's tables, and the exception stubs.
 * The init data is what the kernel does not write until its own tables are
 * in force: the probes' fields (patched by the image, only read by the
 * kernel) and the stack it moves to with its own tables. So on firmware that
 * makes the init code's pages read-only and leaves the rest not executable,
 * the kernel still boots. The rest is the main link's (kernel.ld). */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_phys)

KERNEL_PHYS = 0x1000000;
KERNEL_VIRT = 0xffffffff81000000;
KERNEL_OFFSET = KERNEL_VIRT - KERNEL_PHYS;

PHDRS {
    text PT_LOAD FLAGS(5);      /* R X */
    data PT_LOAD FLAGS(6);      /* R W */
    init PT_LOAD FLAGS(7);      /* R W X */
    note PT_NOTE FLAGS(4);
}

SECTIONS {
    . = KERNEL_VIRT;

    /* Every code section but the init code's (.text.reloc_probes,
     * .text.exception_stubs). */
    .text : AT(ADDR(.text) - KERNEL_OFFSET) {
        kernel_start = .;
        *(.text .text.[!er]*)
        *(.kernel_entry)
        . = ALIGN(0x1000);
    } :text

    .rodata : AT(ADDR(.rodata) - KERNEL_OFFSET) {
        *(.rodata .rodata.*)
    } :text

    .notes : AT(ADDR(.notes) - KERNEL_OFFSET) {
        *(.note.gnu.build-id)
    } :text :note

    /* Every data section but the init data's (.data.reloc_probes,
     * .data.virtual_stack). */
    . = ALIGN(0x200000);
    .data : AT(ADDR(.data) - KERNEL_OFFSET) {
        *(.data .data.[!rv]* .data.rel.*)
    } :data

    . = ALIGN(0x200000);
    .init.text : AT(ADDR(.init.text) - KERNEL_OFFSET) {
        init_start = .;
        *(.text.reloc_probes)
        *(.text.exception_stubs)
    } :init

    .init.data : AT(ADDR(.init.data) - KERNEL_OFFSET) {
        *(.data.reloc_probes)
        *(.data.virtual_stack)
    } :init

    .exit.text : AT(ADDR(.exit.text) - KERNEL_OFFSET) {
        *(.exit.text)
    } :init

    .late.text : AT(ADDR(.late.text) - KERNEL_OFFSET) {
        *(.late.text)
    } :init

    .bss : AT(ADDR(.bss) - KERNEL_OFFSET) {
        bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
        kernel_end = .;
    } :init

    /DISCARD/ : {
        *(.eh_frame*) *(.comment) *(.note.GNU-stack) *(.note.gnu.property)
        *(.got*) *(.plt*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.rela.dyn)
    }
}

kernel_entry_phys = kernel_entry - KERNEL_OFFSET;

ASSERT(kernel_start == KERNEL_VIRT, "the kernel must start at its link base")
ASSERT(ADDR(.rodata) % 0x1000 == 0, "the code must end on a page boundary")
ASSERT(ADDR(.init.data) / 0x1000 == (ADDR(.init.text) + SIZEOF(.init.text)) / 0x1000,
       "the init data must begin in the page where the init code ends")
ASSERT(SIZEOF(.bss) > 0, "the zero-initialised area must not be empty")
ASSERT(kernel_end <= ADDR(.init.text) + 0x200000, "init sections and zero-initialised data must fit in 2 MiB")
