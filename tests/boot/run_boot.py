#!/usr/bin/env python3
"""Boot tests: the image booted under QEMU (TCG) through the test loader.

Every case of CASES below is one QEMU run: the test loader (a multiboot
program) gets the image, and optionally an initrd, as modules, fills the boot
parameter page as the case asks and enters the image; the sample kernel
reports on the serial port what it received and ends QEMU through the
isa-debug-exit device. Cases that must stop before the kernel are judged by
the text screen (read through QEMU's QMP socket) and the processor's state.

  run_boot.py --all                           every case, a table
  run_boot.py --case NAME [--case NAME...]    cases by name
  run_boot.py --bench [-n N]                  entry-to-kernel times
  run_boot.py --list                          case names
They boot the test loader and the image of the build directory (build/ of
the checkout, VARNU_BUILD_DIR, or --build DIR) and keep their files in a work
directory of their own there; --loader L, --image I and --work DIR name each
one by one, as the ctest cases do. Cases of the gapped kernel boot
--gapped-image, the image built around the sample kernel's second link, whose
data segment the image moves upwards past the uncompressed payload; by
default varnu-gapped.img beside the --image. Cases of the init kernel boot
--init-image, the image built around the sample kernel's link with init
sections in a writable and executable segment; by default varnu-init.img
beside the --image. Where such an image was not built (the build-only
command builds varnu.img alone), its cases are skipped with the command
that builds it. An unknown --case lists the cases.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from qmp import Qmp  # noqa: E402  (the monitor client, shared with tools/boot_sample_run.py)

MiB = 1 << 20
GiB = 1 << 30

QEMU = os.environ.get("VARNU_QEMU", "qemu-system-x86_64")
EXIT_PASS = 0x21   # the kernel wrote 0x10 to the debug-exit port
EXIT_FAIL = 0x23   # 0x11
EXIT_LOADER = 0x25  # the test loader refused (0x12)


@dataclass
class Case:
    name: str
    entry: int = 64
    load: str = ""                 # loader option load=...; "" = its default (1 MiB)
    cmdline: str | None = "console=ttyS0"  # None: no command line at all
    mem: str = "256M"
    cpu: str = "qemu64"
    la57: bool = False
    stale: bool = False
    high: bool = False
    adjacent: bool = False         # page, command line and guard records right beside the image
    initrd: bool = False
    kind: str = "boot"             # boot | message | silent | spread
    image: str = "good"            # good | gapped | init | bad-magic | bad-checksum | not-elf
    message: str = ""              # the text a "message" case must show before " -- System halted"
    phys_at_least: int = 0         # lowest acceptable physical base
    timeout: float = 60.0


# The one table of boot cases.
CASES = [
    # Entries and load addresses.
    Case("e64-load1m"),
    Case("e32-load1m", entry=32),
    Case("e64-load16m-nokaslr", load="16M", cmdline="nokaslr console=ttyS0"),
    Case("e32-load16m-nokaslr", entry=32, load="16M", cmdline="nokaslr console=ttyS0"),
    Case("e64-unaligned", load="0x1234000"),
    Case("e64-unaligned-nokaslr", load="0x1234000", cmdline="nokaslr"),
    Case("e32-unaligned-nokaslr", entry=32, load="17M+4K", cmdline="nokaslr"),
    Case("e32-unaligned", entry=32, load="17M+4K"),
    # The loader's page and command line right after the loaded file, a
    # guard record up to the work area and one after it: memory the image
    # was not granted. Stale fields and a depth switch bring in the scratch
    # page and the low area's saved bytes.
    Case("e32-adjacent-unaligned", entry=32, load="17M+4K", adjacent=True, stale=True, cpu="max"),
    Case("e64-adjacent-unaligned", load="17M+4K", adjacent=True, stale=True, cpu="max"),
    Case("e64-load-above-4g-nokaslr", load="5G+4K", mem="8G", cmdline="nokaslr"),
    Case("e64-load-above-4g", load="5G", mem="8G"),
    # Memory sizes, and output forced above 4 GiB.
    Case("e64-mem2g", mem="2G"),
    Case("e32-mem2g-nokaslr", entry=32, mem="2G", cmdline="nokaslr"),
    Case("e64-mem8g-memmap-above-4g", mem="8G", cmdline="memmap=4080M$16M", phys_at_least=4 * GiB),
    Case("e32-mem8g-memmap-above-4g", entry=32, mem="8G", cmdline="memmap=4080M$16M", phys_at_least=4 * GiB),
    # Paging depth.
    Case("e64-max-4to5", cpu="max"),
    Case("e64-max-la57", cpu="max", la57=True),
    Case("e64-max-la57-no5lvl", cpu="max", la57=True, cmdline="no5lvl console=ttyS0"),
    Case("e32-max", entry=32, cpu="max"),
    Case("e32-max-no5lvl", entry=32, cpu="max", cmdline="console=ttyS0 no5lvl nokaslr"),
    # Initrd, page fields, command line.
    Case("e64-initrd", initrd=True),
    Case("e32-initrd-stale", entry=32, initrd=True, stale=True, load="16M"),
    Case("e64-stale-la57", cpu="max", la57=True, stale=True, cmdline="no5lvl"),
    Case("e64-high-records", mem="8G", high=True, initrd=True, cmdline="console=ttyS0 high records"),
    Case("e64-no-cmdline", cmdline=None),
    Case("e32-empty-cmdline", entry=32, cmdline=""),
    # Memory limits of the command line.
    Case("e64-mem-limit", cmdline="mem=64M"),
    Case("e32-memmap-limit", entry=32, mem="2G", cmdline="memmap=96M"),
    Case("e64-memmap-reserve", mem="512M", cmdline="memmap=256M$16M", phys_at_least=272 * MiB),
    Case("e32-memmap-two-reserves", entry=32, mem="1G", initrd=True, cmdline="memmap=200M#16M,300M!300M"),
    # Stops with a message on the text screen.
    Case("halt-bad-magic", kind="message", image="bad-magic",
         message="Input is not in the ZSTD format (wrong magic bytes)"),
    Case("halt-bad-checksum", kind="message", entry=32, image="bad-checksum",
         message="ZSTD-compressed data is corrupt"),
    Case("halt-not-elf", kind="message", image="not-elf", message="Kernel is not a valid ELF file"),
    # Processors the image refuses: a silent halt before the kernel.
    Case("cpu-486", kind="silent", entry=32, cpu="486"),
    Case("cpu-no-long-mode", kind="silent", entry=32, cpu="qemu64,-lm"),
    Case("cpu-no-sse2", kind="silent", entry=32, cpu="qemu64,-sse2"),
    # A kernel whose data segment moves upwards past the whole uncompressed
    # payload: randomised, and expanded in place below the image's copy.
    Case("e64-gapped-kernel", image="gapped"),
    Case("e32-gapped-kernel-nokaslr", entry=32, image="gapped", load="16M", cmdline="nokaslr console=ttyS0"),
    # A kernel with init code, init data and late code in a third segment.
    Case("e64-init-kernel", image="init"),
    Case("e32-init-kernel-nokaslr", entry=32, image="init", load="16M", cmdline="nokaslr console=ttyS0"),
    # Randomisation: many boots, many places.
    Case("kaslr-spread", kind="spread", mem="2G", timeout=600.0),
]

SPREAD_BOOTS = 20
SPREAD_MIN_DISTINCT = 10


# --- image handling -----------------------------------------------------------

def image_facts(data):
    sectors = data[0x1f1] or 4
    pm_offset = (sectors + 1) * 512
    u32 = lambda o: struct.unpack_from("<I", data, o)[0]
    return {
        "pm_offset": pm_offset,
        "payload_offset": pm_offset + u32(0x248),
        "payload_length": u32(0x24c),
        "work_area_size": u32(0x260),
        "base_alignment": u32(0x230),
    }


def raw_zstd_frame(content):
    """One zstd frame that stores content as a raw block (single segment)."""
    assert len(content) < 256
    header = bytes([0x28, 0xb5, 0x2f, 0xfd, 0x20, len(content)])
    block = (1 | (0 << 1) | (len(content) << 3)).to_bytes(3, "little")
    return header + block + content


def damaged_image(path, kind, work, name):
    data = bytearray(open(path, "rb").read())
    f = image_facts(data)
    start = f["payload_offset"]
    frame_len = f["payload_length"] - 4
    if kind == "bad-magic":
        data[start] ^= 0xff
    elif kind == "bad-checksum":
        descriptor = data[start + 4]
        if descriptor & 0x04:  # content checksum present: damage it
            data[start + frame_len - 1] ^= 0x5a
        else:                  # damage the data instead
            data[start + frame_len // 2] ^= 0x5a
    elif kind == "not-elf":
        frame = raw_zstd_frame(b"MZ not an ELF kernel, just bytes" + bytes(32))
        assert len(frame) <= frame_len
        data[start:start + len(frame)] = frame
    else:
        raise ValueError(kind)
    # The case's own file: cases of other images may damage theirs alike.
    out = os.path.join(work, f"{name}.img")
    write_whole(out, data)
    return out


def make_initrd(work):
    path = os.path.join(work, "initrd.bin")
    if not os.path.exists(path):
        # Deterministic, not constant: a checksum that agrees proves the bytes.
        data = bytearray()
        x = 0x2545f491
        for _ in range(48 * 1024 // 4):
            x ^= (x << 13) & 0xffffffff
            x ^= x >> 17
            x ^= (x << 5) & 0xffffffff
            data += struct.pack("<I", x)
        write_whole(path, data)
    return path


def write_whole(path, data):
    """Writes path so that no reader ever sees it missing, empty or half
    written, however many cases write it at once: each writer fills a file
    of its own and renames it over path."""
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xffffffffffffffff
    return h


def parse_size(text):
    m = re.fullmatch(r"(0[xX][0-9a-fA-F]+|\d+)([KMGkmg]?)", text)
    if not m:
        return None
    v = int(m.group(1), 0)
    return v << {"": 0, "k": 10, "m": 20, "g": 30}[m.group(2).lower()]


def loader_size(text):
    return sum(parse_size(t) for t in text.split("+"))


# --- QEMU ------------------------------------------------------------------------

@dataclass
class Run:
    exit_code: int | None = None   # None: still running at the end (killed by us)
    serial: str = ""
    screen: str = ""
    registers: str = ""
    elapsed: float = 0.0
    loader: dict = field(default_factory=dict)
    kernel: dict = field(default_factory=dict)
    oks: list = field(default_factory=list)
    fails: list = field(default_factory=list)


def loader_append(case):
    words = [f"entry={case.entry}"]
    if case.load:
        words.append(f"load={case.load}")
    if case.la57:
        words.append("la57=1")
    if case.stale:
        words.append("stale=1")
    if case.high:
        words.append("high=1")
    if case.adjacent:
        words.append("adjacent=1")
    text = " ".join(words)
    if case.cmdline is not None:
        text += " -- " + case.cmdline
    return text


def parse_serial(run):
    for line in run.serial.replace("\r", "").splitlines():
        if line.startswith("ok "):
            run.oks.append(line[3:])
        elif line.startswith("fail "):
            run.fails.append(line[5:])
        m = re.match(r"(loader|kernel) ([\w-]+): (.*)$", line)
        if m:
            (run.loader if m.group(1) == "loader" else run.kernel)[m.group(2)] = m.group(3)


def boot(case, loader, image, work, tag=""):
    """One QEMU run of a case; returns a Run."""
    modules = [image]
    if case.initrd:
        modules.append(make_initrd(work))
    sockdir = tempfile.mkdtemp(prefix="varnu-boot-")
    qmp_path = os.path.join(sockdir, "qmp")
    serial_path = os.path.join(work, f"{case.name}{tag}.serial")
    if os.path.exists(serial_path):
        os.unlink(serial_path)
    cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-cpu", case.cpu, "-m", case.mem, "-smp", "1",
           "-display", "none", "-vga", "std", "-net", "none", "-parallel", "none", "-monitor", "none",
           "-serial", f"file:{serial_path}", "-qmp", f"unix:{qmp_path},server=on,wait=off",
           "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", loader, "-append", loader_append(case), "-initrd", ",".join(modules)]
    run = Run()
    start = time.monotonic()
    deadline = start + case.timeout
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    qmp = None
    try:
        if case.kind in ("message", "silent"):
            qmp = Qmp(qmp_path, deadline)
            vga = os.path.join(sockdir, "vga")
            halted_at = None
            while time.monotonic() < deadline and proc.poll() is None:
                if "loader tsc:" in read_text(serial_path):
                    # Wait for the processor to halt (and, for a message, for
                    # the message), then give it ample time to do anything
                    # else it might wrongly do: print, reset, go on.
                    shown = case.kind == "silent" or " -- System halted" in qmp.screen(vga)
                    if shown and "HLT=1" in qmp.registers():
                        halted_at = halted_at or time.monotonic()
                        if time.monotonic() - halted_at > 1.0:
                            break
                    else:
                        halted_at = None
                time.sleep(0.05)
            if proc.poll() is None:
                run.screen = qmp.screen(vga)
                run.registers = qmp.registers()
        else:
            proc.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        pass
    finally:
        if qmp:
            qmp.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            run.exit_code = None
        else:
            run.exit_code = proc.returncode
        out = proc.stdout.read().decode(errors="replace") if proc.stdout else ""
        shutil.rmtree(sockdir, ignore_errors=True)
    run.elapsed = time.monotonic() - start
    run.serial = read_text(serial_path)
    if out.strip():
        run.serial += "\n[qemu] " + out.strip()
    parse_serial(run)
    return run


def read_text(path):
    try:
        return open(path, "rb").read().decode(errors="replace")
    except FileNotFoundError:
        return ""


# --- judging -------------------------------------------------------------------

def cmdline_words(case):
    return (case.cmdline or "").split()


def expected_paging(case):
    return 5 if case.cpu.split(",")[0] == "max" and "no5lvl" not in cmdline_words(case) else 4


def hexval(text):
    return int(text.split()[0], 16)


def memory_limits(case):
    """(ceiling, reserved ranges) that the command line asks for."""
    ceiling = None
    reserved = []
    for word in cmdline_words(case):
        if word.startswith("mem="):
            size = parse_size(word[4:])
            if size:
                ceiling = size if ceiling is None else min(ceiling, size)
        elif word.startswith("memmap="):
            for item in word[7:].split(","):
                m = re.fullmatch(r"([0-9xXa-fA-F]+[KMGkmg]?)(?:([#$!@])([0-9xXa-fA-F]+[KMGkmg]?))?", item)
                if not m:
                    continue
                size = parse_size(m.group(1))
                if m.group(2) in ("#", "$", "!") and parse_size(m.group(3)):
                    reserved.append((parse_size(m.group(3)), size))
                elif m.group(2) is None:
                    ceiling = size if ceiling is None else min(ceiling, size)
    return ceiling, reserved


def judge_boot(case, run, problems, work):
    k, l = run.kernel, run.loader
    if "error" in l:
        problems.append(f"loader error: {l['error']}")
        return
    if run.exit_code != EXIT_PASS:
        problems.append(f"QEMU exit status {run.exit_code} (pass is {EXIT_PASS})")
    for f in run.fails:
        problems.append(f"kernel: fail {f}")
    if k.get("result") != "pass":
        problems.append("the kernel did not report a pass")
    if "phys-base" not in k:
        return
    phys, span, delta = hexval(k["phys-base"]), hexval(k["span"]), hexval(k["delta"])
    virt = hexval(k["virt-base"])
    output = hexval(l["work-area"])
    nokaslr = "nokaslr" in cmdline_words(case)

    if int(k.get("paging", 0)) != expected_paging(case):
        problems.append(f"paging {k.get('paging')}-level, expected {expected_paging(case)}")
    if int(k.get("kaslr-flag", -1)) != (0 if nokaslr else 1):
        problems.append(f"randomised-placement flag {k.get('kaslr-flag')} with nokaslr={nokaslr}")
    if nokaslr and (phys != output or delta != 0):
        problems.append(f"nokaslr: kernel at {phys:#x} delta {delta:#x}, expected {output:#x} delta 0")
    if phys < min(output, 512 * MiB):
        problems.append(f"kernel at {phys:#x} below the lowest allowed {min(output, 512 * MiB):#x}")
    if case.phys_at_least and phys < case.phys_at_least:
        problems.append(f"kernel at {phys:#x}, expected at or above {case.phys_at_least:#x}")
    ceiling, reserved = memory_limits(case)
    if ceiling is not None and not nokaslr and phys + span > ceiling:
        problems.append(f"kernel ends at {phys + span:#x}, above the limit {ceiling:#x}")
    for start, size in reserved:
        if phys < start + size and start < phys + span and not nokaslr:
            problems.append(f"kernel at {phys:#x} overlaps the reserved {start:#x}+{size:#x}")

    # What the loader passed is what the kernel received.
    if case.cmdline is None:
        if k.get("cmdline") != "none":
            problems.append(f"command line {k.get('cmdline')}, expected none")
    else:
        got = k.get("cmdline", "")
        want = '"' + case.cmdline.replace("\\", "\\x5c").replace('"', "\\x22") + '"'
        if got != want:
            problems.append(f"command line {got}, expected {want}")
        if "cmdline-addr" in k and l.get("cmdline", "").split()[0] != k["cmdline-addr"]:
            problems.append("command line address differs from the loader's")
    if case.initrd:
        data = open(make_initrd(work), "rb").read()
        lw, kw = l.get("initrd", "").split(), k.get("initrd", "").split()
        if len(kw) < 4 or lw[:2] != kw[:2]:
            problems.append(f"initrd: loader placed {l.get('initrd')}, kernel received {k.get('initrd')}")
        elif int(kw[1], 16) != len(data) or int(kw[3], 16) != fnv1a64(data):
            problems.append(f"initrd: kernel received {k.get('initrd')}, the file has {len(data):#x} bytes "
                            f"fnv {fnv1a64(data):#x}")
    elif k.get("initrd") != "none":
        problems.append(f"initrd {k.get('initrd')} without one given")
    if case.high:
        for name in ("page", "cmdline-addr"):
            if hexval(k.get(name, "0")) < 4 * GiB:
                problems.append(f"{name} {k.get(name)} is not above 4 GiB")
        if hexval(k.get("initrd", "0")) < 4 * GiB:
            problems.append(f"initrd {k.get('initrd')} is not above 4 GiB")
    elif int(k.get("unkept-nonzero", -1)) != 0:
        problems.append(f"{k.get('unkept-nonzero')} bytes outside the kept fields are not zero "
                        f"(first at {k.get('unkept-first')})")
    if virt != 16 * MiB + delta:
        problems.append("virtual base and delta disagree")
    # The image's own descriptor table (six slots) with its 64-bit code
    # selector in CS and null data and stack selectors.
    if not re.fullmatch(r"cs 0x10 ds 0x0 es 0x0 fs 0x0 gs 0x0 ss 0x0 gdt 0x[0-9a-f]+\+0x2f", k.get("segments", "")):
        problems.append(f"segments {k.get('segments')}: expected cs 0x10, null data selectors and the image's "
                        "table (limit 0x2f)")
    if case.adjacent:
        # The guards' bytes are the kernel's check ("fail guard" lines);
        # here: it found every guard the loader laid, and the page and the
        # command line are where adjacent=1 says.
        if k.get("guards") != l.get("guards"):
            problems.append(f"guards: loader laid {l.get('guards')}, kernel found {k.get('guards')}")
        file_end = hexval(l["load"]) + hexval(l["pm-part"])
        page = hexval(l["page"])
        if page != (file_end + 4095) & ~4095:
            problems.append(f"page at {page:#x}, not at the first page boundary after the file ({file_end:#x})")
        if case.cmdline is not None and hexval(l["cmdline"]) != page + 4096:
            problems.append(f"command line at {l['cmdline'].split()[0]}, not right after the page")
    elif k.get("guards") != "none":
        problems.append(f"guards {k.get('guards')} without adjacent=1")


def judge_message(case, run, problems, work):
    if run.exit_code is not None:
        problems.append(f"QEMU ended (status {run.exit_code}) instead of staying halted")
    if run.kernel:
        problems.append("the kernel ran")
    lines = run.screen.splitlines()
    if case.message not in lines:
        problems.append(f"no line {case.message!r} on the screen")
    if " -- System halted" not in lines:
        problems.append("no ' -- System halted' line on the screen")
    elif case.message in lines and lines.index(case.message) > lines.index(" -- System halted"):
        problems.append("the message comes after the halt line")
    if "HLT=1" not in run.registers:
        problems.append("the processor is not halted")


def judge_silent(case, run, problems, work):
    if "tsc" not in run.loader:
        problems.append("the loader did not enter the image")
    if run.exit_code is not None:
        problems.append(f"QEMU ended (status {run.exit_code}): the image reset or faulted instead of halting")
    if run.kernel or run.oks or run.fails:
        problems.append("the kernel ran")
    if "System halted" in run.screen:
        problems.append("the image printed a fatal message; a refused processor halts silently")
    if "HLT=1" not in run.registers:
        problems.append("the processor is not halted")
    m = re.search(r"[ER]IP=([0-9a-fA-F]+)", run.registers)
    load = loader_size(case.load) if case.load else MiB
    if m and not (load <= int(m.group(1), 16) < load + 2 * MiB):
        problems.append(f"halted at {m.group(1)}, outside the image's entry code at {load:#x}")


def run_case(case, loader, images, work):
    """Runs one case; returns (passed, report lines), passed None for a case
    skipped because its image was not built."""
    if case.image in ("gapped", "init"):
        image = images.get(case.image)
        if isinstance(image, Skip):
            return None, [f"SKIP {case.name}: {image.reason}"]
    else:
        image = images["good"]
        if case.image != "good":
            image = damaged_image(image, case.image, work, case.name)
    if case.kind == "spread":
        return run_spread(case, loader, image, work)
    run = boot(case, loader, image, work)
    problems = []
    try:
        {"boot": judge_boot, "message": judge_message, "silent": judge_silent}[case.kind](case, run, problems, work)
    except (KeyError, ValueError, IndexError) as e:
        problems.append(f"unreadable report ({type(e).__name__}: {e})")
    report = [f"{'PASS' if not problems else 'FAIL'} {case.name} ({run.elapsed:.1f} s): {summary(case, run)}"]
    report += ["  " + p for p in problems]
    if problems:
        report += ["  --- qemu -append: " + loader_append(case), "  --- serial:"]
        report += ["  | " + line for line in run.serial.replace("\r", "").splitlines()]
        if run.screen:
            report += ["  --- screen:"] + ["  | " + line for line in run.screen.splitlines() if line]
    return not problems, report


def summary(case, run):
    k = run.kernel
    if case.kind == "boot" and "phys-base" in k:
        return (f"phys {k['phys-base']} virt {k.get('virt-base')} paging {k.get('paging')} "
                f"kaslr-flag {k.get('kaslr-flag')}")
    if case.kind == "message":
        shown = [l.strip() for l in run.screen.splitlines() if l.strip() and not l.startswith("loader")]
        return "screen: " + " / ".join(shown[-3:])
    if case.kind == "silent":
        m = re.search(r"[ER]IP=([0-9a-fA-F]+)", run.registers)
        return (f"halted={'HLT=1' in run.registers} at {m.group(1) if m else '?'}, "
                f"QEMU {'still running' if run.exit_code is None else 'ended'}, "
                f"kernel lines {len(run.kernel) + len(run.oks) + len(run.fails)}")
    return f"exit {run.exit_code}"


@dataclass
class Skip:
    """An image a case needs and does not have, and why."""
    reason: str


def shown(path):
    """A path as the user would type it: from the current directory when
    it lies below it."""
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def build_command(path):
    """The command that builds a file of a build directory: the loader, or
    an image of the directory's image list (FILE TARGET lines)."""
    where = os.path.dirname(path)
    if os.path.basename(path) == "loader.elf":
        return f"cmake --build {shown(os.path.dirname(os.path.dirname(where)))} --target varnu_loader"
    target = os.path.basename(path).removesuffix(".img").replace("-", "_") + "_image"
    try:
        with open(os.path.join(where, "image-targets.txt")) as f:
            target = next((t for n, t in (l.split() for l in f if l.strip()) if n == os.path.basename(path)), target)
    except (OSError, ValueError):
        pass
    return f"cmake --build {shown(os.path.dirname(where))} --target {target}"


def run_spread(case, loader, image, work):
    jobs = max(1, min(4, (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        runs = list(pool.map(lambda i: boot(case, loader, image, work, tag=f".{i}"), range(SPREAD_BOOTS)))
    problems = []
    phys, virt = [], []
    for i, run in enumerate(runs):
        p = []
        try:
            judge_boot(case, run, p, work)
        except (KeyError, ValueError, IndexError) as e:
            p.append(f"unreadable report ({type(e).__name__}: {e})")
        problems += [f"boot {i}: {x}" for x in p]
        if "phys-base" in run.kernel:
            phys.append(hexval(run.kernel["phys-base"]))
            virt.append(hexval(run.kernel["virt-base"]))
    distinct_phys, distinct_virt = len(set(phys)), len(set(virt))
    if distinct_phys < SPREAD_MIN_DISTINCT:
        problems.append(f"only {distinct_phys} distinct physical bases in {SPREAD_BOOTS} boots")
    if distinct_virt < SPREAD_MIN_DISTINCT:
        problems.append(f"only {distinct_virt} distinct virtual bases in {SPREAD_BOOTS} boots")
    report = [f"{'PASS' if not problems else 'FAIL'} {case.name}: {SPREAD_BOOTS} boots, "
              f"{distinct_phys} distinct physical bases, {distinct_virt} distinct virtual bases"]
    report.append("  physical: " + " ".join(f"{p:#x}" for p in sorted(set(phys))))
    report.append("  virtual:  " + " ".join(f"{v:#x}" for v in sorted(set(virt))))
    report += ["  " + p for p in problems]
    return not problems, report


def bench(loader, image, work, runs):
    print(f"Time from entering the image to the kernel's first instruction ({runs} boots per path).")
    print("TSC cycles under QEMU's TCG: relative figures, not those of real hardware.")
    print(f"{'path':<26} {'median':>14} {'min':>14} {'max':>14}")
    for entry, extra in ((32, {}), (64, {}), (32, {"cmdline": "nokaslr"}), (64, {"cmdline": "nokaslr"})):
        case = Case(f"bench-e{entry}", entry=entry, **extra)
        deltas = []
        for i in range(runs):
            run = boot(case, loader, image, work, tag=f".{i}")
            try:
                deltas.append(hexval(run.kernel["tsc"]) - hexval(run.loader["tsc"]))
            except (KeyError, ValueError):
                print(f"  boot {i} of {case.name} gave no figures (exit {run.exit_code})")
        label = f"{entry}-bit entry" + (", nokaslr" if extra else "")
        if deltas:
            print(f"{label:<26} {int(statistics.median(deltas)):>14,} {min(deltas):>14,} {max(deltas):>14,}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build")
    ap.add_argument("--loader")
    ap.add_argument("--image")
    ap.add_argument("--gapped-image")
    ap.add_argument("--init-image")
    ap.add_argument("--work")
    ap.add_argument("--case", action="append")
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--bench", action="store_true")
    ap.add_argument("-n", type=int, default=5)
    ap.add_argument("-j", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    args = ap.parse_args()
    if args.list:
        print(";".join(c.name for c in CASES))
        return 0
    by_name = {c.name: c for c in CASES}
    unknown = [n for n in args.case or [] if n not in by_name]
    if unknown:
        print(f"no case {', '.join(map(repr, unknown))}; the cases:", file=sys.stderr)
        print(textwrap.fill(" ".join(c.name for c in CASES), initial_indent="  ", subsequent_indent="  ",
                            break_on_hyphens=False), file=sys.stderr)
        return 2
    # Without them, the build directory's loader and image, and a work
    # directory of its own beside the one the ctest cases use.
    top = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    build = args.build or os.environ.get("VARNU_BUILD_DIR") or os.path.join(top, "build")
    args.loader = args.loader or os.path.join(build, "tests", "loader", "loader.elf")
    args.image = args.image or os.path.join(build, "image", "varnu.img")
    args.work = args.work or os.path.join(build, "tests", "boot", "work-by-hand")
    for path in (args.loader, args.image, args.gapped_image, args.init_image):
        if path and not os.path.exists(path):
            print(f"missing {shown(path)}: build it first ({build_command(path)})", file=sys.stderr)
            return 2
    os.makedirs(args.work, exist_ok=True)
    if args.bench:
        bench(args.loader, args.image, args.work, args.n)
        return 0
    chosen = CASES if args.all else [by_name[n] for n in (args.case or [])]
    if not chosen:
        ap.error("name a --case, or --all")
    failed = skipped = 0
    with concurrent.futures.ThreadPoolExecutor(args.j if args.all else 1) as pool:
        images = {"good": args.image}
        for name, given in (("gapped", args.gapped_image), ("init", args.init_image)):
            beside = os.path.join(os.path.dirname(args.image), f"varnu-{name}.img")
            images[name] = given or (beside if os.path.exists(beside) else
                                     Skip(f"{shown(beside)} was not built ({build_command(beside)})"))
        for ok, report in pool.map(lambda c: run_case(c, args.loader, images, args.work), chosen):
            print("\n".join(report), flush=True)
            skipped += ok is None
            failed += ok is False
    if len(chosen) > 1:
        print(f"{len(chosen) - failed - skipped} passed, {failed} failed"
              + (f", {skipped} skipped (an image not built)" if skipped else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
