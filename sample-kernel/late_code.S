// Two small pieces of code that the sample kernel never runs, as kernels
// carry exit code and spare instructions after their init data. Only the
// init link (kernel-init.ld) takes them, after its init data.

    .section .exit.text, "ax"
    .globl sample_exit_code
sample_exit_code:
    ret

    .section .late.text, "ax"
    .globl sample_late_code
sample_late_code:
    ud2

    .section .note.GNU-stack, "", @progbits
