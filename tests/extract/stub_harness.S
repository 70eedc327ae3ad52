/*
 * Enters an early exception stub the way the processor does, from ordinary
 * user-mode test code: the stack aligned to 16 bytes, the interrupt frame
 * (ss, rsp, rflags, cs, rip) pushed, optionally an error code, every general
 * register loaded with a test value. The stub's IRETQ (permitted between
 * equal privilege levels) comes back to the label below, where the registers
 * are stored for the test to compare.
 *
 * void enter_stub(const uint64_t in[21], uint64_t out[21], void (*stub)(void),
 *                 uint64_t error_code, uint64_t push_error_code);
 *
 * in and out are indexed like trap_frame. in: the fifteen registers. out:
 * the fifteen registers after the return; in the error-code slot the stack
 * pointer before the entry and in the rsp slot the one after the return;
 * in the rip slot the flags before the entry and in the rflags slot the
 * flags after it. The entry is made with the direction flag set, as the
 * image's backward copy may have it.
 */
#include "extract/trap_frame.h"

	.text
	.globl enter_stub
	.type enter_stub, @function
enter_stub:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rsi			/* out, found again after the return */

	movq %rsp, %r11
	movq %r11, TF_ERROR_CODE(%rsi)
	andq $-16, %rsp
	movq %ss, %rax
	pushq %rax
	pushq %r11
	std
	pushfq
	movq (%rsp), %rax
	movq %rax, TF_RIP(%rsi)
	movq %cs, %rax
	pushq %rax
	leaq 1f(%rip), %rax
	pushq %rax
	testq %r8, %r8
	jz 2f
	pushq %rcx
2:	pushq %rdx			/* the stub, entered by the ret below */

	movq TF_R15(%rdi), %r15
	movq TF_R14(%rdi), %r14
	movq TF_R13(%rdi), %r13
	movq TF_R12(%rdi), %r12
	movq TF_RBP(%rdi), %rbp
	movq TF_RBX(%rdi), %rbx
	movq TF_R11(%rdi), %r11
	movq TF_R10(%rdi), %r10
	movq TF_R9(%rdi), %r9
	movq TF_R8(%rdi), %r8
	movq TF_RAX(%rdi), %rax
	movq TF_RCX(%rdi), %rcx
	movq TF_RDX(%rdi), %rdx
	movq TF_RSI(%rdi), %rsi
	movq TF_RDI(%rdi), %rdi
	ret

1:	pushfq
	cld
	pushq %rdi
	movq 16(%rsp), %rdi		/* out */
	movq %r15, TF_R15(%rdi)
	movq %r14, TF_R14(%rdi)
	movq %r13, TF_R13(%rdi)
	movq %r12, TF_R12(%rdi)
	movq %rbp, TF_RBP(%rdi)
	movq %rbx, TF_RBX(%rdi)
	movq %r11, TF_R11(%rdi)
	movq %r10, TF_R10(%rdi)
	movq %r9, TF_R9(%rdi)
	movq %r8, TF_R8(%rdi)
	movq %rax, TF_RAX(%rdi)
	movq %rcx, TF_RCX(%rdi)
	movq %rdx, TF_RDX(%rdi)
	movq %rsi, TF_RSI(%rdi)
	popq %rax
	movq %rax, TF_RDI(%rdi)
	popq %rax
	movq %rax, TF_RFLAGS(%rdi)
	movq %rsp, TF_RSP(%rdi)

	popq %rsi
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size enter_stub, . - enter_stub

	.section .note.GNU-stack, "", @progbits
