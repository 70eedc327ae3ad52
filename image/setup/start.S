/*
 * The 16-bit setup program's own assembly: the jump over the boot header,
 * the start-up that makes one segment of CS, DS, ES and SS, the BIOS call
 * gate, the pre-switch callback, and the jump into 32-bit protected mode
 * with its landing code.
 *
 * The program runs in real mode in the segment whose offset 0 holds the
 * boot sector; it is linked at its file offsets, so a symbol's value is its
 * offset in that segment. C++ code compiled with -m16 calls and is called
 * with 32-bit return addresses (calll/retl) and arguments in 32-bit stack
 * slots.
 */
#include "image_version.h"
#include "image/setup/layout.h"

	.code16

	.section .setup.jump, "ax"
	.globl	setup_start
setup_start:
	.byte	0xeb, SETUP_ENTRY - 0x202	/* jmp setup16_begin */

	.section .setup.entry, "ax"
	.globl	setup16_begin
setup16_begin:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/*
	 * A loader whose stack lies in our segment keeps it. Otherwise the
	 * stack goes above the heap the loader granted, or above our data:
	 * also when the granted heap would end inside our data, where the
	 * stack would grow down over our own code and data.
	 */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$setup_data_end, %dx
	testb	$HDR_STATE_SETUP_HEAP, HDR_IMAGE_STATE_BITS
	jz	1f
	cmpw	%dx, HDR_SETUP_SCRATCH_LIMIT
	jb	1f
	movw	HDR_SETUP_SCRATCH_LIMIT, %dx
1:	addw	$SETUP_STACK_RESERVE, %dx
	jnc	2f
	xorw	%dx, %dx		/* past the segment's end */
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS may address the same code through another segment value */
	pushw	%ds
	pushw	$4f
	lretw
4:
	/*
	 * A loader that did not load our last sectors left no signature, and
	 * nothing past the sectors every loader loads may be there: this stop
	 * runs on what lies here alone (the link checks it). The message goes
	 * to the BIOS screen, the same bytes setup_puts would send (a newline
	 * preceded by a carriage return); no serial port is set up yet.
	 */
	cmpl	$SETUP_SIGNATURE, setup_signature
	je	5f
	movw	$no_signature_text, %si
	movb	$0x0e, %ah		/* teletype, page 0, colour 7 */
	movw	$0x0007, %bx
	movw	$1, %cx
6:	lodsb
	testb	%al, %al
	jz	7f
	pushal
	int	$0x10
	popal
	jmp	6b
7:	hlt
	jmp	7b
5:
	movw	$setup_zero_data_start, %di
	movw	$setup_data_end, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl

	calll	setup_main
	jmp	setup_halt_forever

	/* BEL, then the message; "\a" is no escape the assembler knows */
no_signature_text:
	.asciz	"\007No setup signature found...\r\n"

/*
 * bios_service_invoke(u8 vector, const bios_reg_block* in,
 * bios_reg_block* out): the software interrupt with every register from
 * the input block; with an output block, every register after it. The
 * caller's registers survive; DS and ES hold our segment afterwards.
 */
#define SAVED	40		/* flags, fs, gs, eight general registers */
#define BLOCK	44		/* sizeof(bios_reg_block) */
	.section .text.bios_service_invoke, "ax"
	.globl	bios_service_invoke
bios_service_invoke:
	movb	4(%esp), %al
	cmpb	%al, 3f + 1
	je	1f
	movb	%al, 3f + 1
	jmp	1f			/* fetch the changed instruction */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal
	subw	$BLOCK, %sp

	movw	%sp, %di
	movl	BLOCK + SAVED + 8(%esp), %esi
	movw	$BLOCK / 4, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl
3:	int	$0
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	movl	BLOCK + SAVED + 12(%esp), %edi
	testl	%edi, %edi
	jz	4f
	movw	%sp, %si
	movw	$BLOCK / 4, %cx
	rep movsl
4:
	addw	$BLOCK, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

/*
 * call_pre_switch_callback(u32 far pointer): the loader's routine, called
 * as a 16-bit far procedure. It may change EAX, EBX, ECX and EDX; our
 * other registers and segments are kept across it, and the direction flag
 * is clear after it, as our code takes it to be. The interrupt flag stays
 * as the routine leaves it: turning interrupts off is what it is for.
 */
	.section .text.call_pre_switch_callback, "ax"
	.globl	call_pre_switch_callback
call_pre_switch_callback:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	%ebp
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	movl	28(%esp), %eax
	movl	%eax, pre_switch_far_pointer
	lcallw	*pre_switch_far_pointer
	cld
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popl	%ebp
	popl	%edi
	popl	%esi
	popl	%ebx
	retl
	.section .data.call_pre_switch_callback, "aw"
	.balign	4
pre_switch_far_pointer:
	.long	0

/*
 * far_jump_to_32bit(u32 entry, u32 page): protection on, then a far jump
 * to pm32_landing at its linear address, which enters the 32-bit code at
 * `entry` with ESI holding the page's linear address. The descriptor
 * tables are loaded by the caller.
 */
	.section .text.far_jump_to_32bit, "ax"
	.globl	far_jump_to_32bit
far_jump_to_32bit:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f		/* the jump's offset becomes linear */
	jmp	1f
1:	movw	$SETUP_SEL_DATA, %cx
	movw	$SETUP_SEL_TSS, %di
	movl	%cr0, %edx
	orb	$1, %dl			/* PE */
	movl	%edx, %cr0
	.byte	0x66, 0xea		/* ljmpl $SETUP_SEL_CODE, $pm32_landing */
2:	.long	pm32_landing
	.word	SETUP_SEL_CODE

	.code32
pm32_landing:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp		/* the real-mode stack, now linear */
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.code16

	.section .setup.version, "a"
	.globl	setup_version_text
setup_version_text:
	.asciz	VARNU_VERSION_TEXT

	.section .setup.signature, "a"
	.globl	setup_signature
setup_signature:
	.long	SETUP_SIGNATURE

	.section .note.GNU-stack, "", @progbits
