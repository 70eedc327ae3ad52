/*
 * The paging-depth switch code. CR4.LA57 (4-level or 5-level paging) can
 * change only while paging is off, and paging can be turned off only outside
 * 64-bit mode. So this block, called from 64-bit code, drops to compatibility
 * mode through selector 0x08, turns paging off, loads the new top-level
 * table, toggles LA57, turns paging on again (long mode comes back with the
 * new depth) and returns to 64-bit mode through selector 0x10 (Intel SDM
 * vol. 3, "Control Registers" and "Initializing IA-32e Mode").
 *
 * It never runs where it lies: callers copy it below 4 GiB into identity-
 * mapped memory and add the copy's address to the far jump's target, whose
 * offset in the block is the 16-bit patch word after the code. Everything
 * else is position independent.
 *
 * In: rdi = the new top-level table, below 4 GiB. Changes rax, rcx, rdx, the
 * flags, CR0.PG (off, then on), CR3, CR4.LA57 and possibly EFER.LME, and
 * reloads CS; keeps rbx, rbp, r12-r15 and rsp. The stack is used in 64-bit
 * mode only; interrupts are left as they are.
 *
 * The layout is fixed (the UEFI side copies the bytes before the patch word)
 * and checked below as the file assembles.
 */
#include "extract/paging_switch.h"

#define CR0_PG_BIT 31
#define CR4_LA57_BIT 12
#define MSR_EFER 0xc0000080
#define EFER_LME_BIT 8

	.section .rodata, "a"
	.globl paging_switch_code
	.hidden paging_switch_code
	.type paging_switch_code, @object
	.p2align 4
paging_switch_code:
	.code64
	pushq %r15
	pushq %r14
	pushq %r13
	pushq %r12
	pushq %rbp
	pushq %rbx
	/*
	 * The upper halves of the registers do not survive compatibility mode;
	 * the stack pointer's goes through ebx.
	 */
	movq %rsp, %rbx
	shrq $32, %rbx
	pushq $PAGING_SWITCH_CS32
	leaq .Lpart32(%rip), %rax
	pushq %rax
	lretq

.Lreturn:
	/*
	 * 64-bit mode again. esp is intact; the upper half of rsp is either
	 * kept or cleared by the mode changes, and OR-ing the saved half back
	 * gives the old stack pointer in both cases.
	 */
	shlq $32, %rbx
	orq %rbx, %rsp
	popq %rbx
	popq %rbp
	popq %r12
	popq %r13
	popq %r14
	popq %r15
	ret

	.code32
.Lpart32:
	/* Compatibility mode: paging off, long mode becomes inactive. */
	movl %cr0, %eax
	btrl $CR0_PG_BIT, %eax
	movl %eax, %cr0

	movl %edi, %cr3

	/* Long mode enable; written only when it was clear. */
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME_BIT, %eax
	/*
	 * jc over the wrmsr, spelt out so that the block has no relaxable jump
	 * and its offsets are known while it assembles.
	 */
	.byte 0x72, .Lefer_done - .Lefer_write
.Lefer_write:
	wrmsr
.Lefer_done:

	movl %cr4, %eax
	btcl $CR4_LA57_BIT, %eax
	movl %eax, %cr4

	/* Paging on: long mode is active again, with the other depth. */
	movl %cr0, %eax
	btsl $CR0_PG_BIT, %eax
	movl %eax, %cr0

.Lfar_jump:
	ljmp $PAGING_SWITCH_CS64, $(.Lreturn - paging_switch_code)
.Lpatch:
	.word .Lfar_jump + 1 - paging_switch_code
.Lpadding:
	.fill PAGING_SWITCH_SIZE - PAGING_SWITCH_PATCH - 2, 1, 0
.Lend:
	.size paging_switch_code, . - paging_switch_code
	.code64

	.if (.Lefer_done - .Lefer_write) - 2
	.error "the jump over wrmsr does not skip exactly the wrmsr"
	.endif
	.if (.Lreturn - paging_switch_code) - PAGING_SWITCH_RETURN
	.error "the return sequence is not at PAGING_SWITCH_RETURN"
	.endif
	.if (.Lpart32 - paging_switch_code) - PAGING_SWITCH_PART32
	.error "the 32-bit part is not at PAGING_SWITCH_PART32"
	.endif
	.if (.Lfar_jump - paging_switch_code) - PAGING_SWITCH_FAR_JUMP
	.error "the far jump is not at PAGING_SWITCH_FAR_JUMP"
	.endif
	.if (.Lfar_jump + 1 - paging_switch_code) - PAGING_SWITCH_TARGET
	.error "the far jump's target is not at PAGING_SWITCH_TARGET"
	.endif
	.if (.Lpatch - .Lfar_jump) - 7
	.error "the far jump is not a 7-byte jump to a 16:32 pointer"
	.endif
	.if (.Lpatch - paging_switch_code) - PAGING_SWITCH_PATCH
	.error "the patch word is not at PAGING_SWITCH_PATCH"
	.endif
	.if (.Lend - paging_switch_code) - PAGING_SWITCH_SIZE
	.error "the block is not PAGING_SWITCH_SIZE bytes"
	.endif

	.section .note.GNU-stack, "", @progbits
