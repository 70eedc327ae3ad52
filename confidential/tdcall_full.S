/*
 * uint64_t varnu_tdcall_full(uint64_t leaf, tdcall_regs* r): TDCALL with
 * all thirteen registers of the record (rcx, rdx, r8-r15, rbx, rdi, rsi at
 * offsets 0 to 96). Everything the call returns goes back into the record;
 * the callee-saved registers come back as the caller had them, and no value
 * the host returned stays in rcx, rdx, r8-r11 or rdi.
 */
	.text
	.globl	varnu_tdcall_full
	.type	varnu_tdcall_full, @function
varnu_tdcall_full:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi			/* the record, wanted again after the call */

	movq	%rdi, %rax
	movq	0(%rsi), %rcx
	movq	8(%rsi), %rdx
	movq	16(%rsi), %r8
	movq	24(%rsi), %r9
	movq	32(%rsi), %r10
	movq	40(%rsi), %r11
	movq	48(%rsi), %r12
	movq	56(%rsi), %r13
	movq	64(%rsi), %r14
	movq	72(%rsi), %r15
	movq	80(%rsi), %rbx
	movq	88(%rsi), %rdi
	movq	96(%rsi), %rsi

	.byte	0x66, 0x0f, 0x01, 0xcc	/* tdcall */

	xchgq	%rsi, (%rsp)		/* rsi: the record; the stack: returned rsi */
	movq	%rcx, 0(%rsi)
	movq	%rdx, 8(%rsi)
	movq	%r8, 16(%rsi)
	movq	%r9, 24(%rsi)
	movq	%r10, 32(%rsi)
	movq	%r11, 40(%rsi)
	movq	%r12, 48(%rsi)
	movq	%r13, 56(%rsi)
	movq	%r14, 64(%rsi)
	movq	%r15, 72(%rsi)
	movq	%rbx, 80(%rsi)
	movq	%rdi, 88(%rsi)
	popq	96(%rsi)

	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%edi, %edi

	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size	varnu_tdcall_full, . - varnu_tdcall_full

	.section .note.GNU-stack, "", @progbits
