/*
 * The 32-bit entry's #VC handling and the self-test of its page tables.
 * Position independent: data is reached relative to the code's own run
 * address, found with a call.
 */
#define MSR_GHCB		0xc0010130
#define GHCB_MSR_TERM_REQ	0x100
#define VECTOR_VC		29
#define CR0_PE_PG		0x80000001

	.text
	.code32

/* vc_gate_init32: gate 29 of idt32_table leads to vc_cpuid_only32. */
	.globl	vc_gate_init32
	.type	vc_gate_init32, @function
vc_gate_init32:
	pushl	%ebx
	call	1f
1:	popl	%ebx
	leal	(idt32_table - 1b)(%ebx), %eax
	pushl	%eax
	pushl	$VECTOR_VC
	leal	(vc_cpuid_only32 - 1b)(%ebx), %eax
	pushl	%eax
	call	gate32_write
	addl	$12, %esp
	leal	(idt32_descriptor - 1b)(%ebx), %eax
	leal	(idt32_table - 1b)(%ebx), %ecx
	movl	%ecx, 2(%eax)
	lidt	(%eax)
	popl	%ebx
	ret
	.size	vc_gate_init32, . - vc_gate_init32

/*
 * vc_cpuid_only32: entered through gate 29 with the exit code as error code.
 * Answers CPUID over the GHCB MSR protocol and steps over the two-byte
 * instruction; anything else ends the guest.
 */
	.globl	vc_cpuid_only32
	.type	vc_cpuid_only32, @function
vc_cpuid_only32:
	pushl	%edx
	pushl	%ecx
	pushl	%ebx
	pushl	%eax			/* esp: eax, ebx, ecx, edx, exit code, eip */
	cld				/* the C code expects it; iret gives the caller's back */
	movl	%esp, %eax
	pushl	%eax
	pushl	20(%esp)		/* the exit code */
	call	vc_cpuid32_answer
	addl	$8, %esp
	testl	%eax, %eax
	jnz	2f
	popl	%eax
	popl	%ebx
	popl	%ecx
	popl	%edx
	addl	$4, %esp		/* the exit code */
	addl	$2, (%esp)		/* past CPUID */
	iretl
2:	movl	$MSR_GHCB, %ecx
	movl	$GHCB_MSR_TERM_REQ, %eax
	xorl	%edx, %edx
	wrmsr
	rep; vmmcall
	hlt
	jmp	2b
	.size	vc_cpuid_only32, . - vc_cpuid_only32

/*
 * enc_bit_selftest32: with the new tables in CR3 and long mode enabled but
 * paging off, writes a random word, turns paging on and reads it back
 * through the tables; a difference means a wrong encryption bit, and the
 * processor stops.
 */
	.globl	enc_bit_selftest32
	.type	enc_bit_selftest32, @function
enc_bit_selftest32:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	1f
1:	popl	%ebx
	cmpl	$0, (sev_msr_snapshot - 1b)(%ebx)
	je	4f
2:	rdrand	%esi
	jnc	2b
3:	rdrand	%edi
	jnc	3b
	leal	(cbit_probe_word - 1b)(%ebx), %edx
	movl	%esi, (%edx)
	movl	%edi, 4(%edx)
	movl	%cr0, %eax
	pushl	%eax
	movl	$CR0_PE_PG, %eax
	movl	%eax, %cr0
	cmpl	%esi, (%edx)
	jne	5f
	cmpl	%edi, 4(%edx)
	jne	5f
	popl	%eax
	movl	%eax, %cr0
4:	popl	%edi
	popl	%esi
	popl	%ebx
	ret
5:	hlt
	jmp	5b
	.size	enc_bit_selftest32, . - enc_bit_selftest32

	.code64

/* Only gate 29 is ever filled; the descriptor follows the table. */
	.data
	.balign	8
	.globl	idt32_table
idt32_table:
	.fill	32, 8, 0
idt32_descriptor:
	.word	0xff
	.long	0

	.section .note.GNU-stack, "", @progbits
