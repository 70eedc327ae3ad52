/* The extended-header record for boot loaders; nothing in the image reads it. */
	.section .rodata.extended_header, "a"
	.balign	4
	.globl	extended_header_record
extended_header_record:
	.ascii	"VToP"
	.long	16		/* size of this header */
	.long	16		/* size of the whole record */
	.long	0x8000000a	/* largest node kind: 10, and the indirect kind */
	.section .note.GNU-stack, "", @progbits
