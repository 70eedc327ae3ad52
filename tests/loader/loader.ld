/* The test loader lives at 64 MiB, out of the way of the load addresses the
 * boot tests use (1 MiB to about 20 MiB) and of the work areas that follow
 * them. QEMU puts the multiboot modules (the image and the initrd) right
 * after its last byte. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS {
    . = 0x4000000;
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

    /DISCARD/ : {
        *(.eh_frame*) *(.comment) *(.note*) *(.got*) *(.plt*) *(.interp) *(.dynamic)
    }
}
