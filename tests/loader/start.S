// The test loader's first instructions and its switches between processor
// modes. QEMU starts it as a multiboot (version 1) kernel: 32-bit protected
// mode, paging off, flat segments, eax = the multiboot magic, ebx = the
// multiboot information.
//
// Selectors of the loader's own table are deliberately not the image's, so
// the image cannot lean on what a loader happened to leave loaded.

#define LOADER_CS32 0x20
#define LOADER_DS   0x28
#define LOADER_CS64 0x30

#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003     // modules page aligned; memory information

    .section .multiboot, "a"
    .balign 4
    .long   MB_MAGIC
    .long   MB_FLAGS
    .long   -(MB_MAGIC + MB_FLAGS)

    .code32
    .section .text.start, "ax"
    .globl  _start
_start:
    cli
    cld
    mov     %eax, %ebp
    mov     %ebx, %esi
    // Clear the zero-initialised data first: the stack is part of it.
    mov     $__bss_start, %edi
    mov     $__bss_end, %ecx
    sub     %edi, %ecx
    xor     %eax, %eax
    rep stosb
    mov     $loader_stack_top, %esp
    lgdt    loader_gdt_pointer
    ljmp    $LOADER_CS32, $1f
1:  mov     $LOADER_DS, %eax
    mov     %eax, %ds
    mov     %eax, %es
    mov     %eax, %fs
    mov     %eax, %gs
    mov     %eax, %ss
    push    %esi
    push    %ebp
    call    loader_main
2:  cli
    hlt
    jmp     2b

// void loader_enter_long_mode(uint32_t top_table, uint32_t la57)
// Paging on with the given top-level table, long mode active; execution
// goes on in compatibility mode, so the 32-bit code runs unchanged on its
// identity map and reaches memory above 4 GiB through the helpers below.
    .globl  loader_enter_long_mode
loader_enter_long_mode:
    push    %ebx
    mov     8(%esp), %edx
    mov     12(%esp), %ebx
    mov     %edx, %cr3
    mov     %cr4, %eax
    or      $0x20, %eax                 // PAE
    test    %ebx, %ebx
    jz      1f
    or      $0x1000, %eax               // LA57: 5-level paging
1:  mov     %eax, %cr4
    mov     $0xc0000080, %ecx           // EFER
    rdmsr
    or      $0x100, %eax                // long mode enable
    wrmsr
    mov     %cr0, %eax
    or      $0x80000000, %eax           // paging on: long mode active
    mov     %eax, %cr0
    jmp     2f
2:  pop     %ebx
    ret

// The start of a 64-bit helper called from 32-bit code: the callee-saved
// registers pushed, rax = the argument block, then on in 64-bit mode; the
// helper ends by jumping to back_to_compat.
.macro ENTER_64BIT_HELPER
    push    %ebp
    push    %esi
    push    %edi
    push    %ebx
    mov     20(%esp), %eax
    ljmp    $LOADER_CS64, $1f
    .code64
1:  movl    %eax, %eax
    movl    %esp, %esp
.endm

// void loader_copy_phys64(const uint64_t args[3]): copy args[2] bytes from
// physical args[1] to physical args[0], in 64-bit mode.
    .globl  loader_copy_phys64
loader_copy_phys64:
    ENTER_64BIT_HELPER
    mov     0(%rax), %rdi
    mov     8(%rax), %rsi
    mov     16(%rax), %rcx
    rep movsb
    jmp     back_to_compat
    .code32

// void loader_fill_phys64(const uint64_t args[3]): fill args[2] bytes at
// physical args[0] with the byte args[1], in 64-bit mode.
    .globl  loader_fill_phys64
loader_fill_phys64:
    ENTER_64BIT_HELPER
    mov     0(%rax), %rdi
    mov     16(%rax), %rcx
    mov     8(%rax), %rax
    rep stosb
back_to_compat:
    pushq   $LOADER_CS32
    lea     1f(%rip), %rax
    pushq   %rax
    lretq
    .code32
1:  pop     %ebx
    pop     %edi
    pop     %esi
    pop     %ebp
    ret

// void loader_enter_entry32(uint32_t entry, uint32_t page): the 32-bit
// entry, in protected mode with paging off, esi = the page.
    .globl  loader_enter_entry32
loader_enter_entry32:
    mov     4(%esp), %eax
    mov     8(%esp), %esi
    xor     %ebx, %ebx
    xor     %ecx, %ecx
    xor     %edx, %edx
    xor     %edi, %edi
    xor     %ebp, %ebp
    jmp     *%eax

// void loader_enter_entry64(const uint64_t args[2]): the 64-bit entry at
// args[0], rsi = the page at args[1], on the loader's identity map.
    .globl  loader_enter_entry64
loader_enter_entry64:
    mov     4(%esp), %eax
    ljmp    $LOADER_CS64, $1f
    .code64
1:  movl    %eax, %eax
    movl    %esp, %esp
    mov     0(%rax), %rcx
    mov     8(%rax), %rsi
    xor     %eax, %eax
    xor     %ebx, %ebx
    xor     %edx, %edx
    xor     %edi, %edi
    xor     %ebp, %ebp
    xor     %r8d, %r8d
    xor     %r9d, %r9d
    xor     %r10d, %r10d
    xor     %r11d, %r11d
    xor     %r12d, %r12d
    xor     %r13d, %r13d
    xor     %r14d, %r14d
    xor     %r15d, %r15d
    jmp     *%rcx
    .code32

    .section .data
    .balign 16
loader_gdt:
    .quad   0                           // 0x00 null
    .quad   0                           // 0x08 unused
    .quad   0                           // 0x10 unused
    .quad   0                           // 0x18 unused
    .quad   0x00cf9a000000ffff          // 0x20 32-bit code, flat 4 GiB
    .quad   0x00cf92000000ffff          // 0x28 data, flat 4 GiB
    .quad   0x00af9a000000ffff          // 0x30 64-bit code
loader_gdt_end:
    .balign 4
    .word   0
loader_gdt_pointer:
    .word   loader_gdt_end - loader_gdt - 1
    .long   loader_gdt

    .section .bss
    .balign 16
    .skip   32768
loader_stack_top:

    .section .note.GNU-stack, "", @progbits
