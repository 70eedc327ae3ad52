/* The test loader lives just below 16 MiB. The image's memory begins at
 * 16 MiB or higher for every load address from 16 MiB on, and at a lower
 * load address only the loaded file lies below 16 MiB, so a kernel of any
 * size keeps clear of the loader. QEMU puts the multiboot records and
 * modules (the image and the initrd) right after the loader's last byte,
 * where a large image's memory may reach them: the loader moves those out
 * of the way itself. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS {
    . = 0xf80000;
    loader_image_start = .;

    .text : {
        *(.multiboot)
        *(.text.start)
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : {
        . = ALIGN(16);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4096);
        __bss_end = .;
    }
    loader_image_end = .;
    /* A page for the multiboot records must fit below 16 MiB too. */
    ASSERT(loader_image_end + 0x1000 <= 0x1000000, "the test loader reaches 16 MiB: link it lower")

    /DISCARD/ : {
        *(.eh_frame*) *(.comment) *(.note*) *(.got*) *(.plt*) *(.interp) *(.dynamic)
    }
}
