#!/usr/bin/env python3
"""Runs the image's SEV-ES and SEV-SNP guest code, its bytes as the image
file holds them, in an emulated processor in 64-bit mode: the image at
16 MiB with its own GDT, its own interrupt table (installed by
idt_setup_before_move and idt_setup_after_move), its own entry stubs and
its own boot stack, the records a loader hands over below 1 MiB.

The test plays the processor and the platform around the code:

- the processor raises #VC (vector 29) for what an SEV-ES guest may not
  execute (CPUID, port I/O, RDTSC, RDTSCP, MSRs other than the GHCB, SEV
  status and SVSM calling-area MSRs) and delivers it through the gate of
  the loaded table, with the exit code as the error code;
- RDMSR and WRMSR of those MSRs, VMGEXIT (F3 0F 01 D9), PVALIDATE
  (F2 0F 01 FF: RAX the page, ECX the size, EDX validate or rescind; RAX
  and the carry flag back), RMPADJUST (F3 0F 01 FE: RAX the page, RCX the
  size, RDX the target VMPL and permissions) and RDRAND are carried out by
  the test, against a model of the RMP (private, validated or shared pages);
- the hypervisor answers VMGEXIT over the GHCB MSR protocol (SEV
  information, CPUID, GHCB registration, page-state change, hypervisor
  features, termination) or through the GHCB page, which it reads only
  when it is shared (SEV-SNP: registered and shared in the RMP; SEV-ES:
  mapped without the encryption bit) and takes only with the usage,
  version and valid bits of the published layout; it sets the valid bit of
  every field it returns and clears the others;
- an SVSM at VMPL 0 takes a call made with the run-VMPL request 0x016 and
  the calling area's call-pending byte set, and validates the pages its
  request list names.

Cases, one path each: the start-up under SEV-ES over the MSR protocol and
under SEV-SNP with a CC blob (at VMPL 0 and below an SVSM); CPUID answered
from the SNP CPUID table by the first-stage handler; CPUID, port I/O and
RDTSC through the second-stage handler and the GHCB page; the GHCB page
made shared and private again (page-state changes and PVALIDATE); a span
of unaccepted memory accepted, at VMPL 0 and through the SVSM; and the
terminations that a refused request or a failed validation ends in.

  sev_guest64_test.py --elf varnu-pm.elf --image varnu.img

Exit status 0 when every case passes, 1 otherwise, 77 when the emulator is
missing.
"""
import struct
import sys

from linked_image import LongMode, UcError, UC_HOOK_MEM_READ, UC_HOOK_MEM_WRITE, X, \
    load_from_args, report, trapped_at

BASE = 0x1000000           # the protected-mode part
LOW_END = 0x1000000        # memory below the image: records, caller, memory to accept
RETURN = 0x9000            # the callers' return address
PAGE = 0x10000             # boot parameter page
NODE = 0x11000             # boot-data node of kind 7: the CC blob's address
BLOB = 0x12000
CPUID_PAGE = 0x13000
SECRETS = 0x14000
CAA = 0x15000              # SVSM calling area
SYSTAB = 0x16000           # firmware system table and its configuration tables
UNACCEPTED = 0x17000       # unaccepted-memory table
CALLER = 0x20000           # the instruction that raises #VC
DATA = 0x21000             # string I/O buffers
ACCEPT_BASE = 0x600000     # unaccepted memory
UNIT = 0x10000             # the table's unit: its own, not the usual 2 MiB

MSR_GHCB, MSR_SEV_STATUS, MSR_SVSM_CAA, MSR_XSS = 0xc0010130, 0xc0010131, 0xc001f000, 0xda0
SEV, SEV_ES, SEV_SNP = 1, 2, 4
ENC_MASK = 1 << 51
FLAG_CF, FLAG_IF, FLAG_DF = 0x1, 0x200, 0x400
# What the interrupted code has in its flags: the arithmetic flags set, so
# that a handler that does not give them back shows.
FLAGS_IN = 0x2 | 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x800

# GHCB fields of the published layout: offset; the valid bit is offset / 8.
GHCB = {"xss": 0x140, "rax": 0x1f8, "rcx": 0x308, "rdx": 0x310, "rbx": 0x318, "exit_code": 0x390,
        "info1": 0x398, "info2": 0x3a0, "scratch": 0x3a8, "xcr0": 0x3e8}
VALID, SHARED, SHARED_SIZE, VERSION, USAGE = 0x3f0, 0x800, 0x7f0, 0xffa, 0xffc
# Exit information 2 of a refused exit (exit information 1 = 2).
NOT_REGISTERED, INVALID_USAGE, INVALID_SCRATCH, MISSING_INPUT, INVALID_INPUT, INVALID_EVENT = 1, 2, 3, 4, 5, 6
EXIT_RDTSC, EXIT_CPUID, EXIT_IOIO, EXIT_MSR, EXIT_RDTSCP, EXIT_TERMINATE = 0x6e, 0x72, 0x7b, 0x7c, 0x87, 0x8000fffe

NAMES = ("rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15")
REG = {n: getattr(X, "UC_X86_REG_" + n.upper()) for n in NAMES + ("rsp", "rip", "eflags")}
KEPT = ("rbx", "rbp", "r12", "r13", "r14", "r15")
# The general registers in the order of their encoding.
GPR_ORDER = ("rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi") + tuple("r%d" % i for i in range(8, 16))

# CPUID as the hypervisor answers it: (leaf, subleaf) -> EAX, EBX, ECX, EDX.
HV_LEAVES = {
    (0, 0): (0x10, 0x68747541, 0x444d4163, 0x69746e65),
    (1, 0): (0x00a00f11, 0x05020800, 0xfef8320b, 0x178bfbff),       # initial APIC id 5
    (7, 0): (0, 0x219c91a9, 0x0040068c, 0x10),                       # CET shadow stacks (ECX bit 7)
    (0xb, 0): (1, 2, 0x100, 5),                                       # x2APIC id 5
    (0xd, 1): (0xf, 0x3c0, 0, 0),
    (0x80000000, 0): (0x80000021, 0x68747541, 0x444d4163, 0x69746e65),
    (0x8000001f, 0): (0x0001b40f, 0x00004073, 0x1fd, 1),             # SEV; encryption bit 51
}

# The SNP CPUID table as the launch fixed it: leaf, subleaf, XCR0 and XSS
# inputs, EAX, EBX, ECX, EDX. Its values differ from the hypervisor's, so
# that the source of an answer shows.
TABLE = [
    (0, 0, 0, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65),
    (1, 0, 0, 0, 0x00a00f12, 0x00020800, 0xfef8320b, 0x178bf9ff),   # APIC id and EDX bit 9 for the hypervisor
    (7, 0, 0, 0, 0, 0x219c91a9, 0x0040069c, 0x10),                  # OSPKE set: the guest's CR4 decides
    (0xb, 0, 0, 0, 1, 2, 0x100, 0),
    (0xb, 1, 0, 0, 4, 8, 0x201, 0),
    (0x80000000, 0, 0, 0, 0x80000021, 0x68747541, 0x444d4163, 0x69746e65),
    (0x8000001f, 0, 0, 0, 0x0001b41f, 0x00004073, 0x1fd, 1),
]

UNACCEPTED_GUID = struct.pack("<IHH8B", 0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31)


def term(reason_set, code):
    return ("terminated", reason_set, code)


class Platform:
    """The processor's privileged side, the hypervisor and the SVSM of an
    SEV guest. status: the SEV status MSR; vmpl: the guest's VMPL (an SVSM
    serves below VMPL 0); versions: the GHCB protocol versions announced;
    features: the hypervisor's feature bits; msr_answer and ghcb_answer may
    replace an answer (they get the request or the exit record and return
    the response word, or a dict of returned GHCB fields, or None for the
    built-in answer); psc_refused: pages whose state change the
    hypervisor refuses (error code 1); svsm_busy: calls the SVSM answers
    busy first."""

    def __init__(self, status, vmpl=0, versions=(1, 2), features=0x1, msr_answer=None, ghcb_answer=None,
                 psc_refused=(), svsm_busy=0, port_in=None):
        self.status, self.vmpl, self.versions, self.features = status, vmpl, versions, features
        # The MSRs a guest reads without a #VC: the GHCB MSR, the SEV status,
        # the SVSM calling area's address and IA32_XSS (CET user and
        # supervisor state enabled), which the processor keeps in the
        # guest's own saved state.
        self.msrs = {MSR_GHCB: 0, MSR_SEV_STATUS: status, MSR_SVSM_CAA: CAA, MSR_XSS: 0x1800}
        self.msr_answer, self.ghcb_answer, self.psc_refused = msr_answer, ghcb_answer, set(psc_refused)
        self.svsm_busy = svsm_busy
        self.port_in = dict(port_in or {})   # port -> values read in turn
        self.rmp = {}                  # page -> "shared", "private" or "validated"; absent: validated
        self.registered = None         # the GHCB's registered address
        self.events = []               # what the guest asked of the platform, in order
        self.exits = []                # the GHCB page exits, as the guest left the page
        self.io = []                   # port output: (port, size, value)
        self.rdrand = 0x1234567890abcdef
        self.tsc = 0x0000001200345678

    def state(self, page):
        return self.rmp.get(page, "validated")

    # -- the processor ------------------------------------------------------

    def trap(self, m, name, extra, addr):
        """Carries out one trapped instruction; False stops the guest."""
        if name in ("rdmsr", "wrmsr"):
            msr = m.reg("rcx") & 0xffffffff
            if msr not in self.msrs or (name == "wrmsr" and msr != MSR_GHCB):
                return m.fail("%s of MSR %#x" % (name, msr))
            if name == "rdmsr":
                m.set(rax=self.msrs[msr] & 0xffffffff, rdx=self.msrs[msr] >> 32)
            else:
                self.msrs[msr] = (m.reg("rdx") & 0xffffffff) << 32 | m.reg("rax") & 0xffffffff
            return True
        if name == "vmgexit":
            return self.vmgexit(m)
        if name == "pvalidate":
            return self.pvalidate(m)
        if name == "rmpadjust":
            return self.rmpadjust(m)
        if name == "rdrand":
            m.set(**{GPR_ORDER[extra]: self.rdrand, "eflags": m.reg("eflags") & ~0x8d5 | FLAG_CF})
            return True
        if name == "hlt":
            m.outcome = ("halted", addr)
            return False
        return m.fail("%s executed" % name)

    def pvalidate(self, m):
        """PVALIDATE (AMD APM vol. 3): RAX the page's address, ECX the page
        size (0 4 KiB, 1 2 MiB), EDX 1 validate or 0 rescind. RAX 0 and
        the carry flag set when the state was already so; RAX 1 (FAIL_INPUT)
        for an address not aligned to the size or operands out of range, 6
        (FAIL_SIZEMISMATCH) for a 2 MiB page whose pages differ. Only VMPL 0
        validates; a page the hypervisor owns is no guest page to validate."""
        va, size, validate = m.reg("rax"), m.reg("rcx") & 0xffffffff, m.reg("rdx") & 0xffffffff
        self.events.append(("pvalidate", va, size, validate))
        if self.vmpl:
            return m.fail("PVALIDATE at VMPL %d" % self.vmpl)
        span = 0x200000 if size == 1 else 0x1000
        result, unchanged = 0, False
        if size > 1 or validate > 1 or va & (span - 1):
            result = 1
        else:
            states = {self.state(p) for p in range(va, va + span, 0x1000)}
            if "shared" in states:
                return m.fail("PVALIDATE of a page the hypervisor owns (%#x)" % va)
            if len(states) > 1:
                result = 6
            else:
                new = "validated" if validate else "private"
                unchanged = states == {new}
                for p in range(va, va + span, 0x1000):
                    self.rmp[p] = new
        m.set(rax=result, eflags=m.reg("eflags") & ~0x8d5 | (FLAG_CF if unchanged else 0))
        return True

    def rmpadjust(self, m):
        """RMPADJUST (AMD APM vol. 3): RAX the page, RCX the size, RDX the
        target VMPL (bits 7:0) and its permissions (15:8) and the VMSA bit
        (16). Only a more privileged VMPL may adjust another's: a target at
        or above the guest's own is FAIL_PERMISSION (2)."""
        va, size, attrs = m.reg("rax"), m.reg("rcx"), m.reg("rdx")
        self.events.append(("rmpadjust", va, size, attrs))
        target = attrs & 0xff
        if size > 1 or va & ((0x200000 if size else 0x1000) - 1) or attrs >> 17 or target > 3:
            result = 1
        elif target <= self.vmpl:
            result = 2
        else:
            result = 0
        m.set(rax=result)
        return True

    # -- the hypervisor -------------------------------------------------------

    def vmgexit(self, m):
        word = self.msrs[MSR_GHCB]
        code = word & 0xfff
        if code == 0:
            return self.ghcb_exit(m, word)
        if code == 0x016:
            return self.svsm_call(m, word)
        self.events.append(("msr", word))
        if code == 0x100:
            if word >> 24:
                return m.fail("malformed termination request %#x" % word)
            m.outcome = term(word >> 12 & 0xf, word >> 16 & 0xff)
            return False
        response = self.msr_answer(word) if self.msr_answer else None
        if response is None:
            response = self.msr_protocol(m, word)
            if response is None:
                return False
        self.msrs[MSR_GHCB] = response
        return True

    def msr_protocol(self, m, word):
        """The GHCB MSR protocol's answer; None for a malformed request."""
        code, data = word & 0xfff, word >> 12
        if code == 0x002 and not data:
            return 0x001 | self.versions[1] << 48 | self.versions[0] << 32 | 51 << 24
        if code == 0x004 and not data & 0x3ffff:
            value = HV_LEAVES.get((word >> 32, 0), (0, 0, 0, 0))[word >> 30 & 3]
            return 0x005 | (word & 0xc0000000) | value << 32
        if code == 0x012 and self.status & SEV_SNP:
            self.registered = word & ~0xfff
            return 0x013 | self.registered
        if code == 0x014 and not word >> 56 and word >> 52 & 0xf in (1, 2):
            page = word & 0xffffffffff000
            if page in self.psc_refused:
                return 0x015 | 1 << 32
            if word >> 52 & 0xf == 2:
                self.rmp[page] = "shared"
            elif self.state(page) == "shared":
                self.rmp[page] = "private"
            return 0x015
        if code == 0x080 and not data:
            return 0x081 | self.features << 12
        m.fail("malformed GHCB MSR request %#x" % word)
        return None

    def ghcb_exit(self, m, gpa):
        uc = m.uc
        g = bytearray(uc.mem_read(gpa, 0x1000))
        field = lambda name: struct.unpack_from("<Q", g, GHCB[name])[0]
        valid = int.from_bytes(g[VALID:VALID + 16], "little")
        has = lambda name: valid >> (GHCB[name] // 8) & 1
        record = {n: field(n) for n in GHCB if has(n)}
        record.update(gpa=gpa, valid=valid, usage=struct.unpack_from("<I", g, USAGE)[0],
                      version=struct.unpack_from("<H", g, VERSION)[0], shared=bytes(g[SHARED:SHARED + SHARED_SIZE]))
        self.exits.append(record)
        # The hypervisor sees the page only when the guest shares it.
        if self.status & SEV_SNP:
            if gpa != self.registered:
                return self.refuse(m, gpa, g, record, NOT_REGISTERED)
            if self.state(gpa) != "shared":
                return m.fail("GHCB exit with the page %#x private" % gpa)
        else:
            entry, _ = m.walk(gpa)
            if not entry & 1 or entry & ENC_MASK:
                return m.fail("GHCB exit with the page %#x mapped %s" % (gpa, "encrypted" if entry & 1 else "nowhere"))
        if record["usage"]:
            return self.refuse(m, gpa, g, record, INVALID_USAGE)
        if not all(has(n) for n in ("exit_code", "info1", "info2")):
            return self.refuse(m, gpa, g, record, MISSING_INPUT)
        code, info1, info2 = field("exit_code"), field("info1"), field("info2")
        if code == EXIT_TERMINATE:
            m.outcome = ("terminated by the GHCB", info1 & 0xf, info1 >> 4 & 0xff, info2)
            return False
        if not self.versions[0] <= record["version"] <= self.versions[1]:
            return self.refuse(m, gpa, g, record, INVALID_INPUT)
        needs = {EXIT_CPUID: ("rax", "rcx", "xcr0"), EXIT_RDTSC: (), EXIT_RDTSCP: ()}
        if code == EXIT_IOIO:
            size = info1 >> 4 & 7
            if size not in (1, 2, 4) or info1 >> 7 & 7 not in (1, 2, 4):
                return self.refuse(m, gpa, g, record, INVALID_INPUT)
            if info1 & 4:
                if not has("scratch"):
                    return self.refuse(m, gpa, g, record, MISSING_INPUT)
                low = gpa + SHARED
                scratch = field("scratch")
                if not low <= scratch <= low + SHARED_SIZE or info2 * size > low + SHARED_SIZE - scratch:
                    return self.refuse(m, gpa, g, record, INVALID_SCRATCH)
            elif not info1 & 1 and not has("rax"):
                return self.refuse(m, gpa, g, record, MISSING_INPUT)
        elif code not in needs:
            return self.refuse(m, gpa, g, record, INVALID_EVENT)
        elif not all(has(n) for n in needs[code]):
            return self.refuse(m, gpa, g, record, MISSING_INPUT)
        returned = self.ghcb_answer(record) if self.ghcb_answer else None
        if returned is None:
            returned = self.answer_exit(g, gpa, code, info1, info2, field)
        self.give_back(uc, gpa, g, returned)
        return True

    def answer_exit(self, g, gpa, code, info1, info2, field):
        if code == EXIT_CPUID:
            regs = HV_LEAVES.get((field("rax") & 0xffffffff, field("rcx") & 0xffffffff), (0, 0, 0, 0))
            return dict(zip(("rax", "rbx", "rcx", "rdx"), regs), info1=0, info2=0)
        if code in (EXIT_RDTSC, EXIT_RDTSCP):
            out = {"rax": self.tsc & 0xffffffff, "rdx": self.tsc >> 32, "info1": 0, "info2": 0}
            if code == EXIT_RDTSCP:
                out["rcx"] = 0x7
            return out
        port, size = info1 >> 16, info1 >> 4 & 7
        count = info2 if info1 & 4 else 1
        values = []
        for i in range(count):
            if info1 & 1:
                queue = self.port_in.get(port, [])
                values.append(queue.pop(0) if queue else 0)
            elif info1 & 4:
                at = field("scratch") - gpa + i * size
                self.io.append((port, size, int.from_bytes(g[at:at + size], "little")))
            else:
                self.io.append((port, size, field("rax") & ((1 << 8 * size) - 1)))
        out = {"info1": 0, "info2": 0}
        if info1 & 1 and info1 & 4:
            for i, v in enumerate(values):
                at = field("scratch") - gpa + i * size
                g[at:at + size] = v.to_bytes(size, "little")
        elif info1 & 1:
            out["rax"] = values[0]
        return out

    def refuse(self, m, gpa, g, record, reason):
        record["refused"] = reason
        self.give_back(m.uc, gpa, g, {"info1": 2, "info2": reason})
        return True

    @staticmethod
    def give_back(uc, gpa, g, returned):
        """Writes the returned fields and marks exactly them valid."""
        valid = 0
        for name, value in returned.items():
            struct.pack_into("<Q", g, GHCB[name], value)
            valid |= 1 << GHCB[name] // 8
        g[VALID:VALID + 16] = valid.to_bytes(16, "little")
        uc.mem_write(gpa, bytes(g))

    def svsm_call(self, m, word):
        """A call into the SVSM (run VMPL 0). Core protocol call 1 validates
        or rescinds the pages of the request list at RCX: a 16-bit count, a
        16-bit index of the next entry, then 64-bit entries (bits 1:0 the
        size, bit 2 validate, bits 63:12 the frame). The SVSM takes the
        call when the calling area's call-pending byte is 1 and clears it."""
        uc = m.uc
        regs = {n: m.reg(n) for n in ("rax", "rcx", "rdx", "r8", "r9")}
        pending = uc.mem_read(CAA, 1)[0]
        listed = m.read(regs["rcx"], "HHI")[:2] + m.read(regs["rcx"] + 8, "Q") if regs["rcx"] == CAA + 8 else ()
        self.events.append(("svsm", word, regs, pending, listed))
        if m.reg("eflags") & FLAG_IF:
            m.fail("SVSM call with interrupts enabled")
        if word != 0x016 or not self.vmpl:
            return m.fail("SVSM call with the request %#x at VMPL %d" % (word, self.vmpl))
        if pending == 1:
            uc.mem_write(CAA, b"\0")
            if self.svsm_busy:
                self.svsm_busy -= 1
                result = 0x80000007
            elif regs["rax"] != 1 or not listed or regs["rdx"] or regs["r8"] or regs["r9"]:
                result = 0x80000005       # an invalid parameter
            else:
                count, nxt, entry = listed
                result = 0
                for i in range(nxt, count):
                    entry, = m.read(regs["rcx"] + 8 + 8 * i, "Q")
                    page, validate = entry & ~0xfff, entry >> 2 & 1
                    if entry & 0xb or self.state(page) == "shared" or \
                            self.state(page) == ("validated" if validate else "private"):
                        result = 0x80000005
                        break
                    self.rmp[page] = "validated" if validate else "private"
                    uc.mem_write(regs["rcx"] + 2, struct.pack("<H", i + 1))
            m.set(rax=result)
        self.msrs[MSR_GHCB] = 0x017
        return True


def intercepted(op):
    """The exit code of an instruction that an SEV-ES guest may not execute
    (bytes op), or None."""
    i = 0
    while op[i] in (0x66, 0x67, 0xf2, 0xf3, 0x2e, 0x36, 0x3e, 0x26, 0x64, 0x65):
        i += 1
    if 0x40 <= op[i] <= 0x4f:
        i += 1
    o = op[i:]
    if o[:2] == b"\x0f\xa2":
        return EXIT_CPUID
    if o[:2] == b"\x0f\x31":
        return EXIT_RDTSC
    if o[:3] == b"\x0f\x01\xf9":
        return EXIT_RDTSCP
    if 0x6c <= o[0] <= 0x6f or 0xe4 <= o[0] <= 0xe7 or 0xec <= o[0] <= 0xef:
        return EXIT_IOIO
    return None


class Machine(LongMode):
    """The image at BASE, memory below it up to LOW_END, the platform p."""

    def __init__(self, img, p):
        super().__init__(img, BASE)
        self.p = p
        self.uc.mem_map(0, LOW_END)
        self.problems, self.vcs, self.outcome, self.error = [], [], None, None
        self.stack_top = self.sym("entry_stack_top")
        self.plain = {}
        # The handlers the entry stubs call are compiled code: they expect
        # what a call under the System V ABI gives them.
        self.handlers = {self.sym(n): n for n in ("vc_handler_msr_only", "vc_handler_with_ghcb")}

    def reg(self, n):
        return self.uc.reg_read(REG[n])

    def set(self, **regs):
        for n, v in regs.items():
            self.uc.reg_write(REG[n], v)

    def fail(self, problem):
        self.problems.append(problem)
        self.outcome = ("stopped", problem)
        return False

    def on_instruction(self, uc, addr):
        if addr in self.handlers and (self.reg("eflags") & FLAG_DF or self.reg("rsp") % 16 != 8):
            self.fail("%s entered with flags %#x and the stack pointer %#x: not as a call leaves them"
                      % (self.handlers[addr], self.reg("eflags"), self.reg("rsp")))
            uc.emu_stop()
            return
        # The image's code does not change: what each of its instructions
        # is to the processor is worked out once.
        plain = self.plain.get(addr)
        if plain:
            return
        op = bytes(uc.mem_read(addr, 16))
        if not self.base <= addr < self.image_end:
            if addr != CALLER:
                self.fail("ran outside the image, at %#x" % addr)
                uc.emu_stop()
                return
        elif plain is None:
            self.plain[addr] = intercepted(op) is None and op[:2] not in (b"\x0f\x32", b"\x0f\x30") \
                and trapped_at(uc, addr) is None
            if self.plain[addr]:
                return
        code = intercepted(op) if self.p.status & SEV_ES else None
        if op[:2] in (b"\x0f\x32", b"\x0f\x30") and self.reg("rcx") & 0xffffffff not in self.p.msrs:
            code = EXIT_MSR
        if code:
            self.vcs.append((addr, code))
            if len(self.vcs) > 64:
                self.fail("#VC after #VC at %#x: the instruction never finishes" % addr)
                uc.emu_stop()
                return
            handler = self.deliver(29, code, addr)
            if isinstance(handler, str):
                self.fail("#VC not delivered: " + handler)
                uc.emu_stop()
            else:
                uc.reg_write(X.UC_X86_REG_RIP, handler)
            return
        if op[:2] == b"\x0f\xa2" or intercepted(op):
            self.fail("%s executed at %#x without SEV-ES" % (op[:3].hex(), addr))
            uc.emu_stop()
            return
        trap = trapped_at(uc, addr)
        if trap:
            name, length, extra = trap
            if self.p.trap(self, name, extra, addr):
                uc.reg_write(X.UC_X86_REG_RIP, addr + length)
            else:
                uc.emu_stop()

    def run(self, start, stops, limit=3000000):
        self.stops, self.left_to, self.outcome, self.error = set(stops), None, None, None
        try:
            self.uc.emu_start(start, 0, count=limit)
        except UcError as e:
            self.error = "%s at %#x" % (e, self.reg("rip"))

    def call(self, name, *args, flags=0x2):
        """Calls a routine of the image (System V) on its own boot stack,
        with distinct values in the callee-saved registers."""
        self.caller = {n: 0xca11e4000000000 | i for i, n in enumerate(NAMES)}
        self.set(**self.caller)
        for n, v in zip(("rdi", "rsi", "rdx", "rcx", "r8", "r9"), args):
            self.set(**{n: v})
        self.sp = self.stack_top - 0x10 - 8
        self.uc.mem_write(self.sp, struct.pack("<Q", RETURN))
        self.set(rsp=self.sp, eflags=flags)
        self.run(self.sym(name), [RETURN])

    def ended(self):
        """What ended the run, for the messages."""
        if self.error:
            return "emulation stopped: " + self.error
        if self.outcome:
            return "%s" % (self.outcome,)
        if self.left_to is not None:
            return "ran to %#x" % self.left_to
        return "stopped at %#x (the instruction limit, or address 0)" % self.reg("rip")

    def returned(self):
        """Problems with the return from the last call."""
        problems = list(self.problems)
        if self.left_to != RETURN:
            return problems + ["did not return: " + self.ended()]
        if self.reg("rsp") != self.sp + 8:
            problems.append("stack pointer %#x after the return, %#x expected" % (self.reg("rsp"), self.sp + 8))
        problems += ["%s is %#x after the call" % (n, self.reg(n)) for n in KEPT if self.reg(n) != self.caller[n]]
        return problems

    def terminated(self, expected):
        """Problems unless the guest ended with the outcome expected."""
        if self.outcome != expected:
            return ["ended with %s, expected %s" % (self.ended(), expected)]
        return []

    def byte(self, name):
        return self.uc.mem_read(self.sym(name), 1)[0]

    def word(self, name):
        return self.u64(self.sym(name))

    # -- #VC from an instruction outside the image ---------------------------

    def raise_at(self, code, regs, exit_code=None):
        """Executes the instruction bytes `code` at CALLER, interrupting code
        that holds regs (the others distinct values; "eflags" the flags, by
        default the arithmetic ones set) on a stack pointer 8 bytes off the
        16-byte alignment. With exit_code, a #VC with that exit code is
        delivered for the instruction instead, whatever it is."""
        self.uc.mem_write(CALLER, code)
        before = {n: 0x5eed00000000 | i << 8 for i, n in enumerate(NAMES)}
        before.update(regs)
        flags = before.pop("eflags", FLAGS_IN)
        self.set(**before)
        sp = self.stack_top - 0x208
        self.set(rsp=sp, eflags=flags)
        self.vcs, self.problems = [], []
        self.before, self.flags_before, self.sp_before = before, flags, sp
        start = CALLER
        if exit_code is not None:
            self.vcs.append((CALLER, exit_code))
            start = self.deliver(29, exit_code, CALLER)
            if isinstance(start, str):
                self.fail("#VC not delivered: " + start)
                return
        self.run(start, [CALLER + len(code)])

    def after_vc(self, out, length):
        """Problems with the return from a #VC at CALLER: back past the
        instruction's length bytes, the registers in out as given, the
        others, the stack pointer and the flags as they were."""
        problems = list(self.problems)
        if not self.vcs or self.vcs[0][0] != CALLER:
            problems.append("no #VC from the instruction")
        if self.left_to != CALLER + length:
            return problems + ["did not come back to %#x: %s" % (CALLER + length, self.ended())]
        for n in NAMES:
            want = out.get(n, self.before[n])
            if self.reg(n) != want:
                problems.append("%s is %#x, expected %#x" % (n, self.reg(n), want))
        if self.reg("rsp") != self.sp_before:
            problems.append("stack pointer %#x after the #VC, %#x before" % (self.reg("rsp"), self.sp_before))
        if self.reg("eflags") & 0xfd7 != self.flags_before & 0xfd7:
            problems.append("flags %#x after the #VC, %#x before" % (self.reg("eflags"), self.flags_before))
        return problems


# ---------------------------------------------------------------------------
# The records a loader hands over

def cpuid_page(rows=TABLE):
    data = struct.pack("<I12x", len(rows))
    for r in rows:
        data += struct.pack("<IIQQIIII8x", *r)
    return data.ljust(0x1000, b"\0")


def write_records(m, blob=False, vmpl=0):
    """The boot parameter page with 64-bit firmware facts whose
    configuration tables hold the unaccepted-memory table; with blob, a
    kind-7 node naming the CC blob, its CPUID page and secrets page."""
    uc = m.uc
    page = bytearray(0x1000)
    struct.pack_into("<I", page, 0x13c, 0xdeadbeef)                     # cc_blob_phys32, cleared by the start-up
    struct.pack_into("<II", page, 0x1c0, 0x34364c45, SYSTAB)             # "EL64", the system table
    struct.pack_into("<Q", page, 0x250, NODE if blob else 0)             # boot_data_head
    uc.mem_write(PAGE, bytes(page))
    uc.mem_write(NODE, struct.pack("<QIII", 0, 7, 4, BLOB))
    uc.mem_write(BLOB, struct.pack("<IIQIIQII", 0x45444d41, 0, SECRETS, 0x1000, 0, CPUID_PAGE, 0x1000, 0))
    uc.mem_write(CPUID_PAGE, cpuid_page())
    secrets = bytearray(0x1000)
    struct.pack_into("<QQ", secrets, 0x148, 0x1000, CAA)
    secrets[0x15c] = vmpl
    uc.mem_write(SECRETS, bytes(secrets))
    uc.mem_write(SYSTAB + 0x68, struct.pack("<QQ", 1, SYSTAB + 0x100))
    uc.mem_write(SYSTAB + 0x100, UNACCEPTED_GUID + struct.pack("<Q", UNACCEPTED))


def boot(img, p, blob=False, through="build_boot_ident_maps"):
    """A machine taken through the 64-bit entry's SEV steps in their order
    (the move left out): the first interrupt table, the start-up, the
    second table, the boot map. Returns it and the problems met."""
    m = Machine(img, p)
    write_records(m, blob, p.vmpl)
    for name, args in (("idt_setup_before_move", ()), ("sev_startup", (PAGE,)),
                       ("idt_setup_after_move", ()), ("build_boot_ident_maps", (PAGE,))):
        m.call(name, *args)
        problems = m.returned()
        if problems:
            return m, ["%s: %s" % (name, x) for x in problems]
        if name == through:
            break
    return m, []


def msr_cpuid(leaf):
    return [("msr", leaf << 32 | reg << 30 | 0x004) for reg in range(4)]


def gate(m, vector):
    low, high = m.read(m.sym("varnu::early_idt") + 16 * vector, "QQ")
    handler = (low & 0xffff) | (low >> 48 & 0xffff) << 16 | (high & 0xffffffff) << 32
    return handler, low >> 16 & 0xffff, low >> 32 & 0xff, low >> 40 & 0xff, high >> 32


def check_gates(m, expected):
    """Problems with the loaded table: at early_idt, limit 0x1ff, and the
    gates of expected (vector -> stub) present trap gates of selector 0x10
    on the interrupted stack, all others empty."""
    problems = []
    _, base, limit, _ = m.uc.reg_read(X.UC_X86_REG_IDTR)
    if (base, limit) != (m.sym("varnu::early_idt"), 0x1ff):
        problems.append("IDT loaded at %#x limit %#x" % (base, limit))
    for v in range(32):
        got = gate(m, v)
        if v in expected:
            want = (m.sym(expected[v]), 0x10, 0, 0x8f, 0)
            if got != want:
                problems.append("gate %d is %s, expected %s" % (v, [hex(x) for x in got], expected[v]))
        elif any(got):
            problems.append("gate %d is filled" % v)
    return problems


# ---------------------------------------------------------------------------
# The start-up under SEV-ES, over the MSR protocol, with the first-stage
# handler answering its CPUIDs.

def hv_cpuid_wrong_kind(word):
    return 0x001 if word & 0xfff == 0x004 and word >> 32 == 0x8000001f else None


def hv_max_ext_too_low(word):
    return 0x8000001e << 32 | (word & 0xc0000000) | 0x005 if word == 0x80000000 << 32 | 0x004 else None


# The start-up's requests: CPUID 0x80000000 and 0x8000001f, both asked again
# after the search for a CC blob, then the SEV information.
STARTUP_REQUESTS = (msr_cpuid(0x80000000) + msr_cpuid(0x8000001f)) * 2 + [("msr", 0x002)]

# what, platform, outcome (None: returns), the MSR protocol requests before
# the termination request, if any
STARTUP_ES = [
    ("agrees version 2 of 1-2", Platform(SEV | SEV_ES), None, STARTUP_REQUESTS),
    ("agrees version 1 of 1-1", Platform(SEV | SEV_ES, versions=(1, 1)), None, STARTUP_REQUESTS),
    ("no version in common: (0, 1)", Platform(SEV | SEV_ES, versions=(3, 4)), term(0, 1), STARTUP_REQUESTS),
    ("SEV information of the wrong kind: (0, 1)",
     Platform(SEV | SEV_ES, msr_answer=lambda w: 0x003 if w == 0x002 else None), term(0, 1), STARTUP_REQUESTS),
    ("a CPUID response of the wrong kind in the first stage: (0, 0)",
     Platform(SEV | SEV_ES, msr_answer=hv_cpuid_wrong_kind), term(0, 0),
     msr_cpuid(0x80000000) + msr_cpuid(0x8000001f)[:1]),
    ("highest extended leaf 0x8000001e in the first stage: (0, 0)",
     Platform(SEV | SEV_ES, msr_answer=hv_max_ext_too_low), term(0, 0), msr_cpuid(0x80000000)),
]


def requests_seen(p, expected, outcome):
    """Problems unless the MSR protocol requests were those expected, then
    the termination request of the outcome, if any."""
    if outcome:
        expected = expected + [("msr", 0x100 | outcome[1] << 12 | outcome[2] << 16)]
    asked = [e for e in p.events if e[0] == "msr"]
    if asked != expected:
        return ["MSR protocol requests %s, expected %s" % ([hex(e[1]) for e in asked], [hex(e[1]) for e in expected])]
    return []


def check_startup_es(img, what, p, outcome, requests):
    m = Machine(img, p)
    write_records(m)
    m.call("idt_setup_before_move")
    problems = m.returned() + check_gates(m, {29: "vc_entry_stub_first"})
    m.call("sev_startup", PAGE)
    problems += requests_seen(p, requests, outcome)
    if outcome:
        return problems + m.terminated(outcome)
    problems += m.returned()
    if [v[1] for v in m.vcs] != [EXIT_CPUID] * 4:
        problems.append("#VCs %s, expected one for each of the four CPUIDs" % m.vcs)
    got = (m.word("sev_msr_snapshot"), m.word("cc_encrypt_mask"), m.read(m.sym("varnu::ghcb_protocol_level"), "H")[0],
           m.byte("varnu::validate_needs_touch"), m.read(PAGE + 0x13c, "I")[0])
    want = (SEV | SEV_ES, ENC_MASK, min(p.versions[1], 2), 1, 0)
    if got != want:
        problems.append("status, encryption mask, protocol version, touch rule, CC blob address %s, expected %s"
                        % ([hex(x) for x in got], [hex(x) for x in want]))
    return problems


# ---------------------------------------------------------------------------
# The start-up under SEV-SNP with a CC blob: the CPUID table installed, the
# VMPL probed with RMPADJUST, the secrets page read below VMPL 0.

# what, VMPL, hypervisor features, outcome (None: returns)
STARTUP_SNP = [
    ("at VMPL 0", 0, 0x1, None),
    ("at VMPL 2 below an SVSM", 2, 0x21, None),
    ("at VMPL 2, the hypervisor without multiple VMPLs: (1, 3)", 2, 0x1, term(1, 3)),
]


def check_startup_snp(img, what, vmpl, features, outcome):
    p = Platform(SEV | SEV_ES | SEV_SNP, vmpl=vmpl, features=features)
    m, problems = boot(img, p, blob=True, through="idt_setup_before_move")
    m.call("sev_startup", PAGE)
    adjusts = [e for e in p.events if e[0] == "rmpadjust"]
    if adjusts != [("rmpadjust", m.sym("varnu::ghcb_static_page"), 0, 1)]:
        problems.append("RMPADJUST %s, expected the GHCB page, 4 KiB, VMPL 1 without permissions" % adjusts)
    # After the table is in, the start-up's CPUIDs are answered from it.
    problems += requests_seen(p, msr_cpuid(0x80000000) + msr_cpuid(0x8000001f) + [("msr", 0x002), ("msr", 0x080)],
                              outcome)
    if outcome:
        return problems + m.terminated(outcome)
    problems += m.returned()
    table = bytearray(cpuid_page()[:0xc10])
    if vmpl:
        # The SVSM's presence shows in every 0x8000001f row.
        for i, row in enumerate(TABLE):
            if row[0] == 0x8000001f:
                struct.pack_into("<I", table, 16 + 48 * i + 0x18, row[4] | 1 << 28)
    if bytes(m.uc.mem_read(m.sym("varnu::snp_cpuid_local"), 0xc10)) != bytes(table):
        problems.append("the installed table differs from the CPUID page")
    got = (m.read(m.sym("varnu::snp_top_leaf_std"), "I")[0], m.read(m.sym("varnu::snp_top_leaf_ext"), "I")[0],
           m.read(PAGE + 0x13c, "I")[0], m.byte("varnu::guest_vmpl"), m.word("varnu::svsm_area_phys"),
           m.word("sev_msr_snapshot"), m.word("cc_encrypt_mask"))
    want = (0xd, 0x80000021, BLOB, vmpl, CAA if vmpl else 0, SEV | SEV_ES | SEV_SNP, ENC_MASK)
    if got != want:
        problems.append("top leaves, blob, VMPL, calling area, status, mask %s, expected %s"
                        % ([hex(x) for x in got], [hex(x) for x in want]))
    return problems


# ---------------------------------------------------------------------------
# CPUID answered from the SNP CPUID table by the first-stage handler (the
# table's fix-ups ask the hypervisor over the MSR protocol).

# what, leaf, subleaf, the answer, the leaves asked of the hypervisor
TABLE_FIRST = [
    ("leaf 1: APIC id and on-chip APIC from the hypervisor", 1, 0,
     (0x00a00f12, 0x05020800, 0xfef8320b, 0x178bfbff), msr_cpuid(1)),
    ("leaf 0x80000000: the table alone", 0x80000000, 0, TABLE[5][4:], []),
    ("leaf 7: OSPKE from CR4", 7, 0, (0, 0x219c91a9, 0x0040068c, 0x10), []),
    ("leaf 0xb subleaf 1: x2APIC id of subleaf 0", 0xb, 1, (4, 8, 0x201, 5), msr_cpuid(0xb)),
    ("leaf 5, not in the table, below the highest: zeros", 5, 0, (0, 0, 0, 0), []),
]


def check_table_first(img, what, leaf, subleaf, answer, asked):
    p = Platform(SEV | SEV_ES | SEV_SNP)
    m, problems = boot(img, p, blob=True, through="sev_startup")
    if problems:
        return problems
    before = len(p.events)
    m.raise_at(b"\x0f\xa2", {"rax": 0xffffffff00000000 | leaf, "rcx": 0xffffffff00000000 | subleaf})
    problems += m.after_vc(dict(zip(("rax", "rbx", "rcx", "rdx"), answer)), 2)
    if p.events[before:] != asked:
        problems.append("asked the hypervisor %s, expected %s" % (p.events[before:], asked))
    return problems


# ---------------------------------------------------------------------------
# The second-stage handler under SEV-ES: each instruction's #VC answered
# through the GHCB page.

def io_info(port, size, string=False, rep=False, into=False, seg_ds=False):
    return (port << 16 | 0x200 | size << 4 | (8 if rep else 0) | (4 if string else 0) | (1 if into else 0)
            | (3 << 10 if seg_ds else 0))


# what, bytes, registers in, port input, the exit (code, info1, info2,
# fields sent), registers out, (address, bytes) stored there (None: not
# checked), port output, RIP advance
SECOND = [
    ("CPUID leaf 0", b"\x0f\xa2", {"rax": 0xffffffff00000000, "rcx": 0x1234567800000000}, {},
     (EXIT_CPUID, 0, 0, {"rax": 0xffffffff00000000, "rcx": 0x1234567800000000, "xcr0": 1}),
     dict(zip(("rax", "rbx", "rcx", "rdx"), HV_LEAVES[(0, 0)])), None, [], 2),
    ("CPUID leaf 0xd subleaf 1: XSS sent, the processor probed in the handler (nested #VCs)", b"\x0f\xa2",
     {"rax": 0xd, "rcx": 1}, {}, (EXIT_CPUID, 0, 0, {"rax": 0xd, "rcx": 1, "xcr0": 1, "xss": 0x1800}),
     dict(zip(("rax", "rbx", "rcx", "rdx"), HV_LEAVES[(0xd, 1)])), None, [], 2),
    ("OUT DX, AL", b"\xee", {"rax": 0x1234, "rdx": 0x3d5}, {},
     (EXIT_IOIO, io_info(0x3d5, 1), 0, {"rax": 0x34}), {}, None, [(0x3d5, 1, 0x34)], 1),
    ("OUT 0x80, AL", b"\xe6\x80", {"rax": 0x5a, "rdx": 0x3f8}, {},
     (EXIT_IOIO, io_info(0x80, 1), 0, {"rax": 0x5a}), {}, None, [(0x80, 1, 0x5a)], 2),
    ("OUT DX, AX", b"\x66\xef", {"rax": 0xffffbeef, "rdx": 0x1f0}, {},
     (EXIT_IOIO, io_info(0x1f0, 2), 0, {"rax": 0xbeef}), {}, None, [(0x1f0, 2, 0xbeef)], 2),
    ("IN AL, DX keeps the rest of RAX", b"\xec", {"rax": 0xffffffffffffff00, "rdx": 0x3fd}, {0x3fd: [0xab]},
     (EXIT_IOIO, io_info(0x3fd, 1, into=True), 0, {"rax": 0}), {"rax": 0xffffffffffffffab}, None, [], 1),
    ("IN EAX, DX clears bits 63:32", b"\xed", {"rax": 0xffffffffffffffff, "rdx": 0xcfc}, {0xcfc: [0x80861237]},
     (EXIT_IOIO, io_info(0xcfc, 4, into=True), 0, {"rax": 0}), {"rax": 0x80861237}, None, [], 1),
    ("REP OUTSB", b"\xf3\x6e", {"rsi": DATA, "rcx": 5, "rdx": 0x3f8}, {},
     (EXIT_IOIO, io_info(0x3f8, 1, string=True, rep=True, seg_ds=True), 5, {}),
     {"rsi": DATA + 5, "rcx": 0}, None, [(0x3f8, 1, b) for b in b"hello"], 2),
    ("OUTSW without REP: one word, RCX kept", b"\x66\x6f", {"rsi": DATA, "rcx": 7, "rdx": 0x1f0}, {},
     (EXIT_IOIO, io_info(0x1f0, 2, string=True, seg_ds=True), 1, {}),
     {"rsi": DATA + 2, "rcx": 7}, None, [(0x1f0, 2, 0x6568)], 2),
    ("REP OUTSD", b"\xf3\x6f", {"rsi": DATA + 1, "rcx": 1, "rdx": 0xcfc}, {},
     (EXIT_IOIO, io_info(0xcfc, 4, string=True, rep=True, seg_ds=True), 1, {}),
     {"rsi": DATA + 5, "rcx": 0}, None, [(0xcfc, 4, 0x6f6c6c65)], 2),
    ("REP INSW", b"\xf3\x66\x6d", {"rdi": DATA + 0x100, "rcx": 2, "rdx": 0x1f0}, {0x1f0: [0x1122, 0x3344]},
     (EXIT_IOIO, io_info(0x1f0, 2, string=True, rep=True, into=True), 2, {}),
     {"rdi": DATA + 0x104, "rcx": 0}, (DATA + 0x100, b"\x22\x11\x44\x33"), [], 3),
    ("REP INSB backwards (DF set)", b"\xf3\x6c", {"rdi": DATA + 0x202, "rcx": 3, "rdx": 0x60,
                                               "eflags": FLAGS_IN | FLAG_DF}, {0x60: [1, 2, 3]},
     (EXIT_IOIO, io_info(0x60, 1, string=True, rep=True, into=True), 3, {}),
     {"rdi": DATA + 0x1ff, "rcx": 0}, (DATA + 0x1ff, b"\x00\x03\x02\x01\x00"), [], 2),
    ("RDTSC", b"\x0f\x31", {"rax": 0xffffffffffffffff, "rdx": 0xffffffffffffffff}, {},
     (EXIT_RDTSC, 0, 0, {}), {"rax": 0x00345678, "rdx": 0x12}, None, [], 2),
]


def check_second_gates_and_ghcb(m):
    """After the first #VC: the second table's gates, the GHCB page shared
    in the boot map (its 4 KiB entry without the encryption bit, the next
    page's with it) and in use."""
    problems = check_gates(m, {2: "nmi_entry_stub", 14: "pf_entry_stub", 29: "vc_entry_stub_second"})
    ghcb = m.sym("varnu::ghcb_static_page")
    entry, level = m.walk(ghcb)
    after, _ = m.walk(ghcb + 0x1000)
    if level != 1 or entry & (ENC_MASK | 1) != 1 or entry & 0xffffffffff000 != ghcb:
        problems.append("the GHCB page's entry is %#x at level %d, expected a shared 4 KiB page" % (entry, level))
    if not after & 1 or not after & ENC_MASK:
        problems.append("the page after the GHCB's lost its encryption bit")
    if m.word("varnu::ghcb_current") != ghcb:
        problems.append("ghcb_current is %#x" % m.word("varnu::ghcb_current"))
    return problems


def check_second(img):
    """Every instruction of SECOND on one guest, in turn: the GHCB page is
    prepared at the first #VC and used by all."""
    ports = {}
    for case in SECOND:
        ports.update(case[3])
    p = Platform(SEV | SEV_ES, port_in={k: list(v) for k, v in ports.items()})
    m, problems = boot(img, p)
    if problems:
        return [("second stage: boot", problems)]
    m.uc.mem_write(DATA, b"hello")
    results = []
    for what, code, regs, _, exit_, out, written, io, length in SECOND:
        before_exits, before_io = len(p.exits), len(p.io)
        m.raise_at(code, regs)
        problems = m.after_vc(out, length)
        # One exit for each #VC: the instruction's last, after those of the
        # #VCs the handler raised itself.
        exits = p.exits[before_exits:]
        if len(exits) != len(m.vcs) or any(not m.base <= a < m.image_end for a, _ in m.vcs[1:]):
            problems.append("%d GHCB exits for the #VCs %s" % (len(exits), [(hex(a), c) for a, c in m.vcs]))
        if exits:
            e = exits[-1]
            sent = {n: e[n] for n in ("rax", "rbx", "rcx", "rdx", "xss", "xcr0") if n in e}
            got = (e.get("exit_code"), e.get("info1"), e.get("info2"), sent, e["gpa"], e["usage"], e["version"])
            want = exit_[:4] + (m.sym("varnu::ghcb_static_page"), 0, 2)
            if got != want:
                problems.append("GHCB exit %s, expected %s" % (got, want))
            if exit_[1] & 4 and e.get("scratch") != m.sym("varnu::ghcb_static_page") + SHARED:
                problems.append("scratch area %s, expected the shared buffer" % e.get("scratch"))
        if p.io[before_io:] != io:
            problems.append("port output %s, expected %s" % (p.io[before_io:], io))
        if written and bytes(m.uc.mem_read(written[0], len(written[1]))) != written[1]:
            problems.append("stored %s, expected %s" % (bytes(m.uc.mem_read(written[0], len(written[1]))),
                                                        written[1]))
        if not results:
            problems += check_second_gates_and_ghcb(m)
        results.append(("second stage: " + what, problems))
        m.problems = []
    return results


def hv_exception(record):
    return {"info1": 1, "info2": 0x80000b0d}   # #GP with error code 0 for the guest


# what, bytes, registers, the exit code delivered (None: the processor's),
# platform, outcome
SECOND_ENDS = [
    ("an exception asked for by the hypervisor: (0, 0)", b"\x0f\xa2", {"rax": 0}, None,
     Platform(SEV | SEV_ES, ghcb_answer=hv_exception), term(0, 0)),
    ("a register the hypervisor did not mark valid: (0, 0)", b"\x0f\xa2", {"rax": 0}, None,
     Platform(SEV | SEV_ES, ghcb_answer=lambda r: {"rax": 1, "rbx": 2, "rcx": 3, "info1": 0, "info2": 0}), term(0, 0)),
    ("the CPUID exit code for RDTSCP's bytes: (0, 0)", b"\x0f\x01\xf9", {}, EXIT_CPUID,
     Platform(SEV | SEV_ES), term(0, 0)),
    ("RDTSC under Secure TSC: (0, 0)", b"\x0f\x31", {}, None,
     Platform(SEV | SEV_ES | 1 << 11), term(0, 0)),
]


def check_second_ends(img, what, code, regs, exit_code, p, outcome):
    m, problems = boot(img, p)
    if problems:
        return problems
    m.raise_at(code, regs, exit_code)
    return problems + m.terminated(outcome)


# ---------------------------------------------------------------------------
# SEV-SNP: the GHCB page made shared at its first use and private again when
# the interrupt table is dropped; CPUID from the table through the GHCB.

def check_ghcb_life(img):
    """Under SEV-SNP at VMPL 0: the first #VC (CPUID leaf 1 from the table,
    whose fix-up asks the hypervisor through the GHCB) rescinds the GHCB
    page's validation, makes it shared and registers it; drop_boot_idt
    makes it private, validates it again and unmaps it."""
    p = Platform(SEV | SEV_ES | SEV_SNP)
    m, problems = boot(img, p, blob=True)
    if problems:
        return problems
    ghcb = m.sym("varnu::ghcb_static_page")
    start = len(p.events)
    m.raise_at(b"\x0f\xa2", {"rax": 1, "rcx": 0})
    problems += m.after_vc(dict(zip(("rax", "rbx", "rcx", "rdx"), (0x00a00f12, 0x05020800, 0xfef8320b, 0x178bfbff))), 2)
    expected = [("pvalidate", ghcb, 0, 0), ("msr", ghcb | 2 << 52 | 0x014), ("msr", ghcb | 0x012)]
    if p.events[start:] != expected:
        problems.append("first use: %s, expected the page rescinded, made shared and registered" % p.events[start:])
    exits = [(e.get("exit_code"), e.get("rax"), e.get("rcx"), e.get("xcr0")) for e in p.exits]
    if exits != [(EXIT_CPUID, 1, 0, 1)]:
        problems.append("GHCB exits %s, expected the table's fix-up asking leaf 1" % exits)
    if p.state(ghcb) != "shared":
        problems.append("the GHCB page is %s" % p.state(ghcb))
    problems += check_second_gates_and_ghcb(m)

    start = len(p.events)
    m.call("varnu::drop_boot_idt")
    problems += m.returned()
    changes = [e for e in p.events[start:] if e[0] == "pvalidate" or e[1] & 0xfff == 0x014]
    if changes != [("msr", ghcb | 1 << 52 | 0x014), ("pvalidate", ghcb, 0, 1)]:
        problems.append("retirement: %s, expected the page made private, then validated" % changes)
    entry, level = m.walk(ghcb)
    if p.state(ghcb) != "validated" or entry & (ENC_MASK | 1) != ENC_MASK or level != 1:
        problems.append("after retirement the page is %s, its entry %#x at level %d, expected private and "
                        "not present" % (p.state(ghcb), entry, level))
    _, base, limit, _ = m.uc.reg_read(X.UC_X86_REG_IDTR)
    if (base, limit) != (0, 0) or m.word("varnu::ghcb_current"):
        problems.append("IDT %#x limit %#x, ghcb_current %#x" % (base, limit, m.word("varnu::ghcb_current")))
    return problems


# ---------------------------------------------------------------------------
# Memory acceptance under SEV-SNP: the unaccepted-memory table found among
# the firmware's configuration tables, a span's units accepted page by page.

def unaccepted_table(bits):
    return struct.pack("<IIQQ", 1, UNIT, ACCEPT_BASE, 1) + bytes([bits])


class Touches:
    """Accesses to memory being accepted, checked against the RMP: the guest
    reads or writes a page only once it is validated."""

    def __init__(self, m, low, high):
        self.problems = []
        m.uc.hook_add(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, self.on_access, m.p, low, high - 1)

    def on_access(self, uc, access, addr, size, value, p):
        if p.state(addr & ~0xfff) != "validated" and len(self.problems) < 3:
            self.problems.append("touched %#x while %s" % (addr, p.state(addr & ~0xfff)))


REFUSED_PAGE = ACCEPT_BASE + 0x3000

# what, bitmap, span, the ranges accepted, the bitmap afterwards, outcome
ACCEPT = [
    ("two runs of a span", 0b1101, (ACCEPT_BASE + 0x1000, 2 * UNIT + 0x1000),
     [(ACCEPT_BASE, ACCEPT_BASE + UNIT), (ACCEPT_BASE + 2 * UNIT, ACCEPT_BASE + 3 * UNIT)], 0b1000, None),
    ("a page-state change refused: (1, 1), the unit left marked", 0b0001, (ACCEPT_BASE, UNIT),
     [(ACCEPT_BASE, REFUSED_PAGE)], 0b0001, term(1, 1)),
]


def check_accept(img, what, bits, span, ranges, bits_after, outcome):
    p = Platform(SEV | SEV_ES | SEV_SNP, psc_refused=[REFUSED_PAGE] if outcome else [])
    region = range(ACCEPT_BASE, ACCEPT_BASE + 4 * UNIT)
    for page in region[::0x1000]:
        p.rmp[page] = "shared"
    m, problems = boot(img, p, blob=True)
    if problems:
        return problems
    m.uc.mem_write(UNACCEPTED, unaccepted_table(bits))
    touches = Touches(m, region.start, region.stop)
    m.call("varnu::unaccepted_table_find")
    if m.reg("rax") & 0xff != 1 or m.word("varnu::unaccepted_memory_table_addr") != UNACCEPTED:
        problems.append("the table was not found: %s" % m.ended())
    start = len(p.events)
    m.call("varnu::accept_unaccepted_span", *span)
    problems += touches.problems
    problems += m.terminated(outcome) if outcome else m.returned()
    # Each page made private, then validated, in ascending order.
    accepted = [pg for low, high in ranges for pg in range(low, high, 0x1000)]
    expected = [e for pg in accepted for e in (("msr", pg | 1 << 52 | 0x014), ("pvalidate", pg, 0, 1))]
    if outcome:
        expected.append(("msr", REFUSED_PAGE | 1 << 52 | 0x014))
    changes = [e for e in p.events[start:] if (e[0] == "pvalidate" and e[1] in region)
               or (e[0] == "msr" and e[1] & 0xfff == 0x014 and e[1] & 0xffffffffff000 in region)]
    if changes != expected:
        i = next((i for i, (a, b) in enumerate(zip(changes, expected)) if a != b), min(len(changes), len(expected)))
        problems.append("%d page changes, expected %d; the first difference at %d: %s, expected %s"
                        % (len(changes), len(expected), i, changes[i:i + 1], expected[i:i + 1]))
    left = m.uc.mem_read(UNACCEPTED + 24, 1)[0]
    if left != bits_after:
        problems.append("bitmap %#x after the acceptance, expected %#x" % (left, bits_after))
    if outcome:
        return problems
    accepted = set(accepted)
    wrong = [hex(pg) for pg in region[::0x1000] if p.state(pg) != ("validated" if pg in accepted else "shared")]
    if wrong:
        problems.append("pages in the wrong state: %s..." % wrong[:4])
    return problems + msr_kept(m)


def msr_kept(m):
    """The page-state changes and SVSM calls give the GHCB MSR back as they
    found it: here the registration's response that the GHCB preparation
    (at the first #VC) left in it."""
    ghcb = m.sym("varnu::ghcb_static_page")
    if m.p.msrs[MSR_GHCB] != ghcb | 0x013:
        return ["the GHCB MSR holds %#x, not %#x as before" % (m.p.msrs[MSR_GHCB], ghcb | 0x013)]
    return []


def check_accept_svsm(img):
    """Below VMPL 0 the SVSM validates: the GHCB page's rescission at its
    first use and each accepted page, the first call answered busy."""
    p = Platform(SEV | SEV_ES | SEV_SNP, vmpl=2, features=0x21, svsm_busy=1)
    for page in (ACCEPT_BASE, ACCEPT_BASE + 0x1000):
        p.rmp[page] = "shared"
    m, problems = boot(img, p, blob=True)
    if problems:
        return problems
    start = len(p.events)
    m.call("varnu::accept_phys_range", ACCEPT_BASE, ACCEPT_BASE + 0x2000, flags=0x2 | FLAG_IF)
    problems += m.returned()
    if not m.reg("eflags") & FLAG_IF:
        problems.append("interrupts left disabled")
    ghcb = m.sym("varnu::ghcb_static_page")
    seq = []
    for e in p.events[start:]:
        if e[0] == "msr" and e[1] & 0xfff == 0x014:
            seq.append(("psc", e[1] & 0xffffffffff000, e[1] >> 52))
        elif e[0] == "svsm":
            seq.append(("svsm", e[1], e[2]["rax"], e[2]["rcx"], e[3], e[4]))
    # The request list: one entry, none done, the page with bit 2 to validate.
    svsm = lambda pg, v: ("svsm", 0x016, 1, CAA + 8, 1, (1, 0, pg | v << 2))
    expected = [svsm(ghcb, 0), svsm(ghcb, 0), ("psc", ghcb, 2)]
    for pg in (ACCEPT_BASE, ACCEPT_BASE + 0x1000):
        expected += [("psc", pg, 1), svsm(pg, 1)]
    if seq != expected:
        problems.append("page changes and SVSM calls %s, expected %s" % (seq, expected))
    if any(e[0] == "pvalidate" for e in p.events):
        problems.append("PVALIDATE executed below VMPL 0")
    states = [p.state(pg) for pg in (ACCEPT_BASE, ACCEPT_BASE + 0x1000)] + [p.state(ghcb)]
    if states != ["validated", "validated", "shared"]:
        problems.append("page states %s" % states)
    return problems + msr_kept(m)


def check_feature_gate(img):
    """A status bit the image cannot support (bit 4): after the boot map is
    live the guest asks to be ended through the GHCB page, with the bits."""
    p = Platform(SEV | SEV_ES | SEV_SNP | 1 << 4)
    m, problems = boot(img, p, blob=True, through="idt_setup_after_move")
    if problems:
        return problems
    m.call("build_boot_ident_maps", PAGE)
    problems += m.terminated(("terminated by the GHCB", 0, 2, 1 << 4))
    e = p.exits[-1] if p.exits else {}
    if e.get("gpa") != m.sym("varnu::ghcb_static_page") or set(e) & {"rax", "rbx", "rcx", "rdx", "xcr0"}:
        problems.append("the termination event %s, expected from the GHCB page with its three fields only" % e)
    return problems


def check_validate_unchanged(img):
    """A page already validated: PVALIDATE changes nothing (carry set), and
    the guest ends (1, 2)."""
    p = Platform(SEV | SEV_ES | SEV_SNP)
    m, problems = boot(img, p, blob=True)
    if problems:
        return problems
    m.call("varnu::snp_convert_to_guest_page", ACCEPT_BASE)
    if [e for e in p.events if e[0] == "pvalidate"] != [("pvalidate", ACCEPT_BASE, 0, 1)]:
        problems.append("PVALIDATEs %s" % [e for e in p.events if e[0] == "pvalidate"])
    return problems + m.terminated(term(1, 2))


def main():
    img = load_from_args()
    results = [("start-up, SEV-ES: " + c[0], check_startup_es(img, *c)) for c in STARTUP_ES]
    results += [("start-up, SEV-SNP with a CC blob " + c[0], check_startup_snp(img, *c)) for c in STARTUP_SNP]
    results += [("first stage, CPUID table: " + c[0], check_table_first(img, *c)) for c in TABLE_FIRST]
    results += check_second(img)
    results += [("second stage: " + c[0], check_second_ends(img, *c)) for c in SECOND_ENDS]
    results.append(("SEV-SNP: the GHCB page shared at first use and private again when retired",
                    check_ghcb_life(img)))
    results += [("acceptance: " + c[0], check_accept(img, *c)) for c in ACCEPT]
    results.append(("acceptance through the SVSM at VMPL 2", check_accept_svsm(img)))
    results.append(("validation of a page already validated: (1, 2)", check_validate_unchanged(img)))
    results.append(("SEV-SNP feature check: an unsupported status bit ends the guest through the GHCB",
                    check_feature_gate(img)))
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
