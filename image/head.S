/*
 * The first instructions of the protected-mode image on the boot-protocol
 * path. A loader enters protected_mode_entry at _head in 32-bit protected
 * mode, or long_mode_entry 0x200 bytes further in 64-bit mode; both meet in
 * long_mode_entry, which moves the image to the end of the work area and
 * jumps into the copy, where continue_after_move clears the zero-initialised
 * data, installs exception handling and the identity map, runs the
 * extraction and jumps to the kernel.
 *
 * Nothing here depends on the load address: the 32-bit entry learns its run
 * address with a call, the 64-bit code addresses relative to rip. Layout
 * marks are labels of the linker script; sizes are differences of labels,
 * computed at run time.
 *
 * Before the move the image may write only where the loader let it: the
 * loaded file (its code and initialised data) and the work area, from the
 * aligned output address on for work_area_size bytes. The image's
 * zero-initialised data and table area at the load address are neither: at
 * an unaligned load they lie between the file's end and the work area. So
 * both entries run on the copy's boot stack and build their tables in the
 * copy's table area, at the work area's end, and what their callees write
 * before the move is initialised data.
 */

#define PAGE_BASE_ALIGNMENT	0x230	/* boot header: base_alignment */
#define PAGE_WORK_AREA_SIZE	0x260	/* boot header: work_area_size */
#define ENTRY_STACK_SLOT	0x1e8	/* the 32-bit entry's first stack in the page */
#define MIN_OUTPUT		0x1000000	/* favoured_base: the kernel's link address */
#define MSR_EFER		0xc0000080
#define EFER_LME		(1 << 8)
#define CR4_PAE			(1 << 5)
#define CR4_KEEP		0x1060	/* PAE, MCE, LA57 */
#define CR0_LONG_MODE_ON	0x80050033	/* PE MP ET NE WP AM PG */
#define SEL_CODE32		0x08
#define SEL_CODE64		0x10
#define SEL_DATA		0x18
#define SEL_TSS			0x20
#define PTE_TABLE		0x7	/* present, writable, user */
#define PDE_2M			0x183	/* present, writable, 2 MiB page, global */

	.section .head.text, "ax"
	.code32
	.globl	_head
	.globl	protected_mode_entry
_head:
protected_mode_entry:
	cld
	cli
	leal	ENTRY_STACK_SLOT(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - _head), %ebp		/* ebp: run address of _head */

	/* output: the run address aligned up, at least 16 MiB */
	movl	PAGE_BASE_ALIGNMENT(%esi), %eax
	decl	%eax
	leal	(%ebp, %eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$MIN_OUTPUT, %ebx
	jae	3f
	movl	$MIN_OUTPUT, %ebx
3:
	/* move target: output + work_area_size - image_mem_size */
	leal	(image_mem_end - _head)(%ebp), %eax
	subl	%ebp, %eax
	movl	PAGE_WORK_AREA_SIZE(%esi), %edi
	subl	%eax, %edi
	addl	%ebx, %edi			/* edi: move target */

	/* image_gdt through its null slot, which holds limit 0x2f */
	leal	(image_gdt_table - _head)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	/*
	 * The copy's boot stack, as in long_mode_entry: the image's own
	 * zero-initialised data lies beyond the loaded file, where the loader
	 * may keep its page, command line or records; the copy's lies in the
	 * work area, beyond the bytes the copy will receive.
	 */
	leal	(entry_stack_top - _head)(%edi), %esp
	pushl	$SEL_CODE32
	leal	(2f - _head)(%ebp), %eax
	pushl	%eax
	lret
2:
	/* edi, the move target, survives the calls */
	call	vc_gate_init32
	call	cpu_support_check
	testl	%eax, %eax
	jnz	entry_halt

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* the encryption bit, as a mask in the upper half of an entry */
	call	sev_cbit_position
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	4f
	/* a bit below 32 cannot stand in the upper half: no safe tables */
	subl	$32, %eax
	jb	entry_halt
	movl	%eax, %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, (sev_msr_snapshot - _head)(%ebp)
4:
	/*
	 * entry_page_tables: six pages at the start of the copy's table area
	 * mapping 0 to 4 GiB onto itself with 2 MiB pages.
	 */
	pushl	%edi
	leal	(table_area - _head)(%edi), %ebx	/* ebx: page 0 */
	pushl	%edx
	movl	%ebx, %edi
	xorl	%eax, %eax
	movl	$(6 * 4096 / 4), %ecx
	rep stosl
	popl	%edx

	leal	(4096 + PTE_TABLE)(%ebx), %eax		/* top level: entry 0 */
	movl	%eax, 0(%ebx)
	movl	%edx, 4(%ebx)

	leal	(2 * 4096 + PTE_TABLE)(%ebx), %eax	/* third level: four entries */
	xorl	%ecx, %ecx
5:	movl	%eax, 4096(%ebx, %ecx, 8)
	movl	%edx, 4096 + 4(%ebx, %ecx, 8)
	addl	$4096, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	5b

	movl	$PDE_2M, %eax				/* four directories */
	xorl	%ecx, %ecx
6:	movl	%eax, 2 * 4096(%ebx, %ecx, 8)
	movl	%edx, 2 * 4096 + 4(%ebx, %ecx, 8)
	addl	$0x200000, %eax
	incl	%ecx
	cmpl	$2048, %ecx
	jb	6b
	popl	%edi

	movl	%ebx, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	orl	$EFER_LME, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$SEL_TSS, %eax
	ltr	%ax

	call	enc_bit_selftest32

	pushl	$SEL_CODE64
	leal	(long_mode_entry - _head)(%ebp), %eax
	pushl	%eax
	movl	$CR0_LONG_MODE_ON, %eax
	movl	%eax, %cr0
	lret

	.globl	entry_halt
entry_halt:
	hlt
	jmp	entry_halt

	.code64
	.org	0x200
	.globl	long_mode_entry
long_mode_entry:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/*
	 * Held across the calls in callee-saved registers:
	 * r12 the page, rbp the run address of _head, rbx the output, r13 the
	 * move target.
	 */
	movq	%rsi, %r12
	leaq	_head(%rip), %rbp
	movl	PAGE_BASE_ALIGNMENT(%r12), %eax
	decq	%rax
	leaq	(%rbp, %rax), %rbx
	notq	%rax
	andq	%rax, %rbx
	movl	$MIN_OUTPUT, %eax
	cmpq	%rax, %rbx
	cmovbq	%rax, %rbx

	leaq	image_mem_end(%rip), %rcx
	subq	%rbp, %rcx
	movl	PAGE_WORK_AREA_SIZE(%r12), %eax
	subl	%ecx, %eax			/* in 32 bits */
	leaq	(%rbx, %rax), %r13

	leaq	entry_stack_top(%rip), %rax
	subq	%rbp, %rax
	leaq	(%r13, %rax), %rsp		/* the copy's boot stack */

	leaq	image_gdt(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	leaq	7f(%rip), %rax
	pushq	$SEL_CODE64
	pushq	%rax
	lretq
7:
	call	idt_setup_before_move
	movq	%r12, %rdi
	call	sev_startup

	movq	%cr4, %rax
	andq	$CR4_KEEP, %rax
	movq	%rax, %cr4

	leaq	image_mem_end(%rip), %rsi
	subq	%rbp, %rsi
	leaq	-4096(%r13, %rsi), %rsi		/* last page of the copy's table area */
	movq	%r12, %rdi
	call	switch_paging_depth

	pushq	$0
	popfq

	/* copy downwards: the copy may overlap the image above it */
	leaq	zero_data_start(%rip), %rcx
	subq	%rbp, %rcx
	shrq	$3, %rcx
	leaq	-8(%rbp, %rcx, 8), %rsi
	leaq	-8(%r13, %rcx, 8), %rdi
	std
	rep movsq
	cld

	leaq	image_gdt(%rip), %rax
	subq	%rbp, %rax
	addq	%r13, %rax
	leaq	16(%rax), %rcx
	movq	%rcx, 2(%rax)
	lgdt	(%rax)

	leaq	continue_after_move(%rip), %rax
	subq	%rbp, %rax
	addq	%r13, %rax
	jmp	*%rax

/* Runs in the copy, on the copy's stack; rbx the output, r12 the page. */
	.section .text.continue_after_move, "ax"
	.globl	continue_after_move
continue_after_move:
	leaq	zero_data_start(%rip), %rdi
	leaq	zero_data_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	idt_setup_after_move
	movq	%r12, %rdi
	call	build_boot_ident_maps
	movq	%r12, %rdi
	movq	%rbx, %rsi
	call	extraction_main
	movq	%r12, %rsi
	jmp	*%rax

/*
 * image_gdt: the 64-bit entry's pseudo-descriptor (limit, then the table's
 * distance from it until the entry adds its own run address), then the
 * table. First in the initialised data.
 */
	.section .data.image_gdt, "aw"
	.balign	16
	.globl	image_gdt
	.globl	image_gdt_table
image_gdt:
	.word	0x2f
	.quad	image_gdt_table - image_gdt
	.balign	16
image_gdt_table:
	.quad	0x000000000000002f	/* null; the 32-bit entry's pseudo-descriptor */
	.quad	0x00cf9a000000ffff	/* 0x08 32-bit code */
	.quad	0x00af9a000000ffff	/* 0x10 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18 data */
	.quad	0x0080890000000000	/* 0x20 64-bit TSS, base 0, limit 0 */
	.quad	0
	.globl	image_gdt_end
image_gdt_end:

	.section .note.GNU-stack, "", @progbits
