"""What the tests that run the image's own code in an emulated processor
share: the emulator (Debian's python3-unicorn, exit status 77 when it is
missing), the symbols of the linked protected-mode part, its bytes as the
image file holds them, and the trapping of the privileged instructions that
the emulator does not carry out the way the platform does; and the same for
the 16-bit setup program, in a real-mode processor.
"""
import argparse
import os
import struct
import subprocess
import sys

try:
    from unicorn import Uc, UcError, UC_ARCH_X86, UC_MODE_32, UC_MODE_64, UC_HOOK_CODE, UC_HOOK_INSN, \
        UC_HOOK_MEM_READ, UC_HOOK_MEM_WRITE  # noqa: F401 (re-exported for the tests)
    from unicorn import x86_const as X  # noqa: F401
    from unicorn import UC_MODE_16
except ImportError:
    # The emulator comes from Debian's package, for Debian's interpreter.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("python3-unicorn is not installed")
    sys.exit(77)


def symbols_of(elf):
    """name (mangled, and demangled without arguments) -> (address, size) of
    every symbol an ELF file defines, local ones included."""
    symbols = {}
    for demangle in ([], ["-C"]):
        out = subprocess.run(["nm", "-S", "--defined-only"] + demangle + [elf],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            f = line.split(None, 3)
            if len(f) == 4:
                symbols.setdefault(f[3].split("(")[0], (int(f[0], 16), int(f[1], 16)))
            elif len(f) == 3:
                symbols.setdefault(f[2].split("(")[0], (int(f[0], 16), 0))
    return symbols


class LinkedImage:
    """The protected-mode part as linked (symbols from its ELF file) and as
    carried by the image file (its bytes from file offset (setup sectors + 1)
    * 512 on, laid out at the link addresses)."""

    def __init__(self, elf, image):
        self.symbols = symbols_of(elf)
        with open(elf, "rb") as fh:
            head = fh.read(64)
            phoff, = struct.unpack_from("<Q", head, 0x20)
            phentsize, phnum = struct.unpack_from("<HH", head, 0x36)
            fh.seek(phoff)
            table = fh.read(phentsize * phnum)
        self.mem_size = 0
        for i in range(phnum):
            p_type, = struct.unpack_from("<I", table, i * phentsize)
            vaddr, = struct.unpack_from("<Q", table, i * phentsize + 16)
            memsz, = struct.unpack_from("<Q", table, i * phentsize + 40)
            if p_type == 1:  # loadable
                self.mem_size = max(self.mem_size, vaddr + memsz)
        with open(image, "rb") as fh:
            data = fh.read()
        self.data = data[(data[0x1f1] + 1) * 512:]

    def addr(self, name):
        if name not in self.symbols:
            raise SystemExit("%s is not in the linked image" % name)
        return self.symbols[name][0]

    def routine(self, name):
        """One routine's bytes, for the tests that run it alone."""
        addr = self.addr(name)
        return self.data[addr:addr + self.symbols[name][1]]

    def load(self, uc, base):
        """Maps the whole part, bytes and zero-initialised data, at base."""
        span = (max(self.mem_size, len(self.data)) + 0xfff) & ~0xfff
        uc.mem_map(base, span)
        uc.mem_write(base, self.data)
        return span


class Emulated:
    """A processor of the given mode with the image loaded at base, which
    records every memory write and stops at the first instruction outside
    the image (its address in left_to); each instruction inside goes to
    on_instruction before it runs."""

    def __init__(self, img, mode, base):
        self.img, self.base = img, base
        uc = self.uc = Uc(UC_ARCH_X86, mode)
        self.image_end = base + img.load(uc, base)
        self.writes, self.left_to = [], None
        self.code_hook = uc.hook_add(UC_HOOK_CODE, self._on_code)
        self.write_hook = uc.hook_add(UC_HOOK_MEM_WRITE, lambda uc, acc, a, size, v, _: self.writes.append((a, size)))

    def _on_code(self, uc, addr, size, _):
        if not self.base <= addr < self.image_end:
            self.left_to = addr
            uc.emu_stop()
            return
        self.on_instruction(uc, addr)


class LinkedSetup(LinkedImage):
    """The 16-bit setup program as linked (symbols of its ELF file, whose
    addresses are offsets in the program's segment) and as a boot loader
    loads it from the image file: the boot sector with the boot header as
    the image writer filled it, then the setup sectors (a count of 0 is 4)."""

    def __init__(self, elf, image):
        self.symbols = symbols_of(elf)
        with open(image, "rb") as fh:
            data = fh.read()
        self.data = data[:((data[0x1f1] or 4) + 1) * 512]
        self.mem_size = self.addr("setup_data_end")

    def load(self, uc, segment):
        """Writes the loaded bytes at offset 0 of the segment."""
        uc.mem_write(segment << 4, self.data)


class RealMode:
    """A real-mode processor with the first 2 MiB of memory (the A20 line
    on: 1 MiB and 0 are different bytes) and the setup program loaded at
    offset 0 of `segment`, the rest of the segment holding FILL. A run stops
    before a linear address of `stops` (in stopped_at), before a HLT (in
    halted_at), and at the first instruction outside the program's code and
    initialised data and outside the ranges of the test's own code in `code`
    (in left_to). Memory writes are recorded; so are port writes and reads,
    in `events`, where the test's code may add its own; a port read answers
    from `port_in` (port -> value), 0xff for a port nothing answers."""

    MEMORY = 0x200000
    STUB = 0x500        # the far jump that begins a run
    FILL = 0xa5

    def __init__(self, setup, segment):
        self.setup, self.segment = setup, segment
        uc = self.uc = Uc(UC_ARCH_X86, UC_MODE_16)
        uc.mem_map(0, self.MEMORY)
        uc.mem_write(segment << 4, bytes([self.FILL]) * 0x10000)
        setup.load(uc, segment)
        self.code = [(self.linear("setup_start"), self.linear("setup_init_data_end")), (self.STUB, self.STUB + 5)]
        self.stops = set()
        self.port_in = {}
        self.events = []
        self.writes = []
        uc.hook_add(UC_HOOK_CODE, self._on_code)
        uc.hook_add(UC_HOOK_MEM_WRITE, lambda uc, acc, a, size, v, _: self.writes.append((a, size)))
        uc.hook_add(UC_HOOK_INSN, self._on_out, None, 1, 0, X.UC_X86_INS_OUT)
        uc.hook_add(UC_HOOK_INSN, self._on_in, None, 1, 0, X.UC_X86_INS_IN)

    def linear(self, name):
        return (self.segment << 4) + self.setup.addr(name)

    def _on_code(self, uc, addr, size, _):
        if addr in self.stops:
            self.stopped_at = addr
        elif not any(low <= addr < high for low, high in self.code):
            self.left_to = addr
        elif uc.mem_read(addr, 1) == b"\xf4":
            self.halted_at = addr
        else:
            self.on_instruction(uc, addr)
            return
        uc.emu_stop()

    def on_instruction(self, uc, addr):
        """Each instruction that runs, before it runs."""

    def _on_out(self, uc, port, size, value, _):
        self.events.append(("out", port, value))

    def _on_in(self, uc, port, size, _):
        self.events.append(("in", port))
        return self.port_in.get(port, 0xff)

    def run(self, cs, ip, limit=100000):
        """Runs from cs:ip, reached by a far jump (which loads CS as real
        mode does), with the other registers as the test set them."""
        self.writes, self.stopped_at, self.left_to, self.halted_at, self.error = [], None, None, None, None
        self.uc.mem_write(self.STUB, b"\xea" + struct.pack("<HH", ip, cs))
        self.uc.reg_write(X.UC_X86_REG_CS, 0)
        try:
            self.uc.emu_start(self.STUB, 0, count=limit)
        except UcError as e:
            self.error = "%s at %#x:%#x" % (e, self.uc.reg_read(X.UC_X86_REG_CS), self.uc.reg_read(X.UC_X86_REG_IP))

    def outcome(self):
        if self.error:
            return self.error
        if self.stopped_at is not None:
            return "stopped at %#x" % self.stopped_at
        if self.halted_at is not None:
            return "halted at %#x" % self.halted_at
        if self.left_to is not None:
            return "left the program for %#x" % self.left_to
        return "still running after the instruction limit"

    def read(self, linear, size):
        return bytes(self.uc.mem_read(linear, size))


class LongMode(Emulated):
    """A 64-bit processor as the image's 64-bit entry leaves it: the image at
    base, its own GDT (image_gdt_table) loaded, CS the 64-bit code selector
    0x10 and the data selectors null. The emulator's long mode translates no
    addresses (CR0.PG is clear in it): virtual is physical, as under the
    image's identity maps, and a CR3 load changes nothing, so the page
    tables the code builds are memory that a test reads (`walk`). Exceptions
    that the emulator does not raise itself are delivered by `deliver`
    through the interrupt table that the code loaded. Every instruction,
    inside the image or not, goes to on_instruction; the run stops at the
    addresses in `stops` (left_to). Writes are not recorded, and the
    string functions (memset, memcpy, memmove), whose REP forms would reach
    on_instruction once per element, run unwatched."""

    UNWATCHED = ("memset", "memcpy", "memmove")

    def __init__(self, img, base):
        super().__init__(img, UC_MODE_64, base)
        uc = self.uc
        uc.hook_del(self.write_hook)
        uc.hook_del(self.code_hook)
        low = 0
        for start, size in sorted(img.symbols[n] for n in self.UNWATCHED):
            uc.hook_add(UC_HOOK_CODE, self._on_code, None, low, base + start - 1)
            low = base + start + size
        uc.hook_add(UC_HOOK_CODE, self._on_code, None, low, 0xffffffffffffffff)
        uc.reg_write(X.UC_X86_REG_GDTR, (0, base + img.addr("image_gdt_table"), 0x2f, 0))
        uc.reg_write(X.UC_X86_REG_CS, 0x10)
        self.stops = set()

    def _on_code(self, uc, addr, size, _):
        if addr in self.stops:
            self.left_to = addr
            uc.emu_stop()
            return
        self.on_instruction(uc, addr)

    def sym(self, name):
        return self.base + self.img.addr(name)

    def read(self, addr, fmt):
        return struct.unpack_from("<" + fmt, self.uc.mem_read(addr, struct.calcsize("<" + fmt)))

    def u64(self, addr):
        return self.read(addr, "Q")[0]

    def deliver(self, vector, error_code, rip):
        """The processor's delivery of an exception with an error code in
        64-bit mode (AMD APM vol. 2, 8.9): the gate of the vector in the
        loaded IDT must be a present 64-bit interrupt or trap gate of a
        64-bit code segment, on the current stack (IST 0); the stack pointer
        is aligned down to 16 bytes, then SS, RSP, RFLAGS, CS, the faulting
        RIP and the error code are pushed; TF, NT and RF are cleared, and IF
        too through an interrupt gate. Returns the handler's address, or a
        message why the processor could not deliver (it would shut down)."""
        uc = self.uc
        _, base, limit, _ = uc.reg_read(X.UC_X86_REG_IDTR)
        if vector * 16 + 15 > limit:
            return "vector %d lies beyond the IDT's limit %#x" % (vector, limit)
        low, high = self.read(base + vector * 16, "QQ")
        selector, ist, attrs = low >> 16 & 0xffff, low >> 32 & 7, low >> 40 & 0xff
        handler = (low & 0xffff) | (low >> 48 & 0xffff) << 16 | (high & 0xffffffff) << 32
        if attrs & 0x9f not in (0x8e, 0x8f):
            return "gate %d has type and attributes %#x, not a present 64-bit gate" % (vector, attrs)
        _, gdt, gdt_limit, _ = uc.reg_read(X.UC_X86_REG_GDTR)
        code = self.u64(gdt + (selector & ~7)) if (selector | 7) <= gdt_limit and selector & ~7 else 0
        if selector & 4 or code >> 40 & 0x98 != 0x98 or not code >> 53 & 1:
            return "gate %d names selector %#x, not a 64-bit code segment" % (vector, selector)
        if ist:
            return "gate %d asks for interrupt stack %d, and no TSS has one" % (vector, ist)
        flags = uc.reg_read(X.UC_X86_REG_EFLAGS)
        rsp = uc.reg_read(X.UC_X86_REG_RSP)
        frame = [uc.reg_read(X.UC_X86_REG_SS), rsp, flags, uc.reg_read(X.UC_X86_REG_CS), rip, error_code]
        sp = rsp & ~0xf
        for word in frame:
            sp -= 8
            uc.mem_write(sp, struct.pack("<Q", word))
        uc.reg_write(X.UC_X86_REG_RSP, sp)
        flags &= ~(0x100 | 0x4000 | 0x10000 | (0x200 if attrs & 1 == 0 else 0))
        uc.reg_write(X.UC_X86_REG_EFLAGS, flags)
        uc.reg_write(X.UC_X86_REG_CS, selector)
        return handler

    def walk(self, va):
        """The 4-level translation of va through the tables CR3 names, with
        the entries' physical-address bits taken as bits 50:12 (the
        encryption bit, 51 here, is no address bit): the entry where the
        walk ends, a leaf or one not present (bit 0 clear), and its level
        (1 a 4 KiB page, 2 a 2 MiB page)."""
        table = self.uc.reg_read(X.UC_X86_REG_CR3) & 0x7fffffffff000
        for level, shift in ((4, 39), (3, 30), (2, 21), (1, 12)):
            entry = self.u64(table + 8 * (va >> shift & 511))
            if not entry & 1 or level == 1 or (level < 4 and entry & 0x80):
                return entry, level
            table = entry & 0x7fffffffff000


# The privileged instructions the tests answer themselves, by their bytes:
# name, encoding, length. RDRAND is matched by its first two bytes and a
# register operand (ModRM mod 3, reg 6).
TRAPPED = [
    ("vmgexit", b"\xf3\x0f\x01\xd9", 4),   # rep; vmmcall
    ("tdcall", b"\x66\x0f\x01\xcc", 4),
    ("rdmsr", b"\x0f\x32", 2),
    ("wrmsr", b"\x0f\x30", 2),
    ("hlt", b"\xf4", 1),
    ("pvalidate", b"\xf2\x0f\x01\xff", 4),
    ("rmpadjust", b"\xf3\x0f\x01\xfe", 4),
]


def trapped_at(uc, addr):
    """(name, length, extra) of a trapped instruction at addr, or None; extra
    is the RDRAND's register number (0-15, in the encoding's order)."""
    op = bytes(uc.mem_read(addr, 4))
    for name, enc, length in TRAPPED:
        if op.startswith(enc):
            return name, length, None
    if op[:2] == b"\x0f\xc7" and op[2] >> 6 == 3 and (op[2] >> 3) & 7 == 6:
        return "rdrand", 3, op[2] & 7
    # In 64-bit mode with a REX prefix: REX.B extends the register number.
    if 0x40 <= op[0] <= 0x4f and op[1:3] == b"\x0f\xc7" and op[3] >> 6 == 3 and (op[3] >> 3) & 7 == 6:
        return "rdrand", 4, (op[0] & 1) << 3 | op[3] & 7
    return None


def load_from_args(linked=LinkedImage):
    """The image named on the command line (--elf, --image), its
    protected-mode part or, with linked=LinkedSetup, its setup program."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--image", required=True)
    a = ap.parse_args()
    return linked(a.elf, a.image)


def writes_outside(writes, *ranges):
    """The (address, size) writes that fall in none of the (low, high)
    ranges, as messages."""
    return ["wrote %#x (%d bytes)" % w for w in writes
            if not any(low <= w[0] and w[0] + w[1] <= high for low, high in ranges)]


def first_of(messages, count=4):
    """The first few messages, and how many more there were."""
    if len(messages) <= count:
        return list(messages)
    return messages[:count] + ["and %d more" % (len(messages) - count)]


def report(results):
    """Prints each (name, problems) case; the exit status."""
    failed = 0
    for name, problems in results:
        if problems:
            failed += 1
            print("FAIL %s: %s" % (name, "; ".join(problems)))
        else:
            print("ok   %s" % name)
    return 1 if failed else 0
