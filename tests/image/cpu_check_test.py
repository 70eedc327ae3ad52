#!/usr/bin/env python3
"""Runs the image's own cpu_support_check, its bytes as linked, in an
emulated processor, once in 32-bit protected mode and once in 64-bit mode
with the stack above 4 GiB, against a table of processors whose CPUID answers
and IA32_MISC_ENABLE are scripted. Checks the answer, the MSR it may lift,
the caller's flags and registers, that no memory but the stack below the
return address is written, and that no instruction leaves the routine.

  cpu_check_test.py --elf varnu-pm.elf --image varnu.img

Exit status 0 when every case passes, 1 otherwise, 77 when the emulator
(Debian's python3-unicorn) is missing.
"""
import sys

from linked_image import load_from_args, report, Uc, UcError, UC_ARCH_X86, UC_MODE_32, UC_MODE_64, UC_HOOK_CODE, \
    UC_HOOK_INSN, UC_HOOK_MEM_WRITE, X

INTEL = (0x756e6547, 0x6c65746e, 0x49656e69)  # ebx, ecx, edx of leaf 0: "GenuineIntel"
AMD = (0x68747541, 0x444d4163, 0x69746e65)    # "AuthenticAMD"
REQUIRED_EDX = 0x0700a169                     # FPU PSE MSR PAE CX8 PGE CMOV FXSR SSE SSE2
XD_DISABLE = 1 << 34
MISC_ENABLE = 0x1a0

CODE = 0x10000
RETURN = 0x9000           # where the routine returns to; nothing is mapped there to run
STACK = {UC_MODE_32: 0x80000, UC_MODE_64: 0x7fff00000000}  # the 64-bit one lies above 4 GiB
STACK_SIZE = 0x10000

FLAG_CF, FLAG_PF, FLAG_ZF, FLAG_SF, FLAG_DF, FLAG_OF = 0x1, 0x4, 0x40, 0x80, 0x400, 0x800
FLAG_AC = 0x40000
# Flags that are all clear while the answer is formed: the arithmetic ones
# change with each test the routine makes, these do not.
STEADY_FLAGS = FLAG_DF | FLAG_AC | 0x200 | 0x4000  # DF, AC, IF, NT


def signature(family, model, ext_family=0):
    """Leaf 1 EAX: the model's high nibble goes to the extended model bits."""
    return ext_family << 20 | (model >> 4) << 16 | family << 8 | (model & 0xf) << 4


class Cpu:
    def __init__(self, vendor=INTEL, max_leaf=0xd, sig=signature(6, 0x3a), edx1=REQUIRED_EDX | 0x10,
                 max_ext=0x80000008, long_mode=True, misc=0):
        self.leaves = {
            0: (max_leaf, vendor[0], vendor[1], vendor[2]),
            1: (sig, 0, 0, edx1),
            0x80000000: (max_ext, 0, 0, 0),
            0x80000001: (0, 0, 0, 1 << 29 if long_mode else 0),
        }
        self.misc = misc


class Run:
    """One call of the routine on one processor in one mode."""

    def __init__(self, code, cpu, mode):
        self.mode = mode
        self.cpuid_leaves = []
        self.msr_ops = []       # "rdmsr" / "wrmsr", in order
        self.strays = []        # instructions outside the routine
        self.writes = []        # (address, size) of memory writes
        self.steady_flags = []  # those flags at each CPUID
        uc = Uc(UC_ARCH_X86, mode)
        uc.mem_map(CODE, 0x10000)
        uc.mem_write(CODE, code)
        top = STACK[mode]
        uc.mem_map(top - STACK_SIZE, STACK_SIZE)
        width = 8 if mode == UC_MODE_64 else 4
        sp = top - 0x100
        uc.mem_write(sp, RETURN.to_bytes(width, "little"))
        self.sp_reg = X.UC_X86_REG_RSP if mode == UC_MODE_64 else X.UC_X86_REG_ESP
        uc.reg_write(self.sp_reg, sp)
        uc.msr_write(MISC_ENABLE, cpu.misc)
        # Registers the caller keeps (ebx, esi, edi, ebp), with high halves
        # in 64-bit mode, and flags that must come back.
        self.kept = {X.UC_X86_REG_RBX if mode == UC_MODE_64 else X.UC_X86_REG_EBX: 0x1111222233334444,
                     X.UC_X86_REG_RSI if mode == UC_MODE_64 else X.UC_X86_REG_ESI: 0x5555666677778888,
                     X.UC_X86_REG_RDI if mode == UC_MODE_64 else X.UC_X86_REG_EDI: 0x9999aaaabbbbcccc,
                     X.UC_X86_REG_RBP if mode == UC_MODE_64 else X.UC_X86_REG_EBP: 0xddddeeeeffff0000}
        if mode == UC_MODE_32:
            self.kept = {r: v & 0xffffffff for r, v in self.kept.items()}
        for r, v in self.kept.items():
            uc.reg_write(r, v)
        self.flags_in = 0x2 | FLAG_CF | FLAG_ZF | FLAG_SF | FLAG_OF | FLAG_DF | FLAG_AC
        uc.reg_write(X.UC_X86_REG_EFLAGS, self.flags_in)

        def on_cpuid(uc, _):
            leaf = uc.reg_read(X.UC_X86_REG_EAX) & 0xffffffff
            self.cpuid_leaves.append(leaf)
            self.steady_flags.append(uc.reg_read(X.UC_X86_REG_EFLAGS) & STEADY_FLAGS)
            regs = cpu.leaves.get(leaf, (0, 0, 0, 0))
            for r, v in zip((X.UC_X86_REG_EAX, X.UC_X86_REG_EBX, X.UC_X86_REG_ECX, X.UC_X86_REG_EDX), regs):
                uc.reg_write(r, v)
            return 1  # answered here: the emulator's own CPUID does not run

        def on_code(uc, addr, size, _):
            if not CODE <= addr < CODE + len(code):
                self.strays.append(addr)
                uc.emu_stop()
                return
            op = bytes(uc.mem_read(addr, size))
            if op == b"\x0f\x32":
                self.msr_ops.append("rdmsr")
            elif op == b"\x0f\x30":
                self.msr_ops.append("wrmsr")

        def on_write(uc, access, addr, size, value, _):
            self.writes.append((addr, size))

        uc.hook_add(UC_HOOK_INSN, on_cpuid, None, 1, 0, X.UC_X86_INS_CPUID)
        uc.hook_add(UC_HOOK_CODE, on_code)
        uc.hook_add(UC_HOOK_MEM_WRITE, on_write)
        self.error = None
        try:
            uc.emu_start(CODE, RETURN, count=10000)
        except UcError as e:
            self.error = "%s at %#x" % (e, uc.reg_read(X.UC_X86_REG_RIP))
        self.uc = uc
        self.sp_in = sp
        self.answer = uc.reg_read(X.UC_X86_REG_EAX) & 0xffffffff
        self.misc = uc.msr_read(MISC_ENABLE)
        self.pc = uc.reg_read(X.UC_X86_REG_RIP if mode == UC_MODE_64 else X.UC_X86_REG_EIP)


CASES = [
    # what, processor, answer, CPUID leaves asked (None: not checked),
    # MSR operations, IA32_MISC_ENABLE afterwards
    ("usable Intel", Cpu(), 0, [0, 1, 1, 0x80000000, 0x80000001], ["rdmsr"], 0),
    ("usable AMD", Cpu(vendor=AMD), 0, [0, 1, 0x80000000, 0x80000001], [], 0),
    ("no leaf 1: refused before anything else", Cpu(max_leaf=0), 1, [0], [], 0),
    ("no SSE2", Cpu(edx1=REQUIRED_EDX & ~(1 << 26)), 1, None, None, None),
    ("no SSE2 on AMD", Cpu(vendor=AMD, edx1=REQUIRED_EDX & ~(1 << 26)), 1, None, None, None),
    ("no PAE", Cpu(edx1=REQUIRED_EDX & ~(1 << 6)), 1, None, None, None),
    ("no FPU", Cpu(edx1=REQUIRED_EDX & ~1), 1, None, None, None),
    ("no PSE", Cpu(edx1=REQUIRED_EDX & ~(1 << 3)), 1, None, None, None),
    ("no extended leaf 0x80000001", Cpu(max_ext=0x80000000), 1, [0, 1, 1, 0x80000000], None, None),
    ("no long mode", Cpu(long_mode=False), 1, None, None, None),
    ("no long mode on AMD", Cpu(vendor=AMD, long_mode=False), 1, None, None, None),
    # The execute-disable switch: lifted on Intel from family 6 model 13 on.
    ("Intel 6/12: too old for the switch", Cpu(sig=signature(6, 12), misc=XD_DISABLE), 0, None, [], XD_DISABLE),
    ("Intel 6/13: lifted", Cpu(sig=signature(6, 13), misc=XD_DISABLE), 0, None, ["rdmsr", "wrmsr"], 0),
    ("Intel 6/0x3a: lifted, other bits kept", Cpu(misc=XD_DISABLE | 5), 0, None, ["rdmsr", "wrmsr"], 5),
    ("Intel 6/0x3a, clear already: read, not written", Cpu(misc=5), 0, None, ["rdmsr"], 5),
    ("Intel 6/0x10: extended model counts", Cpu(sig=signature(6, 0x10), misc=XD_DISABLE), 0, None,
     ["rdmsr", "wrmsr"], 0),
    ("Intel 15/2: lifted", Cpu(sig=signature(15, 2), misc=XD_DISABLE), 0, None, ["rdmsr", "wrmsr"], 0),
    ("Intel 5 with an extended family: lifted", Cpu(sig=signature(5, 2, ext_family=1), misc=XD_DISABLE), 0, None,
     ["rdmsr", "wrmsr"], 0),
    ("Intel 5/0x3a: left alone", Cpu(sig=signature(5, 0x3a), misc=XD_DISABLE), 0, None, [], XD_DISABLE),
    ("AMD: left alone", Cpu(vendor=AMD, misc=XD_DISABLE), 0, None, [], XD_DISABLE),
    ("refused Intel still lifts the switch", Cpu(long_mode=False, misc=XD_DISABLE), 1, None,
     ["rdmsr", "wrmsr"], 0),
]


def check(code, what, cpu, answer, leaves, msr_ops, misc, mode):
    r = Run(code, cpu, mode)
    name = "%s (%s)" % (what, "64-bit" if mode == UC_MODE_64 else "32-bit")
    problems = []
    if r.error:
        problems.append("emulation stopped: " + r.error)
    if r.strays:
        problems.append("left the routine for %#x" % r.strays[0])
    if r.pc != RETURN:
        problems.append("did not return (pc %#x)" % r.pc)
    if r.answer != answer:
        problems.append("answer %d, expected %d" % (r.answer, answer))
    if leaves is not None and r.cpuid_leaves != leaves:
        problems.append("CPUID leaves %s, expected %s" % ([hex(x) for x in r.cpuid_leaves], [hex(x) for x in leaves]))
    if msr_ops is not None and r.msr_ops != msr_ops:
        problems.append("MSR operations %s, expected %s" % (r.msr_ops, msr_ops))
    if misc is not None and r.misc != misc:
        problems.append("IA32_MISC_ENABLE %#x, expected %#x" % (r.misc, misc))
    if any(r.steady_flags):
        problems.append("DF, AC, IF or NT set while the answer was formed")
    flags_out = r.uc.reg_read(X.UC_X86_REG_EFLAGS)
    if flags_out != r.flags_in:
        problems.append("flags %#x after the call, %#x before" % (flags_out, r.flags_in))
    for reg, value in r.kept.items():
        if r.uc.reg_read(reg) != value:
            problems.append("register %d changed: %#x" % (reg, r.uc.reg_read(reg)))
    width = 8 if mode == UC_MODE_64 else 4
    if r.uc.reg_read(r.sp_reg) != r.sp_in + width:
        problems.append("stack pointer %#x after the return" % r.uc.reg_read(r.sp_reg))
    low = r.sp_in - 64
    for addr, size in r.writes:
        if not (low <= addr and addr + size <= r.sp_in):
            problems.append("memory written at %#x (%d bytes)" % (addr, size))
            break
    return name, problems


def main():
    code = load_from_args().routine("cpu_support_check")
    return report([check(code, *case, mode) for mode in (UC_MODE_32, UC_MODE_64) for case in CASES])


if __name__ == "__main__":
    sys.exit(main())
