#!/usr/bin/env python3
"""Runs the 32-bit entry's SEV code, its bytes as the image file holds them,
in an emulated processor in 32-bit protected mode, with the whole
protected-mode part loaded at 1 MiB as a boot loader puts it:

- vc_gate_init32 and the #VC handler it installs, vc_cpuid_only32 with the
  code it calls: a #VC for a CPUID is delivered through gate 29 of the table
  that vc_gate_init32 loaded, with the frame the processor pushes (error code
  = exit code, EIP of the CPUID, CS, EFLAGS), and a fake hypervisor answers
  VMGEXIT over the GHCB MSR protocol (request 0x004, register in bits 31:30,
  leaf in bits 63:32; response 0x005 with the register echoed in bits 31:30
  and the value in bits 63:32; request 0x100 ends the guest);
- sev_cbit_position, with scripted CPUID answers and SEV status MSR, and
  under SEV-ES, where each of its CPUIDs raises a #VC into that handler;
- enc_bit_selftest32, with scripted RDRAND results. The emulator's 32-bit
  processor has no long mode, so paging goes through PAE tables with the
  same 2 MiB directory entries as the entry's; a wrong encryption bit is
  stood in for by a read under paging that sees other bytes than written;
- protected_mode_entry itself, from its first instruction to the call of
  enc_bit_selftest32, with the encryption-bit positions 51, 47, 32 and 31
  and without SEV: the mask in the upper half of every entry of the page
  tables it builds in the copy's table area, the halt for a bit below 32,
  and sev_msr_snapshot arming the self-test.

RDMSR and WRMSR of the GHCB MSR and EFER, VMGEXIT, RDRAND and HLT are
carried out by the test, which steps over them; CPUID that the code executes
itself is answered from the same table the hypervisor answers from.

  sev_entry32_test.py --elf varnu-pm.elf --image varnu.img

Exit status 0 when every case passes, 1 otherwise, 77 when the emulator is
missing.
"""
import struct
import sys

from linked_image import Emulated, UcError, UC_MODE_32, UC_HOOK_INSN, UC_HOOK_MEM_READ, \
    X, first_of, load_from_args, report, trapped_at, writes_outside

BASE = 0x100000            # where the protected-mode part is loaded
GDT = 0x1000
CALLER = 0x8000            # a page of HLT: the interrupted code and the callers' return addresses
CPUID_AT = CALLER          # the CPUID instruction whose #VC is delivered
RETURN = CALLER + 0x1000
STACK_TOP = 0x80000
TABLES = 0x20000           # page tables of the self-test

MSR_GHCB = 0xc0010130
MSR_SEV_STATUS = 0xc0010131
EXIT_CPUID, EXIT_IOIO, EXIT_MSR = 0x72, 0x7b, 0x7c
CODE_SEL, DATA_SEL = 0x08, 0x10
FLAG_IF, FLAG_TF, FLAG_DF, FLAG_NT, FLAG_RF = 0x200, 0x100, 0x400, 0x4000, 0x10000
# What the interrupted code had in its flags: arithmetic flags set, so that
# a handler that does not give them back shows, and the direction flag,
# which the delivery of an exception leaves as it was.
FLAGS_IN = 0x2 | 0x1 | 0x4 | 0x40 | 0x80 | 0x800 | FLAG_IF | FLAG_DF

REGS = (X.UC_X86_REG_EAX, X.UC_X86_REG_EBX, X.UC_X86_REG_ECX, X.UC_X86_REG_EDX)
# What the interrupted code holds in the registers a #VC handler must give
# back untouched, and what a caller keeps across a call (cdecl).
KEPT = {X.UC_X86_REG_ESI: 0x5555aaaa, X.UC_X86_REG_EDI: 0x6666bbbb, X.UC_X86_REG_EBP: 0x7777cccc}
KEPT_BY_CALLEE = {**KEPT, X.UC_X86_REG_EBX: 0x1111dddd}

# CPUID answers of a SEV-ES guest: leaf -> (eax, ebx, ecx, edx).
LEAVES = {
    0: (0x10, 0x68747541, 0x444d4163, 0x69746e65),         # "AuthenticAMD"
    1: (0x00a00f11, 0x01020800, 0xfef8320b, 0x178bfbff),
    7: (0, 0x219c91a9, 0x0040068c, 0x00000010),
    0x80000000: (0x80000021, 0x68747541, 0x444d4163, 0x69746e65),
    0x8000001f: (0x0001b40f | 0x2, 0x00004073, 0x000001fd, 0x00000001),  # encryption bit 51
}


def request_word(reg, leaf):
    return leaf << 32 | reg << 30 | 0x004


class Hypervisor:
    """The processor's privileged side and the hypervisor behind VMGEXIT, as
    the GHCB MSR protocol has them. `answer` may replace the response to a
    CPUID request (it gets the request and the proper response). A
    termination request ends the guest unless `wakeups` allows the HLT that
    follows to return (as an NMI would) that many times."""

    def __init__(self, leaves=LEAVES, sev_status=0x3, answer=None, wakeups=0, rdrand=()):
        self.leaves = leaves
        self.msrs = {MSR_GHCB: 0, MSR_SEV_STATUS: sev_status}
        self.answer = answer
        self.wakeups = wakeups
        self.rdrand = list(rdrand)     # values in turn; None is a failed RDRAND
        self.events = []               # what the code asked of the platform, in order
        self.problems = []             # requests the protocol has no answer for
        self.df_at_exits = []          # the direction flag at each VMGEXIT

    def cpuid(self, leaf):
        return self.leaves.get(leaf, (0, 0, 0, 0))

    def vmgexit(self, uc):
        word = self.msrs[MSR_GHCB]
        self.events.append(("vmgexit", word))
        self.df_at_exits.append(uc.reg_read(X.UC_X86_REG_EFLAGS) & FLAG_DF)
        code = word & 0xfff
        if code == 0x004 and not word & 0x3ffff000:
            reg, leaf = word >> 30 & 3, word >> 32
            response = self.cpuid(leaf)[reg] << 32 | reg << 30 | 0x005
            if self.answer:
                response = self.answer(word, response)
            self.msrs[MSR_GHCB] = response
            return True
        if code == 0x100:
            return self.wakeups > 0   # the guest ends here
        self.problems.append("malformed GHCB MSR request %#x" % word)
        return False

    def trap(self, uc, name, extra):
        """Carries out one trapped instruction; False stops the guest."""
        if name == "vmgexit":
            return self.vmgexit(uc)
        if name in ("rdmsr", "wrmsr"):
            msr = uc.reg_read(X.UC_X86_REG_ECX)
            if msr not in self.msrs:
                self.problems.append("%s of MSR %#x" % (name, msr))
                return False
            if name == "rdmsr":
                self.events.append(("rdmsr", msr))
                uc.reg_write(X.UC_X86_REG_EAX, self.msrs[msr] & 0xffffffff)
                uc.reg_write(X.UC_X86_REG_EDX, self.msrs[msr] >> 32)
            else:
                value = uc.reg_read(X.UC_X86_REG_EDX) << 32 | uc.reg_read(X.UC_X86_REG_EAX)
                self.events.append(("wrmsr", msr, value))
                self.msrs[msr] = value
            return True
        if name == "rdrand":
            value = self.rdrand.pop(0) if self.rdrand else 0x12345678
            self.events.append(("rdrand", value))
            flags = uc.reg_read(X.UC_X86_REG_EFLAGS) & ~0x8d5    # OF SF ZF AF PF CF cleared
            if value is not None:
                uc.reg_write(GPR32[extra], value)
                flags |= 1
            else:
                uc.reg_write(GPR32[extra], 0)
            uc.reg_write(X.UC_X86_REG_EFLAGS, flags)
            return True
        if name == "hlt":
            self.events.append(("hlt",))
            if self.wakeups > 0:
                self.wakeups -= 1
                return True
            return False
        self.problems.append("%s executed" % name)
        return False


GPR32 = (X.UC_X86_REG_EAX, X.UC_X86_REG_ECX, X.UC_X86_REG_EDX, X.UC_X86_REG_EBX,
         X.UC_X86_REG_ESP, X.UC_X86_REG_EBP, X.UC_X86_REG_ESI, X.UC_X86_REG_EDI)


class Machine(Emulated):
    """A 32-bit protected-mode processor with flat segments from a GDT, the
    image loaded at BASE, a stack below STACK_TOP and a page of HLT for the
    code outside the image."""

    def __init__(self, img, hv, sev_es=False):
        super().__init__(img, UC_MODE_32, BASE)
        self.hv, self.sev_es = hv, sev_es
        uc = self.uc
        uc.mem_map(0, GDT + 0x1000)
        uc.mem_write(GDT, struct.pack("<QQQ", 0, 0x00cf9a000000ffff, 0x00cf92000000ffff))
        uc.reg_write(X.UC_X86_REG_GDTR, (0, GDT, 0x17, 0))
        uc.mem_map(CALLER, 0x2000)
        uc.mem_write(CALLER, b"\xf4" * 0x2000)
        uc.mem_write(CPUID_AT, b"\x0f\xa2")
        uc.mem_map(STACK_TOP - 0x10000, 0x10000)
        uc.mem_map(TABLES, 0x6000)
        uc.reg_write(X.UC_X86_REG_CS, CODE_SEL)
        for seg in (X.UC_X86_REG_DS, X.UC_X86_REG_ES, X.UC_X86_REG_SS, X.UC_X86_REG_FS, X.UC_X86_REG_GS):
            uc.reg_write(seg, DATA_SEL)
        uc.hook_add(UC_HOOK_INSN, self.on_cpuid, None, 1, 0, X.UC_X86_INS_CPUID)

    def on_instruction(self, uc, addr):
        if self.sev_es and bytes(uc.mem_read(addr, 2)) == b"\x0f\xa2":
            # Under SEV-ES the CPUID does not run: it raises #VC.
            self.hv.events.append(("#VC", uc.reg_read(X.UC_X86_REG_EAX)))
            uc.reg_write(X.UC_X86_REG_EIP, self.raise_vc(addr, EXIT_CPUID))
            return
        trap = trapped_at(uc, addr)
        if trap:
            name, length, extra = trap
            if self.hv.trap(uc, name, extra):
                uc.reg_write(X.UC_X86_REG_EIP, addr + length)
            else:
                self.stopped_at = (name, addr)
                uc.emu_stop()

    def on_cpuid(self, uc, _):
        leaf = uc.reg_read(X.UC_X86_REG_EAX)
        self.hv.events.append(("cpuid", leaf))
        for reg, value in zip(REGS, self.hv.cpuid(leaf)):
            uc.reg_write(reg, value)
        return 1

    def run(self, start, limit=20000):
        self.writes, self.left_to, self.stopped_at, self.error = [], None, None, None
        try:
            self.uc.emu_start(start, 0, count=limit)
        except UcError as e:
            self.error = "%s at %#x" % (e, self.uc.reg_read(X.UC_X86_REG_EIP))

    def push(self, *words):
        sp = self.uc.reg_read(X.UC_X86_REG_ESP)
        for w in words:
            sp -= 4
            self.uc.mem_write(sp, struct.pack("<I", w))
        self.uc.reg_write(X.UC_X86_REG_ESP, sp)
        return sp

    def call(self, name, *args):
        """Calls a routine of the image (cdecl) with the caller's registers
        set; returns the stack pointer the routine was entered with."""
        self.uc.reg_write(X.UC_X86_REG_ESP, STACK_TOP - 0x100)
        self.push(*reversed(args))
        sp = self.push(RETURN)
        for reg, value in KEPT_BY_CALLEE.items():
            self.uc.reg_write(reg, value)
        self.run(BASE + self.img.addr(name))
        return sp

    def raise_vc(self, eip, exit_code):
        """The processor's delivery of a #VC through the interrupt gate of the
        loaded table: EFLAGS, CS, the EIP of the faulting instruction and the
        exit code pushed; IF, TF, NT and RF cleared. Returns the handler."""
        uc = self.uc
        flags = uc.reg_read(X.UC_X86_REG_EFLAGS)
        self.push(flags, uc.reg_read(X.UC_X86_REG_CS), eip, exit_code)
        uc.reg_write(X.UC_X86_REG_EFLAGS, flags & ~(FLAG_IF | FLAG_TF | FLAG_NT | FLAG_RF))
        _, base, _, _ = uc.reg_read(X.UC_X86_REG_IDTR)
        low, high = struct.unpack("<II", uc.mem_read(base + 29 * 8, 8))
        return (high & 0xffff0000) | (low & 0xffff)

    def returned_from(self, sp):
        """Problems with a return from a call entered with the stack at sp."""
        if self.left_to != RETURN:
            return ["did not return: " + self.outcome()]
        problems = ["register %d changed" % reg for reg, value in KEPT_BY_CALLEE.items()
                    if self.uc.reg_read(reg) != value]
        if self.uc.reg_read(X.UC_X86_REG_ESP) != sp + 4:
            problems.append("stack unbalanced")
        return problems

    def outcome(self):
        """What ended the run, for the messages."""
        if self.error:
            return "emulation stopped: " + self.error
        if self.stopped_at:
            return "stopped at %s (%#x)" % self.stopped_at
        return "ran to %s" % (hex(self.left_to) if self.left_to is not None else "the instruction limit")


# ---------------------------------------------------------------------------
# vc_gate_init32 and the #VC handler

def install_gate(m):
    """Runs vc_gate_init32; returns whether it came back, and the problems
    with the gate, the table, the registers and what was written."""
    sp = m.call("vc_gate_init32")
    problems = ["vc_gate_init32: " + p for p in m.returned_from(sp)]
    if m.left_to != RETURN:
        return False, problems
    table = BASE + m.img.addr("idt32_table")
    _, base, limit, _ = m.uc.reg_read(X.UC_X86_REG_IDTR)
    if (base, limit) != (table, 0xff):
        problems.append("IDT loaded at %#x limit %#x, expected %#x limit 0xff" % (base, limit, table))
    low, high = struct.unpack("<II", m.uc.mem_read(table + 29 * 8, 8))
    handler = (high & 0xffff0000) | (low & 0xffff)
    if low >> 16 != CODE_SEL or high & 0xffff != 0x8e00:
        problems.append("gate 29 is %08x:%08x, not a present 32-bit interrupt gate of selector 8" % (high, low))
    if handler != BASE + m.img.addr("vc_cpuid_only32"):
        problems.append("gate 29 leads to %#x, not to vc_cpuid_only32" % handler)
    others = bytes(m.uc.mem_read(table, 32 * 8))
    if others[:29 * 8].strip(b"\0") or others[30 * 8:].strip(b"\0"):
        problems.append("gates other than 29 are filled")
    desc = BASE + m.img.addr("idt32_descriptor")
    problems += ["vc_gate_init32 " + w for w in writes_outside(
        m.writes, (table + 29 * 8, table + 30 * 8), (desc + 2, desc + 6), (sp - 128, sp))]
    return True, problems


def deliver_vc(m, exit_code, regs):
    """A #VC raised by the instruction at CPUID_AT, interrupting code that
    holds regs, KEPT and FLAGS_IN. Returns the stack pointer before it."""
    sp_before = STACK_TOP - 0x200
    m.uc.reg_write(X.UC_X86_REG_ESP, sp_before)
    for reg, value in zip(REGS, regs):
        m.uc.reg_write(reg, value)
    for reg, value in KEPT.items():
        m.uc.reg_write(reg, value)
    m.uc.reg_write(X.UC_X86_REG_EFLAGS, FLAGS_IN)
    m.run(m.raise_vc(CPUID_AT, exit_code))
    return sp_before


def bad_code(word, response):
    return response & ~0xfff | 0x001          # a SEV-information response


def reserved_bit(word, response):
    return response | 0x1000                  # bit 12 set


def stale_value(word, response):
    return response & 0xffffffff if word >> 30 & 3 == 2 else response  # ECX answered as 0


# A #VC for CPUID that is answered: what, the interrupted EAX (leaf) and
# ECX (subleaf), the hypervisor, the registers expected after the return.
ANSWERED = [
    ("leaf 0", 0, 0, Hypervisor(), LEAVES[0]),
    ("leaf 1", 1, 0, Hypervisor(), LEAVES[1]),
    ("leaf 7, subleaf not sent", 7, 1, Hypervisor(), LEAVES[7]),
    ("an unknown leaf: zeros", 0x40000000, 0, Hypervisor(), (0, 0, 0, 0)),
    ("0x80000000 at the lowest that passes", 0x80000000, 0,
     Hypervisor(leaves={**LEAVES, 0x80000000: (0x8000001f, 1, 2, 3)}), (0x8000001f, 1, 2, 3)),
    ("0x8000001f with SEV", 0x8000001f, 0, Hypervisor(), LEAVES[0x8000001f]),
    ("0x8000001f with SEV and nothing else", 0x8000001f, 0,
     Hypervisor(leaves={0x8000001f: (0x2, 0, 0, 0)}), (0x2, 0, 0, 0)),
    ("answers with every value bit set", 0x80000008, 0,
     Hypervisor(leaves={0x80000008: (0xffffffff,) * 4}), (0xffffffff,) * 4),
]

# A #VC that ends the guest: what, exit code, leaf, hypervisor, the CPUID
# requests made before (None: not checked).
REFUSED = [
    ("exit code of port I/O", EXIT_IOIO, 0, Hypervisor(), []),
    ("exit code of RDMSR", EXIT_MSR, 0, Hypervisor(), []),
    ("response of the wrong kind", EXIT_CPUID, 1, Hypervisor(answer=bad_code), [request_word(0, 1)]),
    ("response with a reserved bit", EXIT_CPUID, 1, Hypervisor(answer=reserved_bit), [request_word(0, 1)]),
    ("wrong kind for EDX only", EXIT_CPUID, 1,
     Hypervisor(answer=lambda w, r: bad_code(w, r) if w >> 30 & 3 == 3 else r), [request_word(i, 1) for i in range(4)]),
    ("0x80000000 below 0x8000001f", EXIT_CPUID, 0x80000000,
     Hypervisor(leaves={0x80000000: (0x8000001e, 0, 0, 0)}), [request_word(i, 0x80000000) for i in range(4)]),
    ("0x8000001f without SEV", EXIT_CPUID, 0x8000001f,
     Hypervisor(leaves={0x8000001f: (0x0001b40d, 0x4073, 0, 0)}), [request_word(i, 0x8000001f) for i in range(4)]),
]


def check_answered(img, what, leaf, subleaf, hv, expected):
    m = Machine(img, hv)
    installed, problems = install_gate(m)
    if not installed:
        return problems
    before = (0xdead0000 | leaf & 0xffff, 0xdead0001, subleaf, 0xdead0003)
    sp_before = deliver_vc(m, EXIT_CPUID, (leaf,) + before[1:])
    problems += hv.problems
    if m.left_to != CPUID_AT + 2:
        problems.append("did not return past the CPUID (%s; expected %#x)" % (m.outcome(), CPUID_AT + 2))
        return problems
    got = tuple(m.uc.reg_read(r) for r in REGS)
    if got != tuple(expected):
        problems.append("registers %s, expected %s" % ([hex(v) for v in got], [hex(v) for v in expected]))
    asked = [e[1] for e in hv.events if e[0] == "vmgexit"]
    if asked != [request_word(i, leaf) for i in range(4)]:
        problems.append("requests %s, expected EAX, EBX, ECX, EDX of leaf %#x" % ([hex(w) for w in asked], leaf))
    wrote = [e[2] for e in hv.events if e[0] == "wrmsr"]
    if wrote != asked:
        problems.append("GHCB MSR writes %s do not match the VMGEXITs" % [hex(w) for w in wrote])
    if any(hv.df_at_exits):
        problems.append("the direction flag was set while the answer was asked for")
    if any(e[0] in ("cpuid", "hlt", "rdrand") for e in hv.events):
        problems.append("events besides the MSR protocol: %s" % hv.events)
    for reg, value in KEPT.items():
        if m.uc.reg_read(reg) != value:
            problems.append("register %d changed to %#x" % (reg, m.uc.reg_read(reg)))
    if m.uc.reg_read(X.UC_X86_REG_ESP) != sp_before:
        problems.append("stack pointer %#x after the return, %#x before the #VC"
                        % (m.uc.reg_read(X.UC_X86_REG_ESP), sp_before))
    if m.uc.reg_read(X.UC_X86_REG_EFLAGS) != FLAGS_IN:
        problems.append("flags %#x after the return, %#x before" % (m.uc.reg_read(X.UC_X86_REG_EFLAGS), FLAGS_IN))
    if m.uc.reg_read(X.UC_X86_REG_CS) != CODE_SEL:
        problems.append("CS %#x after the return" % m.uc.reg_read(X.UC_X86_REG_CS))
    # Below the frame the handler's own stack; in the frame only the EIP.
    frame = sp_before - 16
    problems += writes_outside(m.writes, (frame - 256, frame), (frame + 4, frame + 8))
    return problems


def check_refused(img, what, exit_code, leaf, hv, requests):
    m = Machine(img, hv)
    installed, problems = install_gate(m)
    if not installed:
        return problems
    deliver_vc(m, exit_code, (leaf, 0, 0, 0))
    problems += hv.problems
    exits = [e[1] for e in hv.events if e[0] == "vmgexit"]
    if not exits or exits[-1] != 0x100:
        return problems + ["the guest did not ask to be ended with 0x100 (%s; exits %s)"
                           % (m.outcome(), [hex(w) for w in exits])]
    if requests is not None and exits[:-1] != requests:
        problems.append("requests before the end %s, expected %s" % ([hex(w) for w in exits[:-1]],
                                                                    [hex(w) for w in requests]))
    if m.stopped_at != ("vmgexit", m.stopped_at[1] if m.stopped_at else None):
        problems.append("the end request was not the last thing: " + m.outcome())
    return problems


def check_keeps_asking(img):
    """A hypervisor that does not end the guest, and HLT woken up: the guest
    asks again after each wake-up and never goes back to the interrupted
    code."""
    hv = Hypervisor(answer=bad_code, wakeups=2)
    m = Machine(img, hv)
    installed, problems = install_gate(m)
    if not installed:
        return problems
    deliver_vc(m, EXIT_CPUID, (1, 0, 0, 0))
    end = ("wrmsr", MSR_GHCB, 0x100)
    tail = hv.events[hv.events.index(end):] if end in hv.events else hv.events
    expected = [end, ("vmgexit", 0x100), ("hlt",)] * 2 + [end, ("vmgexit", 0x100)]
    if tail != expected:
        problems.append("after the bad response: %s, expected the end request after each HLT" % tail)
    if m.left_to is not None:
        problems.append("went back to %#x" % m.left_to)
    return problems


# ---------------------------------------------------------------------------
# sev_cbit_position

def sev_leaves(max_ext=0x80000021, eax_1f=0x0001b40f, ebx_1f=0x00004073):
    return {**LEAVES, 0x80000000: (max_ext, 0, 0, 0), 0x8000001f: (eax_1f, ebx_1f, 0x1fd, 1)}


# what, CPUID answers, SEV status, answer, leaves asked, SEV status read
CBIT = [
    ("SEV active, bit 51", sev_leaves(), 0x3, 51, [0x80000000, 0x8000001f], True),
    ("bit 47 among other EBX bits", sev_leaves(ebx_1f=0xffffffef), 0x1, 47, [0x80000000, 0x8000001f], True),
    ("highest leaf 0x8000001f", sev_leaves(max_ext=0x8000001f), 0x1, 51, [0x80000000, 0x8000001f], True),
    ("highest leaf 0x8000001e", sev_leaves(max_ext=0x8000001e), 0x1, 0, [0x80000000], False),
    ("highest leaf 0x80000008", sev_leaves(max_ext=0x80000008), 0x1, 0, [0x80000000], False),
    ("no extended leaves (an Intel answer to 0x80000000)", sev_leaves(max_ext=0x0000000d), 0x1, 0, [0x80000000],
     False),
    ("SEV not supported", sev_leaves(eax_1f=0x0001b40d), 0x1, 0, [0x80000000, 0x8000001f], False),
    ("SEV supported, not active", sev_leaves(), 0x6, 0, [0x80000000, 0x8000001f], True),
]


def check_cbit(img, what, leaves, status, answer, asked, reads_status):
    hv = Hypervisor(leaves=leaves, sev_status=status)
    m = Machine(img, hv)
    sp = m.call("sev_cbit_position")
    problems = hv.problems + m.returned_from(sp)
    if m.left_to != RETURN:
        return problems
    if m.uc.reg_read(X.UC_X86_REG_EAX) != answer:
        problems.append("answer %d, expected %d" % (m.uc.reg_read(X.UC_X86_REG_EAX), answer))
    leaves_asked = [e[1] for e in hv.events if e[0] == "cpuid"]
    if leaves_asked != asked:
        problems.append("CPUID leaves %s, expected %s" % ([hex(x) for x in leaves_asked], [hex(x) for x in asked]))
    msr = [e for e in hv.events if e[0] in ("rdmsr", "wrmsr", "vmgexit")]
    if msr != ([("rdmsr", MSR_SEV_STATUS)] if reads_status else []):
        problems.append("MSR operations %s" % msr)
    problems += writes_outside(m.writes, (sp - 256, sp))
    return problems


# Under SEV-ES: the gate installed, every CPUID of sev_cbit_position raises
# #VC and is answered by the hypervisor through the handler. What, CPUID
# answers, answer (None: the guest ends), leaves asked of the hypervisor.
CBIT_SEV_ES = [
    ("SEV-ES, bit 51", sev_leaves(), 51, [0x80000000, 0x8000001f]),
    ("SEV-ES, the hypervisor's highest leaf too low", sev_leaves(max_ext=0x8000001e), None, [0x80000000]),
    ("SEV-ES, the hypervisor denies SEV", sev_leaves(eax_1f=0x0001b40d), None, [0x80000000, 0x8000001f]),
]


def check_cbit_sev_es(img, what, leaves, answer, asked):
    hv = Hypervisor(leaves=leaves, sev_status=0x3)
    m = Machine(img, hv, sev_es=True)
    _, problems = install_gate(m)
    sp = m.call("sev_cbit_position")
    problems += hv.problems
    requests = [e[1] for e in hv.events if e[0] == "vmgexit"]
    expected = [request_word(i, leaf) for leaf in asked for i in range(4)]
    if answer is None:
        expected.append(0x100)
        if m.stopped_at is None or m.stopped_at[0] != "vmgexit":
            problems.append("the guest was not ended: " + m.outcome())
    else:
        returned = m.returned_from(sp)
        if returned:
            return problems + returned
        if m.uc.reg_read(X.UC_X86_REG_EAX) != answer:
            problems.append("answer %d, expected %d" % (m.uc.reg_read(X.UC_X86_REG_EAX), answer))
        if ("rdmsr", MSR_SEV_STATUS) not in hv.events:
            problems.append("SEV status not read")
    if requests != expected:
        problems.append("hypervisor requests %s, expected %s" % ([hex(w) for w in requests],
                                                               [hex(w) for w in expected]))
    if [e for e in hv.events if e[0] == "cpuid"]:
        problems.append("a CPUID ran under SEV-ES")
    return problems


# ---------------------------------------------------------------------------
# enc_bit_selftest32

PAGING = 0x80000001


def identity_tables(uc):
    """PAE tables mapping the first 4 GiB with 2 MiB pages, the same
    page-directory entries as the entry's long-mode tables. The emulator's
    32-bit processor has no long mode, so the pointer table is the PAE one."""
    uc.mem_write(TABLES, b"".join(struct.pack("<Q", TABLES + 0x1000 * (i + 1) | 1) for i in range(4)))
    for i in range(4):
        uc.mem_write(TABLES + 0x1000 * (i + 1),
                     b"".join(struct.pack("<Q", (i * 512 + j) << 21 | 0x83) for j in range(512)))


class Encryption:
    """Stands in for memory encryption: written with paging off, the probe
    word reads back through the tables as the platform decrypts it. With a
    wrong encryption bit in the tables the bytes read differ; `garble` is the
    mask (over the 64-bit word) of what a read under paging sees wrong."""

    def __init__(self, m, garble):
        self.probe = BASE + m.img.addr("cbit_probe_word")
        self.garble = garble
        self.cr0_writes = []
        m.uc.hook_add(UC_HOOK_MEM_READ, self.on_read, None, self.probe, self.probe + 7)

    def on_read(self, uc, access, addr, size, value, _):
        if self.garble and uc.reg_read(X.UC_X86_REG_CR0) & 0x80000000:
            word = struct.unpack("<Q", uc.mem_read(self.probe, 8))[0]
            uc.mem_write(self.probe, struct.pack("<Q", word ^ self.garble))
            self.garble = 0   # garbled once: what is in memory now is what the tables show


# what, sev_msr_snapshot, RDRAND results, garbled bits, the probe word
# afterwards (None: left as it was), returns
SELFTEST = [
    ("not armed", 0, [], 0, None, True),
    ("not armed: only the high half set", 1 << 32, [], 0, None, True),
    ("armed, tables right", 1, [0x11223344, 0x55667788], 0, 0x5566778811223344, True),
    ("armed with the whole status", 0x7, [0xfedcba98, 0x01234567], 0, 0x01234567fedcba98, True),
    ("RDRAND fails before each value", 1, [None, None, 0xa1a2a3a4, None, 0xb1b2b3b4], 0, 0xb1b2b3b4a1a2a3a4, True),
    ("RDRAND delivers zero", 1, [0, 0], 0, 0, True),
    ("low half read back wrong", 1, [0x11223344, 0x55667788], 0x80, None, False),
    ("high half read back wrong", 1, [0x11223344, 0x55667788], 0x1 << 63, None, False),
]


def check_selftest(img, what, snapshot, rdrand, garble, probe_after, returns):
    hv = Hypervisor(rdrand=rdrand, wakeups=2 if not returns else 0)
    m = Machine(img, hv)
    identity_tables(m.uc)
    m.uc.reg_write(X.UC_X86_REG_CR4, 0x20)
    m.uc.reg_write(X.UC_X86_REG_CR3, TABLES)
    cr0_in = 0x11
    m.uc.reg_write(X.UC_X86_REG_CR0, cr0_in)
    snap = BASE + img.addr("sev_msr_snapshot")
    m.uc.mem_write(snap, struct.pack("<Q", snapshot))
    enc = Encryption(m, garble)
    probe_before = bytes(m.uc.mem_read(enc.probe, 8))
    sp = m.call("enc_bit_selftest32")
    problems = list(hv.problems)
    probe = struct.unpack("<Q", m.uc.mem_read(enc.probe, 8))[0]
    drawn = [e[1] for e in hv.events if e[0] == "rdrand"]
    if returns:
        returned = m.returned_from(sp)
        if returned:
            return problems + returned
        if m.uc.reg_read(X.UC_X86_REG_CR0) != cr0_in:
            problems.append("CR0 %#x after the test, %#x before" % (m.uc.reg_read(X.UC_X86_REG_CR0), cr0_in))
        problems += writes_outside(m.writes, (sp - 256, sp), (enc.probe, enc.probe + 8))
    else:
        halts = [e for e in hv.events if e[0] == "hlt"]
        if m.left_to is not None or len(halts) != 3 or m.stopped_at is None or m.stopped_at[0] != "hlt":
            problems.append("did not stay halted (%s, %d HLTs)" % (m.outcome(), len(halts)))
    if probe_after is None:
        if not returns:
            pass
        elif bytes(m.uc.mem_read(enc.probe, 8)) != probe_before:
            problems.append("probe word written while not armed")
        if drawn and not snapshot & 0xffffffff:
            problems.append("RDRAND executed while not armed")
    elif probe != probe_after:
        problems.append("probe word %#x, expected %#x" % (probe, probe_after))
    if len(drawn) != len(rdrand):
        problems.append("%d RDRANDs, expected %d" % (len(drawn), len(rdrand)))
    return problems


# ---------------------------------------------------------------------------
# protected_mode_entry: the encryption bit in its page tables

PAGE = 0x30000             # the loader's boot parameter page
WORK = 0x1000000           # the work area, from the output address on
MSR_EFER = 0xc0000080
SEL_CODE32 = 0x08          # of image_gdt


class Entry(Machine):
    """The 32-bit entry from its first instruction, with the loader's page
    at PAGE and a work area of the image's memory size plus 2 MiB from 16 MiB
    on: the image at 1 MiB, aligned to 2 MiB, puts the output at 16 MiB and
    the copy 2 MiB above it. A run stops before an address of `stops` and,
    with stop_at_rdrand, before the first RDRAND (in `reached`)."""

    def __init__(self, img, hv):
        super().__init__(img, hv)
        uc = self.uc
        mem_size = img.addr("image_mem_end")
        work_size = mem_size + 0x200000
        self.move_target = WORK + work_size - mem_size
        self.tables = self.move_target + img.addr("table_area")
        self.stack_top = self.move_target + img.addr("entry_stack_top")
        uc.mem_map(PAGE, 0x1000)
        uc.mem_write(PAGE + 0x230, struct.pack("<I", 0x200000))     # base_alignment
        uc.mem_write(PAGE + 0x260, struct.pack("<I", work_size))    # work_area_size
        uc.mem_map(WORK, (work_size + 0xfff) & ~0xfff)
        uc.mem_write(self.tables, b"\xa5" * 6 * 4096)
        hv.msrs[MSR_EFER] = 0
        self.stops, self.stop_at_rdrand, self.reached = set(), False, None

    def on_instruction(self, uc, addr):
        trap = trapped_at(uc, addr)
        if addr in self.stops or (self.stop_at_rdrand and trap and trap[0] == "rdrand"):
            self.reached = addr if addr in self.stops else "rdrand"
            uc.emu_stop()
            return
        super().on_instruction(uc, addr)

    def outcome(self):
        if self.reached is not None:
            return "stopped before %s" % (self.reached if self.reached == "rdrand" else hex(self.reached))
        return super().outcome()


def entry_tables(tables, mask):
    """The six pages of entry_page_tables at `tables`, each entry with the
    mask in its upper half."""
    high = mask << 32
    top = struct.pack("<Q", tables + 0x1000 | 7 | high).ljust(4096, b"\0")
    third = b"".join(struct.pack("<Q", tables + 0x1000 * (2 + i) | 7 | high) for i in range(4)).ljust(4096, b"\0")
    directories = b"".join(struct.pack("<Q", i << 21 | 0x183 | high) for i in range(2048))
    return top + third + directories


def entry_leaves(position):
    return {**LEAVES, 0x80000001: (0, 0, 0, 1 << 29),
            0x8000001f: (LEAVES[0x8000001f][0], LEAVES[0x8000001f][1] & ~0x3f | position, 0x1fd, 1)}


# what, the position in CPUID 0x8000001f EBX, SEV status, the mask in the
# upper half of each entry (None: the entry halts)
ENTRY = [
    ("encryption bit 51", 51, 0x1, 1 << 19),
    ("encryption bit 47", 47, 0x1, 1 << 15),
    ("encryption bit 32, the lowest the upper half holds", 32, 0x1, 1),
    ("encryption bit 31 fits no upper half: halt", 31, 0x1, None),
    ("SEV not active: no encryption bit", 51, 0x0, 0),
]


def check_entry(img, what, position, status, mask):
    hv = Hypervisor(leaves=entry_leaves(position), sev_status=status)
    m = Entry(img, hv)
    uc = m.uc
    snap = BASE + img.addr("sev_msr_snapshot")
    selftest = BASE + img.addr("enc_bit_selftest32")
    m.stops = {selftest}
    uc.reg_write(X.UC_X86_REG_ESI, PAGE)
    m.run(BASE + img.addr("protected_mode_entry"), limit=100000)
    problems = list(hv.problems)
    snapshot = struct.unpack("<Q", uc.mem_read(snap, 8))[0]
    tables = bytes(uc.mem_read(m.tables, 6 * 4096))
    if mask is None:
        if m.stopped_at != ("hlt", BASE + img.addr("entry_halt")):
            problems.append("did not halt in entry_halt: " + m.outcome())
        if snapshot:
            problems.append("sev_msr_snapshot %#x, expected 0" % snapshot)
        if tables != b"\xa5" * len(tables) or uc.reg_read(X.UC_X86_REG_CR3):
            problems.append("page tables built or loaded")
        return problems
    if m.reached != selftest:
        return problems + ["did not call enc_bit_selftest32: " + m.outcome()]
    expected = entry_tables(m.tables, mask)
    if tables != expected:
        at = next(i for i in range(0, len(tables), 8) if tables[i:i + 8] != expected[i:i + 8])
        got, want = struct.unpack_from("<Q", tables, at)[0], struct.unpack_from("<Q", expected, at)[0]
        problems.append("page %d entry %d is %#x, expected %#x" % (at // 4096, at % 4096 // 8, got, want))
    if snapshot != (1 if mask else 0):
        problems.append("sev_msr_snapshot %#x, expected %d" % (snapshot, 1 if mask else 0))
    cr0, cr3, cr4 = (uc.reg_read(r) for r in (X.UC_X86_REG_CR0, X.UC_X86_REG_CR3, X.UC_X86_REG_CR4))
    if cr3 != m.tables or not cr4 & 0x20 or cr0 & PAGING != 1 or not hv.msrs[MSR_EFER] & 0x100:
        problems.append("CR0 %#x, CR3 %#x, CR4 %#x, EFER %#x at the self-test: expected the tables at %#x, PAE, "
                        "long mode enabled, paging off" % (cr0, cr3, cr4, hv.msrs[MSR_EFER], m.tables))
    gdt = BASE + img.addr("image_gdt_table")
    table, desc = BASE + img.addr("idt32_table"), BASE + img.addr("idt32_descriptor")
    problems += first_of(writes_outside(
        m.writes, (m.tables, m.tables + 6 * 4096), (m.stack_top - 256, m.stack_top), (PAGE + 0x1e4, PAGE + 0x1e8),
        # The table's address in its null slot; the processor marks the data
        # descriptor accessed and the TSS busy.
        (gdt + 2, gdt + 6), (gdt + 0x1c, gdt + 0x20), (gdt + 0x24, gdt + 0x28),
        (table + 29 * 8, table + 30 * 8), (desc + 2, desc + 6), (snap, snap + 4)))
    # The self-test is armed exactly when the tables carry a bit: it draws
    # its probe value, or returns to the entry at once.
    back = struct.unpack("<I", uc.mem_read(uc.reg_read(X.UC_X86_REG_ESP), 4))[0]
    m.stops, m.stop_at_rdrand, m.reached = {back}, True, None
    m.run(selftest)
    if m.reached != ("rdrand" if mask else back):
        problems.append("the self-test %s (%s)" % ("was not armed" if mask else "ran unarmed", m.outcome()))
    return problems


def main():
    img = load_from_args()
    results = []
    for what, leaf, subleaf, hv, expected in ANSWERED:
        results.append(("#VC answered: " + what, check_answered(img, what, leaf, subleaf, hv, expected)))
    for case in REFUSED:
        results.append(("#VC ends the guest: " + case[0], check_refused(img, *case)))
    results.append(("#VC ends the guest: asks again after each wake-up", check_keeps_asking(img)))
    for case in CBIT:
        results.append(("sev_cbit_position: " + case[0], check_cbit(img, *case)))
    for case in CBIT_SEV_ES:
        results.append(("sev_cbit_position: " + case[0], check_cbit_sev_es(img, *case)))
    for case in SELFTEST:
        results.append(("enc_bit_selftest32: " + case[0], check_selftest(img, *case)))
    for case in ENTRY:
        results.append(("protected_mode_entry: " + case[0], check_entry(img, *case)))
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
