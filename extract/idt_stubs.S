/*
 * Entry stubs of the early interrupt table. The processor enters a stub
 * through its gate on the interrupted stack; the stub completes the
 * trap_frame (extract/trap_frame.h) below the processor's frame, calls the
 * handler with the frame and its error code, restores every register from
 * the frame (a handler may have changed them) and returns with IRETQ.
 *
 * The push and pop order is checked against the frame offsets while this
 * file is assembled, so the stubs and the C++ structure cannot drift apart.
 */
#include "extract/trap_frame.h"

/* The processor's frame follows the error code, word by word. */
.if (TF_RIP - TF_ERROR_CODE - 8) | (TF_CS - TF_RIP - 8) | (TF_RFLAGS - TF_CS - 8) | (TF_RSP - TF_RFLAGS - 8) | (TF_SS - TF_RSP - 8) | (TF_SIZE - TF_SS - 8)
.error "the processor's frame does not follow the error code in trap_frame"
.endif

/* Pushes one register into the slot just below the previous one. */
.macro save_reg reg, offset
	.set tf_cursor, tf_cursor - 8
	.if tf_cursor - (\offset)
	.error "push order of \reg does not match trap_frame"
	.endif
	pushq %\reg
.endm

/* Pops one register from the lowest slot still on the stack. */
.macro restore_reg reg, offset
	.if tf_cursor - (\offset)
	.error "pop order of \reg does not match trap_frame"
	.endif
	popq %\reg
	.set tf_cursor, tf_cursor + 8
.endm

.macro entry_stub name, handler, push_error_code
	.globl \name
	.type \name, @function
	.p2align 4
\name:
	.if \push_error_code
	pushq $0			/* the processor pushes no error code here */
	.endif
	.set tf_cursor, TF_ERROR_CODE
	save_reg rdi, TF_RDI
	save_reg rsi, TF_RSI
	save_reg rdx, TF_RDX
	save_reg rcx, TF_RCX
	save_reg rax, TF_RAX
	save_reg r8, TF_R8
	save_reg r9, TF_R9
	save_reg r10, TF_R10
	save_reg r11, TF_R11
	save_reg rbx, TF_RBX
	save_reg rbp, TF_RBP
	save_reg r12, TF_R12
	save_reg r13, TF_R13
	save_reg r14, TF_R14
	save_reg r15, TF_R15
	.if tf_cursor
	.error "trap_frame does not start at the last register pushed"
	.endif

	/*
	 * The handler is ordinary compiled code: it expects the direction flag
	 * clear and a 16-byte aligned stack at the call. IRETQ restores the
	 * interrupted flags; rbp (saved above, reloaded from the frame below)
	 * keeps the frame's address across the call.
	 */
	cld
	movq %rsp, %rdi
	movq TF_ERROR_CODE(%rsp), %rsi
	movq %rsp, %rbp
	andq $-16, %rsp
	call \handler
	movq %rbp, %rsp

	restore_reg r15, TF_R15
	restore_reg r14, TF_R14
	restore_reg r13, TF_R13
	restore_reg r12, TF_R12
	restore_reg rbp, TF_RBP
	restore_reg rbx, TF_RBX
	restore_reg r11, TF_R11
	restore_reg r10, TF_R10
	restore_reg r9, TF_R9
	restore_reg r8, TF_R8
	restore_reg rax, TF_RAX
	restore_reg rcx, TF_RCX
	restore_reg rdx, TF_RDX
	restore_reg rsi, TF_RSI
	restore_reg rdi, TF_RDI
	.if tf_cursor - TF_ERROR_CODE
	.error "registers restored do not end at the error code"
	.endif
	addq $8, %rsp			/* the error code */
	iretq
	.size \name, . - \name
.endm

	.text
	entry_stub pf_entry_stub, handle_early_page_fault, 0
	entry_stub nmi_entry_stub, count_spurious_nmi, 1
	entry_stub vc_entry_stub_first, vc_handler_msr_only, 0
	entry_stub vc_entry_stub_second, vc_handler_with_ghcb, 0

	.section .note.GNU-stack, "", @progbits
