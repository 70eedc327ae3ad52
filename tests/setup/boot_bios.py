#!/usr/bin/env python3
"""Boots the image through QEMU's BIOS-era loader (-kernel), which runs the
16-bit setup program in real mode under SeaBIOS, and checks what the setup
program did: its serial mirror, its messages on the screen, and the boot
parameter page it handed over, read from guest memory through the QEMU
monitor once the sample kernel has reported the page's address.

  boot_bios.py --image varnu.img --case NAME [--setup-elf setup.elf]
  boot_bios.py --image varnu.img --list

Exit status 0 when the case passes, 1 when it fails, 77 when QEMU is missing.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

QEMU = shutil.which("qemu-system-x86_64")
# The sample kernel's first lines: its name, then where the page it was
# handed lies.
KERNEL_LINE = re.compile(rb"kernel: varnu sample kernel\r?\n(?:.*\n)*?kernel page: 0x([0-9a-f]+)")
TIMEOUT = 20.0


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


class Guest:
    """One QEMU run with its serial output in a file and a monitor socket."""

    def __init__(self, image, append, extra=(), debug_exit=False, memory="256"):
        self.dir = tempfile.mkdtemp(prefix="varnu-boot-")
        self.serial = os.path.join(self.dir, "serial.log")
        self.sock = os.path.join(self.dir, "monitor.sock")
        cmd = [QEMU, "-nodefaults", "-vga", "std", "-display", "none", "-no-reboot", "-m", memory,
               "-kernel", image, "-append", append,
               "-serial", "file:" + self.serial,
               "-monitor", "unix:%s,server,nowait" % self.sock]
        if debug_exit:
            cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        cmd += list(extra)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.mon = None

    def output(self):
        try:
            with open(self.serial, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait_serial(self, pattern, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.output()
            m = re.search(pattern, out)
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise Failure("serial output never matched %r; it was:\n%s" % (pattern, self.output().decode("latin-1")))

    def wait_exit(self, timeout=TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("QEMU did not exit; serial:\n" + self.output().decode("latin-1"))

    def monitor(self, command):
        if self.mon is None:
            deadline = time.monotonic() + 5
            while True:
                try:
                    self.mon = socket.socket(socket.AF_UNIX)
                    self.mon.connect(self.sock)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            self._read_prompt()
        self.mon.sendall(command.encode() + b"\n")
        return self._read_prompt()

    def _read_prompt(self):
        data = b""
        self.mon.settimeout(10)
        while not data.endswith(b"(qemu) "):
            chunk = self.mon.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def memory(self, addr, size):
        path = os.path.join(self.dir, "mem-%x.bin" % addr)
        self.monitor("pmemsave 0x%x %d \"%s\"" % (addr, size, path))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path) == size:
                with open(path, "rb") as f:
                    return f.read()
            time.sleep(0.02)
        raise Failure("pmemsave produced nothing")

    def port_byte(self, port):
        """A byte read from an I/O port, through the monitor."""
        out = self.monitor("i /b 0x%x" % port)
        m = re.search(rb"portb\[0x0*%x\] = 0x([0-9a-f]+)" % port, out)
        if not m:
            raise Failure("no answer for port %#x: %r" % (port, out))
        return int(m.group(1), 16)

    def crt_register(self, index):
        """A CRT controller register of the colour screen."""
        self.monitor("o /b 0x3d4 0x%x" % index)
        return self.port_byte(0x3d5)

    def screen_size(self):
        """The width and height in pixels of what QEMU's display shows."""
        path = os.path.join(self.dir, "screen.ppm")
        self.monitor("screendump \"%s\"" % path)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path, "rb") as f:
                    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s", f.read(32))
                if m:
                    return int(m.group(1)), int(m.group(2))
            time.sleep(0.02)
        raise Failure("screendump produced nothing")

    def screen_text(self, rows=25, cols=80):
        raw = self.memory(0xb8000, rows * cols * 2)
        return [bytes(raw[(r * cols + c) * 2] for c in range(cols)).decode("latin-1") for r in range(rows)]

    def close(self):
        if self.proc.poll() is None:
            try:
                if self.mon is not None:
                    self.mon.sendall(b"quit\n")
                self.proc.wait(3)
            except Exception:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.mon is not None:
            self.mon.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Page:
    """The fields of the boot parameter page the cases look at."""

    def __init__(self, raw):
        self.raw = raw

    def u8(self, off):
        return self.raw[off]

    def u16(self, off):
        return struct.unpack_from("<H", self.raw, off)[0]

    def u32(self, off):
        return struct.unpack_from("<I", self.raw, off)[0]

    def e820(self):
        n = self.u8(0x1e8)
        return [struct.unpack_from("<QQI", self.raw, 0x2d0 + 20 * i) for i in range(n)]


def boot_to_kernel(image, append, **kw):
    g = Guest(image, append, **kw)
    try:
        m = g.wait_serial(KERNEL_LINE)
        page_addr = int(m.group(1), 16)
        return g, Page(g.memory(page_addr, 4096)), page_addr
    except Exception:
        g.close()
        raise


# ---------------------------------------------------------------------------
# Cases


def case_plain(a):
    """A plain boot reaches the kernel, which ends QEMU with its pass code;
    no serial console was asked for, so the setup program writes nothing
    there."""
    g = Guest(a.image, "console=ttyS0", debug_exit=True)
    try:
        status = g.wait_exit()
        out = g.output()
        expect(status == 33, "exit status %d, serial:\n%s" % (status, out.decode("latin-1")))
        m = KERNEL_LINE.search(out)
        expect(m is not None, "no kernel line")
        expect(out.startswith(b"kernel: varnu sample kernel"), "the setup program wrote to the serial port: %r" % out[:200])
    finally:
        g.close()


def case_page(a):
    """The page handed to the kernel is the setup program's own: the boot
    header as QEMU left it, the command line, a memory map and the text
    screen's state with the default video request kept."""
    g, p, addr = boot_to_kernel(a.image, "console=ttyS0 quiet")
    try:
        expect(p.raw[0x202:0x206] == b"HdrS", "no boot header in the page")
        expect(p.u32(0x214) == 0x100000, "entry32_address %#x" % p.u32(0x214))
        expect(p.u8(0x211) & 0x80, "QEMU grants a heap; the copied flags lost it")
        cmdline = p.u32(0x228)
        expect(0 < cmdline < 0x100000, "command line at %#x" % cmdline)
        expect(g.memory(cmdline, 19) == b"console=ttyS0 quiet", "the command line is not where the page says")
        if a.setup_elf:
            expect(addr == 0x10000 + symbol(a.setup_elf, "setup_boot_page"),
                   "page at %#x is not setup_boot_page in the loaded segment" % addr)
        expect(p.u8(0x1e8) > 0, "no e820 entries")
        expect(p.u16(0x1fa) == 0xffff, "video_mode_request %#x" % p.u16(0x1fa))
        expect(p.u8(0x06) == 3 and p.u8(0x07) == 80 and p.u8(0x0e) == 25,
               "text mode %d, %dx%d" % (p.u8(0x06), p.u8(0x07), p.u8(0x0e)))
        expect(p.u8(0x0f) == 1, "display_kind %#x: a VGA card is there" % p.u8(0x0f))
        expect(p.u16(0x10) == 16, "char_height %d" % p.u16(0x10))
        expect(p.u8(0x1e9) == 0 and p.u8(0x1ea) == 0, "disks probed without edd=")
        expect(p.u8(0x1ef) == 0, "stale-fields marker set")
        expect(p.raw[0x140:0x1c0] != bytes(128), "display_edid never written")
        # The screen: what SeaBIOS wrote before the setup program is still
        # there after mode 3 was set again and the screen restored.
        text = "\n".join(g.screen_text())
        expect("SeaBIOS" in text, "the saved screen was not restored:\n" + text)
    finally:
        g.close()


def case_earlyprintk(a):
    """earlyprintk=serial mirrors the setup program's messages to COM1."""
    g, p, _ = boot_to_kernel(a.image, "earlyprintk=serial,ttyS0,115200 debug")
    try:
        out = g.output()
        expect(out.startswith(b"early console in setup code\r\n"), "no mirrored text: %r" % out[:200])
    finally:
        g.close()


def case_console_uart(a):
    """console=uart8250,io,... is the other form of the serial mirror."""
    g, p, _ = boot_to_kernel(a.image, "console=uart8250,io,0x3f8,115200n8 debug")
    try:
        expect(g.output().startswith(b"early console in setup code\r\n"), "no mirrored text: %r" % g.output()[:200])
    finally:
        g.close()


def case_unfit_cpu(a):
    """A 486 lacks long mode: the setup program refuses with its report,
    on the serial mirror and on the screen, and stops."""
    g = Guest(a.image, "earlyprintk=serial", extra=["-cpu", "486"])
    try:
        g.wait_serial(rb"Unable to boot - please use a kernel appropriate for your CPU\.\r\n")
        out = g.output()
        expect(b"This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n" in out, repr(out))
        time.sleep(0.3)
        expect(KERNEL_LINE.search(g.output()) is None, "the kernel ran on a 486")
        text = "\n".join(g.screen_text())
        expect("Unable to boot - please use a kernel appropriate for your CPU." in text, text)
    finally:
        g.close()


def case_memory(a):
    """Memory sizes from E820, E801 and 88h for a small machine and one
    with memory above 4 GiB."""
    for mib in (64, 4096):
        g, p, _ = boot_to_kernel(a.image, "console=ttyS0", memory=str(mib))
        try:
            ranges = p.e820()
            usable = [(s, l) for s, l, t in ranges if t == 1]
            expect(any(s == 0 for s, l in usable), "%d MiB: no usable range at 0: %s" % (mib, ranges))
            total = sum(l for s, l in usable)
            expect((mib << 20) - (4 << 20) < total <= mib << 20, "%d MiB: %#x usable bytes" % (mib, total))
            if mib > 3072:
                expect(any(s == 1 << 32 for s, l in usable), "no usable range at 4 GiB: %s" % ranges)
            # E801 and 88h count the usable memory that begins at 1 MiB,
            # 88h at most 0xfc00 KiB.
            above_1m = [l for s, l in usable if s == 0x100000]
            expect(len(above_1m) == 1, "no usable range at 1 MiB")
            kib = above_1m[0] >> 10
            expect(p.u32(0x1e0) == kib, "%d MiB: e801_mem_kib %d, expected %d" % (mib, p.u32(0x1e0), kib))
            expect(p.u16(0x02) == min(kib, 0xfc00), "%d MiB: bios88_mem_kib %d" % (mib, p.u16(0x02)))
        finally:
            g.close()


def make_disk(path, signature, mark=True):
    d = bytearray(1 << 20)
    struct.pack_into("<I", d, 0x1b8, signature)
    if mark:
        d[0x1fe:0x200] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(d)


def case_edd(a):
    """edd=on probes the BIOS disks: a drive record and its MBR signature;
    edd=skip the record only; quiet silences the progress text."""
    tmp = tempfile.mkdtemp(prefix="varnu-disk-")
    try:
        disk = os.path.join(tmp, "disk.img")
        make_disk(disk, 0xdeadbeef)
        drive = ["-drive", "file=%s,format=raw,if=ide" % disk]
        g, p, _ = boot_to_kernel(a.image, "earlyprintk=serial edd=on", extra=drive)
        try:
            expect(b"Probing EDD (edd=off to disable)... ok\r\n" in g.output(), repr(g.output()))
            expect(p.u8(0x1e9) == 1, "edd_count %d" % p.u8(0x1e9))
            rec = p.raw[0xd00:0xd00 + 82]
            expect(rec[0] == 0x80, "drive number %#x" % rec[0])
            expect(rec[1] >= 0x20, "EDD version %#x" % rec[1])
            expect(0 < struct.unpack_from("<H", rec, 8)[0] <= 74, "parameter table size")
            expect(struct.unpack_from("<H", rec, 8 + 0x18)[0] == 512, "bytes per sector")
            expect(rec[7] != 0, "no legacy geometry")
            expect(p.u32(0x290) == 0xdeadbeef, "MBR signature %#x" % p.u32(0x290))
            expect(p.u8(0x1ea) == 1, "mbr_sig_count %d" % p.u8(0x1ea))
        finally:
            g.close()
        g, p, _ = boot_to_kernel(a.image, "earlyprintk=serial edd=skip quiet", extra=drive)
        try:
            expect(b"Probing EDD" not in g.output(), "quiet did not silence the probe")
            expect(p.u8(0x1e9) == 1 and p.u8(0x1ea) == 0 and p.u32(0x290) == 0,
                   "edd=skip: %d records, %d signatures" % (p.u8(0x1e9), p.u8(0x1ea)))
        finally:
            g.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def case_video_80x50(a):
    """vga=0xf01 (QEMU stores it in the header's video mode field): the
    80x50 text mode is set and the saved screen is copied back."""
    g, p, _ = boot_to_kernel(a.image, "console=ttyS0 vga=0xf01")
    try:
        expect(p.u16(0x1fa) == 0x0f01, "video_mode_request %#x" % p.u16(0x1fa))
        expect(p.u8(0x07) == 80 and p.u8(0x0e) == 50, "%dx%d" % (p.u8(0x07), p.u8(0x0e)))
        expect(p.u16(0x10) == 8, "char_height %d" % p.u16(0x10))
        rows = g.screen_text(rows=50)
        expect("SeaBIOS" in "\n".join(rows[:25]), "saved rows not restored")
        expect(all(r == " " * 80 for r in rows[25:]), "rows 25 to 49 not blank")
    finally:
        g.close()


def case_video_80x34(a):
    """vga=0xf06: 480 scan lines with the 8x14 font. The page says 80x34
    with 14-line characters; the CRT controller shows 34 x 14 = 476 lines
    of 14-line characters in the timing and sync polarity of 480 lines,
    QEMU's screen is that many pixels high, and the saved screen is back
    above blank rows."""
    g, p, _ = boot_to_kernel(a.image, "console=ttyS0 vga=0xf06")
    try:
        expect(p.u16(0x1fa) == 0x0f06, "video_mode_request %#x" % p.u16(0x1fa))
        expect((p.u8(0x06), p.u8(0x07), p.u8(0x0e), p.u16(0x10)) == (3, 80, 34, 14),
               "mode %d, %dx%d, char_height %d" % (p.u8(0x06), p.u8(0x07), p.u8(0x0e), p.u16(0x10)))
        misc = g.port_byte(0x3cc)
        expect(misc & 0xc1 == 0xc1, "miscellaneous output %#x: not colour with 480-line sync" % misc)
        overflow = g.crt_register(0x07)

        def crt_lines(low, bit8, bit9):
            return g.crt_register(low) | (overflow >> bit8 & 1) << 8 | (overflow >> bit9 & 1) << 9

        lines = crt_lines(0x12, 1, 6) + 1
        expect(lines == 34 * 14, "the CRT shows %d lines" % lines)
        # The 480-line timing a monitor syncs to: 525 lines in all, the
        # vertical retrace from line 490.
        timing = (crt_lines(0x06, 0, 5) + 2, crt_lines(0x10, 2, 7))
        expect(timing == (525, 490), "%d lines in all, retrace at %d" % timing)
        char_lines = (g.crt_register(0x09) & 0x1f) + 1
        expect(char_lines == 14, "characters %d lines high" % char_lines)
        expect(g.screen_size() == (80 * 9, 34 * 14), "screen of %dx%d pixels" % g.screen_size())
        rows = g.screen_text(rows=34)
        expect("SeaBIOS" in "\n".join(rows[:25]), "saved rows not restored")
        expect(all(r == " " * 80 for r in rows[25:]), "rows 25 to 33 not blank")
    finally:
        g.close()


def case_video_vesa(a):
    """vga=0x314 asks for VBE mode 0x114: 800x600 with 16 bits per pixel on
    the linear framebuffer."""
    g, p, _ = boot_to_kernel(a.image, "console=ttyS0 vga=0x314")
    try:
        expect(p.u16(0x1fa) == 0x0314, "video_mode_request %#x" % p.u16(0x1fa))
        expect(p.u8(0x0f) == 0x23, "display_kind %#x" % p.u8(0x0f))
        expect((p.u16(0x12), p.u16(0x14), p.u16(0x16)) == (800, 600, 16),
               "geometry %dx%dx%d" % (p.u16(0x12), p.u16(0x14), p.u16(0x16)))
        expect(p.u16(0x24) >= 1600, "stride %d" % p.u16(0x24))
        expect(p.u32(0x18) >= 0x80000000, "framebuffer at %#x" % p.u32(0x18))
        expect(p.u32(0x1c) > 0, "no video memory size")
        expect(p.raw[0x26:0x2e] == bytes([5, 11, 6, 5, 5, 0, 0, 0]), "channel layout %s" % p.raw[0x26:0x2e].hex())
        edid = p.raw[0x140:0x1c0]
        expect(edid[:8] == bytes.fromhex("00ffffffffffff00") or edid == b"\x13" * 128, "EDID %s" % edid[:16].hex())
    finally:
        g.close()


def case_video_menu(a):
    """vga=ask: the prompt and the menu on the serial mirror; Enter opens
    the menu, the key 1 picks its second entry (80x50)."""
    g = Guest(a.image, "earlyprintk=serial vga=ask")
    try:
        g.wait_serial(rb"Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n")
        # The prompt empties the keyboard buffer after it is printed: a key
        # that came too early is gone, so Enter is sent again until the
        # menu shows.
        for _ in range(10):
            g.monitor("sendkey ret")
            try:
                g.wait_serial(rb"Mode: Resolution:  Type: ", timeout=1.5)
                break
            except Failure:
                pass
        g.wait_serial(rb"Enter a video mode or \"scan\" to scan for additional modes: ")
        out = g.output()
        expect(b"Mode: Resolution:  Type: " in out, "no menu header")
        expect(b"0 F00   80x25      VGA   " in out, "no 80x25 entry:\n" + out.decode("latin-1"))
        expect(b"1 F01   80x50      VGA   " in out, "no 80x50 entry")
        expect(b" VESA  " in out, "no VESA modes listed")
        g.monitor("sendkey 1")
        g.monitor("sendkey ret")
        m = g.wait_serial(KERNEL_LINE)
        p = Page(g.memory(int(m.group(1), 16), 4096))
        expect(p.u16(0x1fa) == 0x0001, "video_mode_request %#x: the number entered" % p.u16(0x1fa))
        expect(p.u8(0x0e) == 50, "rows %d" % p.u8(0x0e))
    finally:
        g.close()


def case_no_signature(a):
    """A loader that loaded only the 4 setup sectors every loader loads
    (everything after them zeros here, the signature with it): the setup
    program stops with BEL and its message on the screen, running only what
    those sectors hold, before any serial output. The row holds the message
    alone (a BEL is no character on the screen) and the cursor stands at
    the start of the next row."""
    with open(a.image, "rb") as f:
        img = bytearray(f.read())
    loaded = 0x200 + 4 * 512
    message = b"\x07No setup signature found...\r\n\x00"
    expect(img.find(message, 0x200, loaded) > 0, "no BEL and message in the first 4 setup sectors")
    img[loaded:] = bytes(len(img) - loaded)
    tmp = tempfile.mkdtemp(prefix="varnu-nosig-")
    try:
        path = os.path.join(tmp, "nosig.img")
        with open(path, "wb") as f:
            f.write(img)
        g = Guest(path, "earlyprintk=serial debug")
        try:
            deadline = time.monotonic() + TIMEOUT
            rows = []
            while time.monotonic() < deadline:
                rows = g.screen_text()
                if any("No setup signature found..." in r for r in rows):
                    break
                time.sleep(0.1)
            hits = [i for i, r in enumerate(rows) if "No setup signature found..." in r]
            expect(hits, "no message on the screen:\n" + "\n".join(rows))
            row = hits[0]
            expect(rows[row] == "No setup signature found...".ljust(80),
                   "the message row is %r" % rows[row])
            time.sleep(0.3)
            col, cur_row = g.memory(0x450, 2)
            expect((cur_row, col) == (row + 1, 0), "cursor at row %d column %d after the message on row %d"
                   % (cur_row, col, row))
            expect(g.output() == b"", "serial output without a configured port: %r" % g.output())
        finally:
            g.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def symbol(elf, name):
    """The address of a setup symbol, C or C++ (namespace varnu::setup)."""
    mangled = "_ZN5varnu5setup%d%sE" % (len(name), name)
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in (name, mangled):
            return int(parts[0], 16)
    raise Failure("symbol %s not in %s" % (name, elf))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--setup-elf")
    ap.add_argument("--case", action="append")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    if a.list:
        print("\n".join(CASES))
        return 0
    if QEMU is None:
        print("qemu-system-x86_64 not found")
        return 77
    failed = 0
    for name in a.case or list(CASES):
        t = time.monotonic()
        try:
            CASES[name](a)
            print("PASS %s (%.1fs)" % (name, time.monotonic() - t))
        except Failure as e:
            failed += 1
            print("FAIL %s: %s" % (name, e))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
