#!/usr/bin/env python3
"""Runs the image's TDCALL wrappers, their bytes as the image file holds
them, in an emulated processor in 64-bit mode with the protected-mode part,
the stack and the argument record above 4 GiB. TDCALL is carried out by a
fake TDX module that records the registers it is handed and answers as the
published interface does: RAX the completion status; for TDG.VP.VMCALL
(leaf 0) the host may change every register that the RCX bitmap exposes,
RCX itself comes back unchanged; for the other leaves the outputs are RCX,
RDX and R8-R11. Every value the module hands back is a distinct marker, so
that one left in a register after the return shows.

Cases: the assembly wrapper that passes all thirteen registers
(`varnu_tdcall_full`, also through `tdx_tdcall_full`), the two wrappers of
six registers (`tdx_tdcall_in`, `tdx_tdcall_inout`), the hypercall
`tdx_vmcall` and the port functions built on it.

  tdcall_test.py --elf varnu-pm.elf --image varnu.img

Exit status 0 when every case passes, 1 otherwise, 77 when the emulator is
missing.
"""
import struct
import sys

from linked_image import Emulated, UcError, UC_MODE_64, X, \
    load_from_args, report, trapped_at, writes_outside

BASE = 0x7ffe00000000      # the protected-mode part, above 4 GiB
STACK_TOP = 0x7fff00000000
RETURN = 0x9000            # a page of HLT: the callers' return address

NAMES = ("rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
         "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15")
REG = {n: getattr(X, "UC_X86_REG_" + n.upper()) for n in NAMES}
# The argument record, in its order; the TDVMCALL bitmap bit of each
# register is its number in NAMES.
RECORD = ("rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rbx", "rdi", "rsi")
KEPT = ("rbx", "rbp", "r12", "r13", "r14", "r15")        # callee-saved
CLEARED = ("rcx", "rdx", "r8", "r9", "r10", "r11", "rdi")  # zero after varnu_tdcall_full
EXPOSE_ALL = 0xffcc         # RDX, RBX, RSI, RDI, R8-R15: what a TDVMCALL can hand to the host
OUTPUTS = ("rcx", "rdx", "r8", "r9", "r10", "r11")         # outputs of the other leaves


def marker(name):
    """The value the module hands back in a register: never a value the
    caller had, never 0."""
    return 0x5eed000000000000 | NAMES.index(name) << 8 | 0xa5


class TdxModule:
    """What sits behind TDCALL. `status` is RAX on return; `host` gives the
    values the host returns for a TDVMCALL (default: a marker in every
    exposed register)."""

    def __init__(self, status=0, host=None):
        self.status, self.host = status, host
        self.calls = []            # registers seen at each TDCALL

    def tdcall(self, uc):
        seen = {n: uc.reg_read(REG[n]) for n in NAMES}
        self.calls.append(seen)
        if seen["rax"] == 0:
            exposed = [n for n in NAMES if seen["rcx"] >> NAMES.index(n) & 1 and n not in ("rax", "rcx", "rsp")]
            returned = self.host(seen) if self.host else {n: marker(n) for n in exposed}
            stray = [n for n in returned if n not in exposed]
            if stray:
                raise AssertionError("the host cannot return %s: not exposed" % stray)
        else:
            returned = {n: marker(n) for n in OUTPUTS}
        for n, v in returned.items():
            uc.reg_write(REG[n], v)
        uc.reg_write(REG["rax"], self.status)
        return returned


class Machine(Emulated):
    """A 64-bit processor with the image at BASE, a stack below STACK_TOP
    and a page of HLT at RETURN; stops at the routines named in stop_at."""

    def __init__(self, img, module, stop_at=()):
        super().__init__(img, UC_MODE_64, BASE)
        self.module = module
        uc = self.uc
        uc.mem_map(STACK_TOP - 0x10000, 0x10000)
        uc.mem_map(RETURN, 0x1000)
        uc.mem_write(RETURN, b"\xf4" * 0x1000)
        self.stops = {BASE + img.addr(n): n for n in stop_at}
        self.returned, self.stopped_at, self.problems = [], None, []

    def on_instruction(self, uc, addr):
        if addr in self.stops:
            self.stopped_at = self.stops[addr]
            uc.emu_stop()
            return
        trap = trapped_at(uc, addr)
        if not trap:
            return
        if trap[0] == "tdcall":
            try:
                self.returned.append(self.module.tdcall(uc))
            except AssertionError as e:
                self.problems.append(str(e))
                uc.emu_stop()
                return
            uc.reg_write(X.UC_X86_REG_RIP, addr + trap[1])
        else:
            self.problems.append("%s executed at %#x" % (trap[0], addr))
            uc.emu_stop()

    def call(self, name, args, record=None, caller=None):
        """Calls name with the integer arguments args (System V); record, a
        dict of fields, is laid out in the caller's frame and its address is
        appended to the arguments. caller: the registers set before the
        call. Returns the stack pointer at entry and the record's address."""
        uc = self.uc
        frame = STACK_TOP - 0x400
        rec_addr = frame + 0x100
        if record is not None:
            uc.mem_write(rec_addr, struct.pack("<13Q", *(record.get(n, 0) for n in RECORD)))
            args = list(args) + [rec_addr]
        self.caller = dict(caller or {})
        for n, v in self.caller.items():
            uc.reg_write(REG[n], v)
        for n, v in zip(("rdi", "rsi", "rdx", "rcx"), args):
            uc.reg_write(REG[n], v)
        sp = frame
        uc.mem_write(sp, struct.pack("<Q", RETURN))
        uc.reg_write(REG["rsp"], sp)
        self.error = None
        try:
            uc.emu_start(BASE + self.img.addr(name), 0, count=20000)
        except UcError as e:
            self.error = "%s at %#x" % (e, uc.reg_read(X.UC_X86_REG_RIP))
        self.sp, self.rec_addr = sp, rec_addr
        return sp, rec_addr

    def record(self):
        return dict(zip(RECORD, struct.unpack("<13Q", self.uc.mem_read(self.rec_addr, 13 * 8))))

    def reg(self, n):
        return self.uc.reg_read(REG[n])

    def returned_normally(self):
        problems = list(self.problems)
        if self.error:
            problems.append("emulation stopped: " + self.error)
        elif self.stopped_at:
            problems.append("reached " + self.stopped_at)
        elif self.left_to != RETURN:
            problems.append("did not return (%s)" % (hex(self.left_to) if self.left_to else "instruction limit"))
        elif self.reg("rsp") != self.sp + 8:
            problems.append("stack pointer %#x after the return, %#x expected" % (self.reg("rsp"), self.sp + 8))
        return problems

    def kept(self, names=KEPT):
        return ["%s is %#x after the call, %#x before" % (n, self.reg(n), self.caller[n])
                for n in names if self.reg(n) != self.caller[n]]


# What the caller holds in every register at the call: distinct values, so
# that one passed where it does not belong shows.
CALLER = {n: 0xca11e4000000000 | NAMES.index(n) for n in NAMES if n not in ("rsp", "rax")}


def input_record(rcx=EXPOSE_ALL):
    rec = {n: 0x1ec0000000000000 | i << 4 | 7 for i, n in enumerate(RECORD)}
    rec["rcx"] = rcx
    return rec


# ---------------------------------------------------------------------------
# varnu_tdcall_full

# what, entry, leaf, record rcx (the TDVMCALL bitmap), module
FULL = [
    ("TDVMCALL, every register exposed", "varnu_tdcall_full", 0, EXPOSE_ALL, TdxModule()),
    ("TDVMCALL through tdx_tdcall_full", "varnu::tdx_tdcall_full", 0, EXPOSE_ALL, TdxModule()),
    ("TDVMCALL exposing R10-R15 only", "varnu_tdcall_full", 0, 0xfc00, TdxModule()),
    ("another leaf: outputs in RCX, RDX, R8-R11", "varnu_tdcall_full", 1, 0, TdxModule()),
    ("a failed call: the status comes back", "varnu_tdcall_full", 6, 0x40000000, TdxModule(status=0xc000010000000000)),
    ("TDVMCALL failed by the module", "varnu_tdcall_full", 0, EXPOSE_ALL, TdxModule(status=0x8000000000000001)),
]


def check_full(img, what, entry, leaf, rcx, module):
    m = Machine(img, module)
    rec_in = input_record(rcx)
    m.call(entry, [leaf], rec_in, CALLER)
    problems = m.returned_normally()
    if len(module.calls) != 1:
        return problems + ["%d TDCALLs" % len(module.calls)]
    seen, returned = module.calls[0], m.returned[0]
    handed = {n: seen[n] for n in RECORD}
    if seen["rax"] != leaf or handed != rec_in:
        problems.append("the module got rax %#x and %s, expected the leaf and the record"
                        % (seen["rax"], {n: hex(v) for n, v in handed.items() if v != rec_in[n]}))
    if problems:
        return problems
    if m.reg("rax") != module.status:
        problems.append("returned %#x, the status was %#x" % (m.reg("rax"), module.status))
    # The record holds every register as the module left it.
    expected = {n: returned.get(n, rec_in[n]) for n in RECORD}
    got = m.record()
    if got != expected:
        problems.append("record after the call differs in %s" % [n for n in RECORD if got[n] != expected[n]])
    problems += m.kept()
    problems += ["%s is %#x, not 0" % (n, m.reg(n)) for n in CLEARED if m.reg(n)]
    leaked = [n for n in NAMES if n != "rax" and m.reg(n) in returned.values()]
    if leaked:
        problems.append("what the module returned is still in %s" % leaked)
    problems += writes_outside(m.writes, (m.sp - 0x100, m.sp), (m.rec_addr, m.rec_addr + 13 * 8))
    return problems


# ---------------------------------------------------------------------------
# tdx_tdcall_in and tdx_tdcall_inout

def check_partial(img, what, entry, writes_back):
    module = TdxModule(status=0x77)
    m = Machine(img, module)
    rec_in = input_record(0x1234000)
    m.call(entry, [1], rec_in, CALLER)
    problems = m.returned_normally()
    if len(module.calls) != 1:
        return problems + ["%d TDCALLs" % len(module.calls)]
    seen = module.calls[0]
    if seen["rax"] != 1 or any(seen[n] != rec_in[n] for n in OUTPUTS):
        problems.append("the module got %s, expected RAX = 1 and RCX, RDX, R8-R11 from the record"
                        % {n: hex(seen[n]) for n in ("rax",) + OUTPUTS})
    if m.reg("rax") != 0x77:
        problems.append("returned %#x, the status was 0x77" % m.reg("rax"))
    expected = {n: marker(n) if writes_back and n in OUTPUTS else rec_in[n] for n in RECORD}
    got = m.record()
    if got != expected:
        problems.append("record after the call differs in %s" % [n for n in RECORD if got[n] != expected[n]])
    problems += m.kept()
    ranges = [(m.sp - 0x100, m.sp)] + ([(m.rec_addr, m.rec_addr + 6 * 8)] if writes_back else [])
    problems += writes_outside(m.writes, *ranges)
    return problems


PARTIAL = [
    ("tdx_tdcall_in: writes nothing back", "varnu::tdx_tdcall_in", False),
    ("tdx_tdcall_inout: RCX, RDX, R8-R11 back", "varnu::tdx_tdcall_inout", True),
]


# ---------------------------------------------------------------------------
# tdx_vmcall and the port functions

def host_io(status, value):
    """A host that answers the I/O hypercall: R10 the status, R11 the value
    read; every other exposed register as it was handed over."""
    return lambda seen: {"r10": status, "r11": value}


def check_vmcall(img):
    """tdx_vmcall: RCX is the bitmap whatever the record held, the leaf is 0,
    the host's status comes back; a failed TDCALL goes to the fatal stop."""
    problems = []
    module = TdxModule(host=host_io(0x1f, 0))
    m = Machine(img, module, stop_at=["varnu::tdx_vmcall_fatal"])
    rec_in = {n: 0 for n in RECORD}
    rec_in.update(rcx=0x1234, r11=30, r12=1, r14=0x80)
    m.call("varnu::tdx_vmcall", [], rec_in, CALLER)
    problems += m.returned_normally()
    if module.calls:
        seen = module.calls[0]
        if (seen["rax"], seen["rcx"]) != (0, EXPOSE_ALL):
            problems.append("TDCALL with rax %#x rcx %#x" % (seen["rax"], seen["rcx"]))
    if m.reg("rax") != 0x1f:
        problems.append("returned %#x, the host said 0x1f" % m.reg("rax"))
    problems += m.kept()
    module = TdxModule(status=5)
    m = Machine(img, module, stop_at=["varnu::tdx_vmcall_fatal"])
    m.call("varnu::tdx_vmcall", [], rec_in, CALLER)
    if m.stopped_at != "varnu::tdx_vmcall_fatal":
        problems.append("a failed TDCALL did not stop (%s)" % (m.returned_normally() or "returned"))
    return problems


# what, function, arguments (with junk above the parameter's width, which
# the callee may not use), host status and value, expected R12-R15, the
# result (low 8 bits) or None
PORTS = [
    ("tdx_port_in8", "varnu::tdx_port_in8", [0xdead03fd], 0, 0x123456a9, (1, 0, 0x3fd, 0), 0xa9),
    ("tdx_port_in8 refused by the host", "varnu::tdx_port_in8", [0x60], 1, 0x42, (1, 0, 0x60, 0), 0xff),
    ("tdx_port_out8", "varnu::tdx_port_out8", [0x1234565a, 0xffff0080], 0, 0, (1, 1, 0x80, 0x5a), None),
    ("tdx_port_out8 refused: ignored", "varnu::tdx_port_out8", [0x5a, 0x80], 3, 0, (1, 1, 0x80, 0x5a), None),
    ("tdx_port_out16", "varnu::tdx_port_out16", [0x1234beef, 0xbeef03f8], 0, 0, (2, 1, 0x3f8, 0xbeef), None),
]


def check_port(img, what, entry, args, status, value, r12_r15, result):
    module = TdxModule(host=host_io(status, value))
    m = Machine(img, module, stop_at=["varnu::tdx_vmcall_fatal"])
    m.call(entry, args, None, CALLER)
    problems = m.returned_normally()
    if len(module.calls) != 1:
        return problems + ["%d TDCALLs" % len(module.calls)]
    seen = module.calls[0]
    expected = dict.fromkeys(("rdx", "rbx", "rsi", "rdi", "r8", "r9", "r10"), 0)
    expected.update(rax=0, rcx=EXPOSE_ALL, r11=30, r12=r12_r15[0], r13=r12_r15[1], r14=r12_r15[2], r15=r12_r15[3])
    wrong = {n: hex(seen[n]) for n in expected if seen[n] != expected[n]}
    if wrong:
        problems.append("the host got %s" % wrong)
    if result is not None and m.reg("rax") & 0xff != result:
        problems.append("result %#x, expected %#x" % (m.reg("rax") & 0xff, result))
    problems += m.kept()
    problems += writes_outside(m.writes, (m.sp - 0x200, m.sp))
    return problems


def main():
    img = load_from_args()
    results = [("tdcall_full: " + c[0], check_full(img, *c)) for c in FULL]
    results += [(c[0], check_partial(img, *c)) for c in PARTIAL]
    results.append(("tdx_vmcall", check_vmcall(img)))
    results += [(c[0], check_port(img, *c)) for c in PORTS]
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
