/*
 * cpu_support_check: 0 in eax when the processor can run the kernel, 1 when
 * it cannot. The caller's flags are saved, every flag is clear while the
 * verdict is formed, and the saved flags come back before the return. Only
 * registers and the stack are used.
 */
	.text
	.code32
	.globl	cpu_support_check
	.type	cpu_support_check, @function
cpu_support_check:
	pushfl
	pushl	$0
	popfl
	call	cpu_support_verdict
	popfl
	ret
	.size	cpu_support_check, . - cpu_support_check
	.code64
	.section .note.GNU-stack, "", @progbits
