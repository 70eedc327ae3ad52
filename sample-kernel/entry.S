// Entry of the sample kernel. The boot image jumps here in 64-bit mode, at
// the kernel's physical address (paging on, identity mapped), with rsi
// pointing to the boot parameter page and interrupts off. Nothing here may
// depend on the link-time virtual address: only RIP-relative addressing.
//
// The image's identity map covers only what the extraction touched, and
// its page-fault handler is gone by now: everything this code touches
// before the kernel's own page tables are in force must lie in the 2 MiB
// regions of its segments (the linker script keeps the zero-initialised
// data inside the data segment's region).

    .section .kernel_entry, "ax"
    .globl kernel_entry
    .type kernel_entry, @function
kernel_entry:
    rdtsc                               // first: the benchmark's end mark
    shl     $32, %rdx
    or      %rax, %rdx
    mov     %rdx, %r12                  // time stamp
    pushfq                              // on the image's stack, still ours to use
    pop     %r13                        // flags as handed over
    cli
    cld
    mov     %rsi, %r14                  // boot page
    // Nothing beyond the file's bytes is cleared for us.
    lea     bss_start(%rip), %rdi
    lea     kernel_end(%rip), %rcx
    sub     %rdi, %rcx
    xor     %eax, %eax
    rep stosb
    lea     entry_stack_top(%rip), %rsp
    xor     %ebp, %ebp
    mov     %r14, %rdi                  // kernel_main(page, tsc, flags, entry)
    mov     %r12, %rsi
    mov     %r13, %rdx
    lea     kernel_entry(%rip), %rcx
    call    kernel_main
1:  cli
    hlt
    jmp     1b
    .size kernel_entry, . - kernel_entry

// void kernel_enter_virtual(uint64_t top_table, void (*target)(void*),
//                           void* stack_top, void* arg)
// Loads the kernel's own tables (which map this code at its physical address
// as well) and calls target on the given stack. Global entries that the
// image left in the TLB are flushed by toggling CR4.PGE.
    .section .text.kernel_enter_virtual, "ax"
    .globl kernel_enter_virtual
    .type kernel_enter_virtual, @function
kernel_enter_virtual:
    mov     %rdi, %cr3
    mov     %cr4, %rax
    test    $0x80, %al
    jz      1f
    and     $~0x80, %rax
    mov     %rax, %cr4
    or      $0x80, %rax
    mov     %rax, %cr4
1:  mov     %rdx, %rsp
    mov     %rcx, %rdi
    xor     %ebp, %ebp
    call    *%rsi
2:  cli
    hlt
    jmp     2b
    .size kernel_enter_virtual, . - kernel_enter_virtual

// Exception stubs, 16 bytes apart so that the kernel finds stub v at
// exception_stubs + 16 * v without absolute addresses. Each pushes a zero
// where the processor pushes no error code, then the vector, and hands the
// frame to kernel_exception, which reports and ends the run. The breakpoint
// (vector 3) is the exception: it counts itself and returns with iretq, the
// kernel's test that an interrupt return works with the segment registers
// the image left.
    .section .text.exception_stubs, "ax"
    .balign 16
    .globl exception_stubs
exception_stubs:
    .irp vec, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .balign 16
    .if \vec == 3
    incl    breakpoints_returned(%rip)
    iretq
    .else
    .if (\vec == 8) || (\vec >= 10 && \vec <= 14) || (\vec == 17) || (\vec == 21) || (\vec == 29) || (\vec == 30)
    .else
    pushq   $0
    .endif
    pushq   $\vec
    jmp     exception_common
    .endif
    .endr
exception_common:
    mov     %rsp, %rdi                  // vector, error code, rip, cs, rflags, rsp, ss
    and     $-16, %rsp
    call    kernel_exception
3:  cli
    hlt
    jmp     3b

    .section .data.breakpoints, "aw"
    .balign 4
    .globl breakpoints_returned
    .hidden breakpoints_returned
breakpoints_returned:
    .long   0

    // Initialised (file-backed) so that the image's map already covers it.
    .section .data.entry_stack, "aw"
    .balign 16
entry_stack:
    .fill   16384, 1, 0
entry_stack_top:

    .section .note.GNU-stack, "", @progbits
