// Absolute references to the kernel's own symbols, of every kind the boot
// image relocates, in code and in data. After a relocated hand-over each of
// them must name its target at the virtual base the kernel was given:
//   64-bit fields (R_X86_64_64) hold the full address,
//   32-bit sign-extended fields (R_X86_64_32S) hold it as a sign-extended
//   immediate, 32-bit zero-extended fields (R_X86_64_32) hold its low half.
// A kernel linked into the top 2 GiB has no address that fits a zero-extended
// 32-bit field, so those probes add 2^32: the link keeps the low half.
// A checker finds each target's offset from kernel_start with RIP-relative
// addressing, which needs no relocation, and so knows what every probe must
// hold once it knows the virtual base. It does so through a second name of
// each target (NAME_at): the fields below stay the only references to the
// targets' own names, so a tool that edits a field's symbol (the packer's
// tests make one absolute or undefined) changes nothing else.

#define LOW_HALF(sym) (sym + 0x100000000)

    .section .text.reloc_probes, "ax"

    // uint64_t probe_code_abs64(void): movabs of a data address.
    .globl probe_code_abs64
    .globl probe_code_abs64_at
    .type probe_code_abs64, @function
probe_code_abs64:
probe_code_abs64_at:
    movabsq $probe_target_data, %rax
    ret
    .size probe_code_abs64, . - probe_code_abs64

    // uint64_t probe_code_abs32s(void): sign-extended immediate of a
    // read-only data address.
    .globl probe_code_abs32s
    .type probe_code_abs32s, @function
probe_code_abs32s:
    movq    $probe_target_rodata, %rax
    ret
    .size probe_code_abs32s, . - probe_code_abs32s

    // uint32_t probe_code_abs32(void): the low half of a zero-initialised
    // data address, as a zero-extended immediate.
    .globl probe_code_abs32
    .type probe_code_abs32, @function
probe_code_abs32:
    movl    $LOW_HALF(probe_target_bss), %eax
    ret
    .size probe_code_abs32, . - probe_code_abs32

    .section .rodata.reloc_probes, "a"
    .balign 8
    .globl probe_target_rodata
    .globl probe_target_rodata_at
probe_target_rodata:
probe_target_rodata_at:
    .quad   0x726f64617461          // "rodata"

    .section .data.reloc_probes, "aw"
    .balign 8
    .globl probe_target_data
    .globl probe_target_data_at
probe_target_data:
probe_target_data_at:
    .quad   0x64617461              // "data"

    // 64-bit fields: code, read-only data, data, zero-initialised data.
    .globl reloc_probe_abs64
reloc_probe_abs64:
    .quad   probe_code_abs64
    .quad   probe_target_rodata
    .quad   probe_target_data
    .quad   probe_target_bss

    // Sign-extended 32-bit fields, same targets.
    .globl reloc_probe_abs32s
reloc_probe_abs32s:
    .reloc  ., R_X86_64_32S, probe_code_abs64
    .long   0
    .reloc  ., R_X86_64_32S, probe_target_rodata
    .long   0
    .reloc  ., R_X86_64_32S, probe_target_data
    .long   0
    .reloc  ., R_X86_64_32S, probe_target_bss
    .long   0

    // Zero-extended 32-bit fields (low halves), same targets.
    .globl reloc_probe_abs32
reloc_probe_abs32:
    .long   LOW_HALF(probe_code_abs64)
    .long   LOW_HALF(probe_target_rodata)
    .long   LOW_HALF(probe_target_data)
    .long   LOW_HALF(probe_target_bss)

    .section .bss.reloc_probes, "aw", @nobits
    .balign 8
    .globl probe_target_bss
    .globl probe_target_bss_at
probe_target_bss:
probe_target_bss_at:
    .skip   8

    .section .note.GNU-stack, "", @progbits
