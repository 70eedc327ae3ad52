#!/usr/bin/env python3
"""One boot under QEMU through the test loader, for tools/boot-sample.sh.

Shows the serial output as it comes and ends with what the run came to:
  - QEMU could not start the machine (its own message is above): status 1;
  - the test loader refused (its error line is above): status 1;
  - the image stopped before the kernel (" -- System halted" on the text
    screen, which the image writes on this path and which this run reads
    through QEMU's monitor): the screen's lines, status 1;
  - the sample kernel's verdict, when the serial output is the sample
    kernel's report: status 0 for a pass, 1 for a failed check;
  - any other kernel's end as it is, with no verdict: the value it wrote to
    the debug-exit port, or a power-off or reset, or the timeout: status 0.
With --sample (the image is the sample kernel's) any end other than the
sample kernel's verdict is a failure.

  boot_sample_run.py --loader L --image I [--initrd F] [--sample]
                     [--cpu C] [--mem M] [--timeout S] -- LOADER ARGUMENTS
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "boot"))
from run_boot import Qmp  # noqa: E402  (the boot harness's monitor client)

QEMU = os.environ.get("VARNU_QEMU", "qemu-system-x86_64")
EXIT_PASS = 0x21    # the sample kernel wrote 0x10 to the debug-exit port
EXIT_FAIL = 0x23    # 0x11
EXIT_LOADER = 0x25  # the test loader wrote 0x12
HALT_LINE = " -- System halted"
POLL = 0.25


class Serial:
    """QEMU's standard output (the serial port): echoed as it comes, kept."""

    def __init__(self, stream):
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.pump, args=(stream,), daemon=True)
        self.thread.start()

    def pump(self, stream):
        while True:
            chunk = stream.read1(4096)
            if not chunk:
                return
            text = chunk.decode(errors="replace")
            sys.stdout.write(text)
            sys.stdout.flush()
            with self.lock:
                self.text += text

    def has(self, line_start):
        with self.lock:
            text = self.text.replace("\r", "")
        return any(line.startswith(line_start) for line in text.splitlines())


def screen_lines(screen):
    """The text screen's lines that are not the loader's (those came on the
    serial port already)."""
    return [line for line in screen.splitlines() if line.strip() and not line.startswith("loader")]


def print_screen(lines):
    print("the text screen:")
    for line in lines or ["(nothing but the loader's lines)"]:
        print("  | " + line)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--initrd")
    ap.add_argument("--sample", action="store_true", help="the image is the sample kernel's")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--mem", default="512M")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("loader_args", nargs="*")
    args = ap.parse_args()

    # Files QEMU would only fail on, as a machine that "ended": named here.
    for what, path in (("the test loader", args.loader), ("the image", args.image), ("the initrd", args.initrd)):
        if path is not None and not (os.path.isfile(path) and os.access(path, os.R_OK)):
            print(f"{what}: {path} is not a readable file", file=sys.stderr)
            return 1

    sockdir = tempfile.mkdtemp(prefix="varnu-boot-sample-")
    qmp_path = os.path.join(sockdir, "qmp")
    modules = args.image + ("," + args.initrd if args.initrd else "")
    cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-cpu", args.cpu, "-m", args.mem,
           "-display", "none", "-serial", "stdio", "-monitor", "none",
           "-qmp", f"unix:{qmp_path},server=on,wait=off", "-net", "none", "-no-reboot",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", args.loader, "-append", " ".join(args.loader_args), "-initrd", modules]
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    except OSError as e:
        os.rmdir(sockdir)
        print(f"QEMU could not start: {QEMU}: {e.strerror}", file=sys.stderr)
        return 1
    serial = Serial(proc.stdout)
    qmp = None
    screen = None
    stopped = False
    deadline = time.monotonic() + args.timeout

    def look():
        """The text screen and whether the processor halted; None once QEMU
        has ended (its monitor goes with it, possibly in mid-answer)."""
        nonlocal qmp
        try:
            qmp = qmp or Qmp(qmp_path, time.monotonic() + 5)
            text = qmp.screen(os.path.join(sockdir, "vga"))
            return text, HALT_LINE in text.splitlines() and "HLT=1" in qmp.registers()
        except (OSError, EOFError, RuntimeError, ValueError):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                raise
            return None

    try:
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(POLL)
            if not serial.has("loader enter:") or proc.poll() is not None:
                continue
            seen = look()
            if seen and seen[1]:
                screen, stopped = seen[0], True
                break
        if proc.poll() is None and not stopped:
            seen = look()
            screen = seen[0] if seen else None
    finally:
        if qmp:
            qmp.close()
        timed_out = proc.poll() is None
        if timed_out:
            proc.kill()
        status = proc.wait()
        serial.thread.join(5)
        for name in os.listdir(sockdir):
            os.unlink(os.path.join(sockdir, name))
        os.rmdir(sockdir)

    if not serial.has("loader: varnu test loader"):
        print(f"QEMU could not start the machine (status {status}; its message is above)")
        return 1
    if stopped:
        print("the image stopped before the kernel:")
        print_screen(screen_lines(screen))
        return 1
    if timed_out:
        if args.sample or serial.has("kernel: varnu sample kernel"):
            where = ("the sample kernel gave no verdict" if serial.has("kernel: varnu sample kernel")
                     else "the image or the kernel hung, or the image stopped silently")
            print(f"no end within {args.timeout:g} s (VARNU_TIMEOUT): {where}")
            if screen is not None:
                print_screen(screen_lines(screen))
            return 1
        print(f"stopped after {args.timeout:g} s (VARNU_TIMEOUT); the lines above are what the kernel wrote")
        if screen is not None and screen_lines(screen):
            print_screen(screen_lines(screen))
        return 0
    if status == EXIT_LOADER and serial.has("loader error:"):
        print("the test loader refused (see its error line)")
        return 1
    if serial.has("kernel: varnu sample kernel"):
        if status == EXIT_PASS and serial.has("kernel result: pass"):
            print("sample kernel: every check passed")
            return 0
        if status == EXIT_FAIL and serial.has("kernel result: fail"):
            print("sample kernel: a check failed")
            return 1
    if status == 0:
        end = "the machine powered off or reset (a triple fault resets it)"
    elif status & 1:
        end = f"the kernel wrote {status >> 1:#x} to the debug-exit port (QEMU status {status})"
    else:
        print(f"QEMU failed with status {status}")
        return 1
    if args.sample:
        print(f"{end}, with no verdict of the sample kernel")
        return 1
    print(f"{end}: the kernel's own end, no verdict")
    return 0


if __name__ == "__main__":
    sys.exit(main())
