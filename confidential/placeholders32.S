/*
 * The 32-bit entry's calls into the memory-encryption support, as on a
 * machine without memory encryption: no #VC gate to install, no encryption
 * bit, nothing to verify.
 */
	.text
	.code32
	.globl	vc_gate_init32
	.globl	sev_cbit_position
	.globl	enc_bit_selftest32
vc_gate_init32:
	ret
sev_cbit_position:
	xorl	%eax, %eax
	ret
enc_bit_selftest32:
	ret
	.code64
	.section .note.GNU-stack, "", @progbits
