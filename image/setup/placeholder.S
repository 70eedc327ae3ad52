/*
 * Stand-in for the 16-bit setup program: the jump over the boot header, an
 * entry that halts, the version text and the setup signature. A BIOS-era
 * loader that runs it stops here.
 */
#include "image_version.h"

	.code16
	.section .setup.jump, "ax"
	.byte	0xeb, 0x6a		/* jmp 0x26c */

	.section .setup.entry, "ax"
	.globl	setup_entry
setup_entry:
	cli
1:	hlt
	jmp	1b

	.section .setup.version, "a"
	.globl	setup_version_text
setup_version_text:
	.asciz	VARNU_VERSION_TEXT

	.section .setup.signature, "a"
	.globl	setup_signature
setup_signature:
	.long	0x5a5aaa55
	.section .note.GNU-stack, "", @progbits
