#!/usr/bin/env python3
"""Runs the setup program's own assembly where the host tests replace it,
its bytes as the image file holds them, in an emulated processor in real
mode, the program loaded at offset 0 of segment 0x1000 as a boot loader puts
it (tests/image/linked_image.py):

- the start-up, entered at the jump of offset 0x200 through CS 0x1020 as
  loaders do, up to the call of setup_main: the stack it makes when the
  loader's SS is not our segment (above the heap the loader granted or above
  our data, past the segment's end), the loader's own stack when SS is ours,
  one segment in CS, DS, ES and SS, and the zero-initialised data cleared;
- call_pre_switch_callback, called as the C++ code calls it, with loader
  routines that change what they may and what they may not;
- leave_real_mode up to the jump into 32-bit code, with and without a
  callback: the callback comes first and replaces our own interrupt and NMI
  switch-off.

  start_emulated_test.py --elf setup.elf --image varnu.img

Exit status 0 when every case passes, 1 otherwise, 77 when the emulator is
missing.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "image"))
from linked_image import LinkedSetup, RealMode, X, first_of, load_from_args, report, writes_outside  # noqa: E402

SEG = 0x1000               # the setup program's segment
OTHER_SS = 0x8000          # a loader's stack segment that is not ours
HDR_STATE_BITS, HDR_SCRATCH_LIMIT = 0x211, 0x224
HEAP_GRANTED = 0x80
# The room a stack made by the start-up keeps above the heap end or the data
# end: more than 1 KiB, since formatted output alone takes 1 KiB of stack.
RESERVE = 0x800
FLAG_IF, FLAG_DF = 0x200, 0x400

SEGMENTS = {"DS": X.UC_X86_REG_DS, "ES": X.UC_X86_REG_ES, "FS": X.UC_X86_REG_FS, "GS": X.UC_X86_REG_GS,
            "SS": X.UC_X86_REG_SS}
GPRS = {"EAX": X.UC_X86_REG_EAX, "EBX": X.UC_X86_REG_EBX, "ECX": X.UC_X86_REG_ECX, "EDX": X.UC_X86_REG_EDX,
        "ESI": X.UC_X86_REG_ESI, "EDI": X.UC_X86_REG_EDI, "EBP": X.UC_X86_REG_EBP}


def u16(m, linear):
    return struct.unpack("<H", m.read(linear, 2))[0]


def u32(m, linear):
    return struct.unpack("<I", m.read(linear, 4))[0]


# ---------------------------------------------------------------------------
# The start-up

def data_end(s):
    return s.addr("setup_data_end")


def default_limit(s):
    return struct.unpack_from("<H", s.data, HDR_SCRATCH_LIMIT)[0]


# what, the loader's SS and ESP, the heap granted (None: the header as
# written), the scratch limit (None: the header's), the stack top made
# (of the setup program: s).
STARTUP = [
    ("our segment: the loader's stack kept", SEG, 0x9000, None, None, lambda s: 0x9000),
    ("our segment: an unaligned stack pointer rounded down, its high half dropped", SEG, 0xdead9ffe, True, None,
     lambda s: 0x9ffc),
    ("our segment: a stack pointer of 0 is the top of the segment", SEG, 0, True, None, lambda s: 0xfffc),
    ("another segment, heap granted: above the heap", OTHER_SS, 0x7000, True, None,
     lambda s: default_limit(s) + RESERVE),
    ("another segment, heap granted up to 0xf000", OTHER_SS, 0x7000, True, 0xf000, lambda s: 0xf000 + RESERVE),
    ("another segment, no heap granted: above our data", OTHER_SS, 0x7000, False, None,
     lambda s: data_end(s) + RESERVE),
    ("another segment, heap ending at our data", OTHER_SS, 0x7000, True, "data_end",
     lambda s: data_end(s) + RESERVE),
    ("another segment, heap ending inside our data: above our data", OTHER_SS, 0x7000, True, 0x1000,
     lambda s: data_end(s) + RESERVE),
    ("another segment, heap ending at 0", OTHER_SS, 0x7000, True, 0, lambda s: data_end(s) + RESERVE),
    ("another segment, heap up to 0xfc00: past the segment's end", OTHER_SS, 0x7000, True, 0xfc00,
     lambda s: 0xfffc),
    ("another segment, heap ending where the stack reaches the segment's end", OTHER_SS, 0x7000, True,
     0x10000 - RESERVE, lambda s: 0xfffc),
    ("another segment, heap ending 11 bytes lower: no wrap, rounded down", OTHER_SS, 0x7000, True,
     0x10000 - RESERVE - 11, lambda s: 0xfff4),
]


def check_startup(s, what, ss, esp, granted, limit, top_of):
    m = RealMode(s, SEG)
    base = SEG << 4
    if granted is not None:
        bits = s.data[HDR_STATE_BITS] & ~HEAP_GRANTED | (HEAP_GRANTED if granted else 0)
        m.uc.mem_write(base + HDR_STATE_BITS, bytes([bits]))
    if limit is not None:
        limit = data_end(s) if limit == "data_end" else limit
        m.uc.mem_write(base + HDR_SCRATCH_LIMIT, struct.pack("<H", limit))
    top = top_of(s)
    zero_start, zero_end = m.linear("setup_zero_data_start"), m.linear("setup_data_end")
    # What the zero-fill must clear, and the loader's stack with its words.
    m.uc.mem_write(zero_start, b"\x5a" * (zero_end - zero_start))
    loader_stack = (ss << 4) + (esp & 0xffff)
    if ss != SEG:
        m.uc.mem_write(loader_stack - 0x10, b"\x3c" * 0x20)
    uc = m.uc
    uc.reg_write(X.UC_X86_REG_DS, SEG)
    for name in ("ES", "FS", "GS"):
        uc.reg_write(SEGMENTS[name], 0x5000)
    uc.reg_write(X.UC_X86_REG_SS, ss)
    uc.reg_write(X.UC_X86_REG_ESP, esp)
    uc.reg_write(X.UC_X86_REG_EFLAGS, 0x2 | FLAG_DF)   # the loader's direction flag set, interrupts off
    m.stops = {m.linear("setup_main")}
    m.run(SEG + 0x20, 0)
    if m.stopped_at is None:
        return ["did not reach setup_main: " + m.outcome()]
    problems = []
    segs = {name: uc.reg_read(SEGMENTS[name]) for name in ("DS", "ES", "SS")}
    segs["CS"] = uc.reg_read(X.UC_X86_REG_CS)
    if any(v != SEG for v in segs.values()):
        problems.append("segments %s, expected all %#x" % ({k: hex(v) for k, v in segs.items()}, SEG))
    # setup_main is called with a 32-bit return address.
    sp = uc.reg_read(X.UC_X86_REG_ESP)
    if sp != top - 4:
        problems.append("stack pointer %#x at setup_main, expected %#x (the top %#x less the return address)"
                        % (sp, (top - 4) & 0xffffffff, top))
    flags = uc.reg_read(X.UC_X86_REG_EFLAGS)
    if not flags & FLAG_IF or flags & FLAG_DF:
        problems.append("flags %#x: expected interrupts on and the direction flag clear" % flags)
    if m.read(zero_start, zero_end - zero_start) != bytes(zero_end - zero_start):
        problems.append("zero-initialised data not cleared")
    if m.read(zero_end, 1) != bytes([RealMode.FILL]):
        problems.append("the byte after the zero-initialised data cleared")
    problems += first_of(writes_outside(m.writes, (zero_start, zero_end), (base + top - 4, base + top)))
    return problems


# ---------------------------------------------------------------------------
# call_pre_switch_callback

CALLBACK_SEG, CALLBACK_OFF = 0x9000, 0x0123
CALLBACK = CALLBACK_SEG << 16 | CALLBACK_OFF
CALLER = 0xe000            # our caller's code, above the program in its segment
STACK = 0xd000


def mov32(reg, value):
    """mov reg, imm32 with the operand-size prefix; reg 0-7 as in the
    opcode (eax ecx edx ebx esp ebp esi edi)."""
    return b"\x66" + bytes([0xb8 + reg]) + struct.pack("<I", value)


def mov_seg(sreg):
    """mov sreg, ax; sreg 0 es, 3 ds, 4 fs, 5 gs."""
    return bytes([0x8e, 0xc0 | sreg << 3])


CLOBBER_ABCD = mov32(0, 0xaaaa0001) + mov32(3, 0xbbbb0002) + mov32(1, 0xcccc0003) + mov32(2, 0xdddd0004)
CLOBBER_REST = (mov32(6, 0x51515151) + mov32(7, 0xd1d1d1d1) + mov32(5, 0xb0b0b0b0)
                + b"\xb8\x34\x12" + b"".join(mov_seg(r) for r in (0, 3, 4, 5)) + b"\xfd")   # ax = 0x1234; std
INTERRUPTS_OFF = b"\xfa\xb0\x80\xe6\x70"      # cli; NMIs off: 0x80 to port 0x70
RETF = b"\xcb"

# what, the loader's routine, interrupts on after the call
CALLBACKS = [
    ("the callback changes EAX, EBX, ECX and EDX", CLOBBER_ABCD + RETF, True),
    ("the callback changes the other registers, every segment but SS and sets the direction flag",
     CLOBBER_ABCD + CLOBBER_REST + RETF, True),
    ("the callback turns interrupts and NMIs off", INTERRUPTS_OFF + CLOBBER_ABCD + RETF, False),
]

# What our side holds across the call.
KEPT = {"EBX": 0x0b0b0b0b, "ESI": 0x05050505, "EDI": 0x0d0d0d0d, "EBP": 0x0e0e0e0e}
KEPT_SEGS = {"DS": SEG, "ES": SEG, "FS": 0x2222, "GS": 0x3333, "SS": SEG}


class Callback(RealMode):
    """The program and, at 0x9000:0x0123, a loader's routine; each entry
    into the routine is an event, with the code segment and flags it was
    called with."""

    def __init__(self, s, routine):
        super().__init__(s, SEG)
        self.callback_at = (CALLBACK_SEG << 4) + CALLBACK_OFF
        self.uc.mem_write(self.callback_at, routine)
        self.code.append((self.callback_at, self.callback_at + len(routine)))

    def on_instruction(self, uc, addr):
        if addr == self.callback_at:
            self.events.append(("callback", uc.reg_read(X.UC_X86_REG_CS), uc.reg_read(X.UC_X86_REG_EFLAGS) & FLAG_IF))


def set_registers(uc, gprs, segs, flags):
    for name, value in gprs.items():
        uc.reg_write(GPRS[name], value)
    for name, value in segs.items():
        uc.reg_write(SEGMENTS[name], value)
    uc.reg_write(X.UC_X86_REG_ESP, STACK)
    uc.reg_write(X.UC_X86_REG_EFLAGS, flags)


def check_callback(s, what, routine, interrupts_after):
    m = Callback(s, routine)
    uc = m.uc
    base = SEG << 4
    # pushl $CALLBACK; calll call_pre_switch_callback; (returns here)
    call_end = CALLER + 12
    caller = (b"\x66\x68" + struct.pack("<I", CALLBACK) + b"\x66\xe8"
              + struct.pack("<i", s.addr("call_pre_switch_callback") - call_end))
    uc.mem_write(base + CALLER, caller)
    m.code.append((base + CALLER, base + call_end))
    m.stops = {base + call_end}
    set_registers(uc, {"EAX": 0, "ECX": 0, "EDX": 0, **KEPT}, KEPT_SEGS, 0x2 | FLAG_IF)
    m.run(SEG, CALLER)
    if m.stopped_at is None:
        return ["did not return to the caller: " + m.outcome()]
    problems = []
    called = [e for e in m.events if e[0] == "callback"]
    if called != [("callback", CALLBACK_SEG, FLAG_IF)]:
        problems.append("the routine was entered %s, expected once through CS %#x with interrupts on"
                        % (called, CALLBACK_SEG))
    for name, value in KEPT.items():
        if uc.reg_read(GPRS[name]) != value:
            problems.append("%s %#x after the call, %#x before" % (name, uc.reg_read(GPRS[name]), value))
    for name, value in KEPT_SEGS.items():
        if uc.reg_read(SEGMENTS[name]) != value:
            problems.append("%s %#x after the call, %#x before" % (name, uc.reg_read(SEGMENTS[name]), value))
    if uc.reg_read(X.UC_X86_REG_CS) != SEG:
        problems.append("CS %#x after the call" % uc.reg_read(X.UC_X86_REG_CS))
    # The caller removes its argument.
    if uc.reg_read(X.UC_X86_REG_ESP) != STACK - 4:
        problems.append("stack pointer %#x after the call, expected %#x" % (uc.reg_read(X.UC_X86_REG_ESP), STACK - 4))
    flags = uc.reg_read(X.UC_X86_REG_EFLAGS)
    if flags & FLAG_DF:
        problems.append("the direction flag set after the call")
    if bool(flags & FLAG_IF) != interrupts_after:
        problems.append("interrupts %s after the call, as the loader's routine left them %s"
                        % ("on" if flags & FLAG_IF else "off", "on" if interrupts_after else "off"))
    slot = m.linear("pre_switch_far_pointer")
    problems += first_of(writes_outside(m.writes, (base + STACK - 64, base + STACK), (slot, slot + 4)))
    return problems


# ---------------------------------------------------------------------------
# leave_real_mode

PAGE_CALLBACK, PAGE_ENTRY32 = 0x208, 0x214       # boot header fields, as page offsets
ENTRY32 = 0x100000
DELAY = ("out", 0x80, 0)
# After the callback or our own switch-off: the A20 line found on (one
# check, one delay), the coprocessor reset, the interrupt controllers masked.
REST = [DELAY, ("out", 0xf0, 0), DELAY, ("out", 0xf1, 0), DELAY, ("out", 0xa1, 0xff), DELAY, ("out", 0x21, 0xfb),
        DELAY]
# what, pre_switch_callback, the events, interrupts on at the jump
SWITCH = [
    ("no callback: interrupts and NMIs off first", 0, [("out", 0x70, 0x80), DELAY] + REST, False),
    ("a callback: called first, and no interrupts or NMIs off of our own", CALLBACK,
     [("callback", CALLBACK_SEG, FLAG_IF)] + REST, True),
]


def shown(events):
    return "[%s]" % ", ".join("(%s)" % ", ".join(v if isinstance(v, str) else hex(v) for v in e) for e in events)


def check_switch(s, what, callback, events, interrupts_on):
    m = Callback(s, CLOBBER_ABCD + RETF)
    uc = m.uc
    page = m.linear("varnu::setup::setup_boot_page")
    uc.mem_write(page + PAGE_CALLBACK, struct.pack("<I", callback))
    uc.mem_write(page + PAGE_ENTRY32, struct.pack("<I", ENTRY32))
    # What setup_main's first step leaves: our port routines in the slots.
    slots = b"".join(struct.pack("<I", s.addr("varnu::setup::" + f)) for f in ("setup_inb", "setup_outb", "setup_outw"))
    uc.mem_write(m.linear("varnu::setup::setup_port_slots"), slots)
    set_registers(uc, {}, {"DS": SEG, "ES": SEG, "SS": SEG}, 0x2 | FLAG_IF)
    m.stops = {m.linear("far_jump_to_32bit")}
    m.run(SEG, s.addr("varnu::setup::leave_real_mode"))
    if m.stopped_at is None:
        return ["did not reach far_jump_to_32bit: " + m.outcome()]
    problems = []
    if m.events != events:
        problems.append("events %s, expected %s" % (shown(m.events), shown(events)))
    if bool(uc.reg_read(X.UC_X86_REG_EFLAGS) & FLAG_IF) != interrupts_on:
        problems.append("interrupts %s at the jump" % ("on" if not interrupts_on else "off"))
    sp = (SEG << 4) + uc.reg_read(X.UC_X86_REG_SP)
    entry, page_arg = u32(m, sp + 4), u32(m, sp + 8)
    if (entry, page_arg) != (ENTRY32, page):
        problems.append("far_jump_to_32bit(%#x, %#x), expected (%#x, %#x)" % (entry, page_arg, ENTRY32, page))
    return problems


def main():
    s = load_from_args(LinkedSetup)
    results = []
    for case in STARTUP:
        results.append(("start-up: " + case[0], check_startup(s, *case)))
    for case in CALLBACKS:
        results.append(("call_pre_switch_callback: " + case[0], check_callback(s, *case)))
    for case in SWITCH:
        results.append(("leave_real_mode: " + case[0], check_switch(s, *case)))
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
