/*
 * cpu_support_check: whether the processor can run the kernel at all,
 * decided before long mode is entered. Answers 0 in eax when it can, 1 when
 * it cannot. On Intel processors that have it, the firmware's
 * execute-disable switch (IA32_MISC_ENABLE bit 34) is lifted on the way;
 * that register is the only state it changes besides eax, ecx and edx.
 *
 * The caller's flags are saved, every flag is clear while the answer is
 * formed, and the saved flags come back before the return. Only registers
 * and the stack are used.
 *
 * It runs in 32-bit protected mode with paging off, but its bytes decode to
 * the same operations in 64-bit mode, so 64-bit code may call it as well.
 * Hence it is written here rather than compiled: no instruction writes the
 * stack pointer but push, pop, call and ret (a 32-bit write would cut rsp
 * to 32 bits), no memory operand, no one-byte inc or dec (REX prefixes in
 * 64-bit mode), nothing called. tests/build checks the two decodings.
 */
#include "image/cpu_verify.h"

#define MSR_MISC_ENABLE		0x1a0
#define MISC_XD_DISABLE_HI	(1 << (34 - 32))	/* bit 34, in edx */
#define EXT_LONG_MODE		(1 << 29)		/* CPUID 0x80000001 edx */

	.text
	.code32
	.globl	cpu_support_check
	.type	cpu_support_check, @function
cpu_support_check:
	pushf
	push	$0
	popf
	push	%ebx

	xorl	%eax, %eax
	xorl	%ecx, %ecx
	cpuid
	testl	%eax, %eax			/* no leaf 1: nothing to go on */
	jz	.Lrefuse

	/* "GenuineIntel": firmware may have switched execute-disable off */
	cmpl	$0x756e6547, %ebx
	jne	.Lfeatures
	cmpl	$0x49656e69, %edx
	jne	.Lfeatures
	cmpl	$0x6c65746e, %ecx
	jne	.Lfeatures
	movl	$1, %eax
	xorl	%ecx, %ecx
	cpuid
	/* family = extended family (bits 20-27) << 12 | family (bits 8-11) */
	movl	%eax, %edx
	shrl	$20, %edx
	andl	$0xff, %edx
	shll	$12, %edx
	movl	%eax, %ecx
	shrl	$8, %ecx
	andl	$0xf, %ecx
	orl	%ecx, %edx
	cmpl	$6, %edx
	ja	.Llift
	jb	.Lfeatures
	/* family 6: model = extended model (bits 16-19) << 12 | model (bits 4-7) */
	movl	%eax, %edx
	shrl	$16, %edx
	andl	$0xf, %edx
	shll	$12, %edx
	shrl	$4, %eax
	andl	$0xf, %eax
	orl	%eax, %edx
	cmpl	$0xd, %edx
	jb	.Lfeatures
.Llift:
	movl	$MSR_MISC_ENABLE, %ecx
	rdmsr
	testl	$MISC_XD_DISABLE_HI, %edx
	jz	.Lfeatures
	andl	$~MISC_XD_DISABLE_HI, %edx
	wrmsr

.Lfeatures:
	movl	$1, %eax
	xorl	%ecx, %ecx
	cpuid
	andl	$CPU_REQUIRED_LEAF1_EDX, %edx
	cmpl	$CPU_REQUIRED_LEAF1_EDX, %edx
	jne	.Lrefuse
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lrefuse
	movl	$0x80000001, %eax
	cpuid
	testl	$EXT_LONG_MODE, %edx
	jz	.Lrefuse
	xorl	%eax, %eax
	jmp	.Ldone
.Lrefuse:
	movl	$1, %eax
.Ldone:
	pop	%ebx
	popf
	ret
	.size	cpu_support_check, . - cpu_support_check
	.code64
	.section .note.GNU-stack, "", @progbits
