// Entry of the sample kernel. The boot image jumps here in 64-bit mode, at
// the kernel's physical address (paging on, identity mapped), with rsi
// pointing to the boot parameter page and interrupts off. Nothing here may
// depend on the link-time virtual address: only RIP-relative addressing.

    .section .kernel_entry, "ax"
    .globl kernel_entry
    .type kernel_entry, @function
kernel_entry:
    cli
    cld
    lea     entry_stack_top(%rip), %rsp
    xor     %ebp, %ebp
    mov     %rsi, %rdi                  // kernel_main(boot page)
    call    kernel_main
1:  hlt
    jmp     1b
    .size kernel_entry, . - kernel_entry

    .section .bss.entry_stack, "aw", @nobits
    .balign 16
entry_stack:
    .skip   16384
entry_stack_top:

    .section .note.GNU-stack, "", @progbits
