"""What the tests that run the image's own code in an emulated processor
share: the emulator (Debian's python3-unicorn, exit status 77 when it is
missing), the symbols of the linked protected-mode part, its bytes as the
image file holds them, and the trapping of the privileged instructions that
the emulator does not carry out the way the platform does.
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
except ImportError:
    # The emulator comes from Debian's package, for Debian's interpreter.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("python3-unicorn is not installed")
    sys.exit(77)


class LinkedImage:
    """The protected-mode part as linked (symbols from its ELF file) and as
    carried by the image file (its bytes from file offset (setup sectors + 1)
    * 512 on, laid out at the link addresses)."""

    def __init__(self, elf, image):
        self.symbols = {}   # name (mangled and demangled without arguments) -> (address, size)
        for demangle in ([], ["-C"]):
            out = subprocess.run(["nm", "-S", "--defined-only"] + demangle + [elf],
                                 capture_output=True, text=True, check=True).stdout
            for line in out.splitlines():
                f = line.split(None, 3)
                if len(f) == 4:
                    self.symbols.setdefault(f[3].split("(")[0], (int(f[0], 16), int(f[1], 16)))
                elif len(f) == 3:
                    self.symbols.setdefault(f[2].split("(")[0], (int(f[0], 16), 0))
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
        uc.hook_add(UC_HOOK_CODE, self._on_code)
        uc.hook_add(UC_HOOK_MEM_WRITE, lambda uc, acc, a, size, v, _: self.writes.append((a, size)))

    def _on_code(self, uc, addr, size, _):
        if not self.base <= addr < self.image_end:
            self.left_to = addr
            uc.emu_stop()
            return
        self.on_instruction(uc, addr)


# The privileged instructions the tests answer themselves, by their bytes:
# name, encoding, length. RDRAND is matched by its first two bytes and a
# register operand (ModRM mod 3, reg 6).
TRAPPED = [
    ("vmgexit", b"\xf3\x0f\x01\xd9", 4),   # rep; vmmcall
    ("tdcall", b"\x66\x0f\x01\xcc", 4),
    ("rdmsr", b"\x0f\x32", 2),
    ("wrmsr", b"\x0f\x30", 2),
    ("hlt", b"\xf4", 1),
]


def trapped_at(uc, addr):
    """(name, length, extra) of a trapped instruction at addr, or None; extra
    is the RDRAND's register number."""
    op = bytes(uc.mem_read(addr, 4))
    for name, enc, length in TRAPPED:
        if op.startswith(enc):
            return name, length, None
    if op[:2] == b"\x0f\xc7" and op[2] >> 6 == 3 and (op[2] >> 3) & 7 == 6:
        return "rdrand", 3, op[2] & 7
    return None


def load_from_args():
    """The image named on the command line (--elf, --image)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--image", required=True)
    a = ap.parse_args()
    return LinkedImage(a.elf, a.image)


def writes_outside(writes, *ranges):
    """The (address, size) writes that fall in none of the (low, high)
    ranges, as messages."""
    return ["wrote %#x (%d bytes)" % w for w in writes
            if not any(low <= w[0] and w[0] + w[1] <= high for low, high in ranges)]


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
