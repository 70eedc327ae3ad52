#!/usr/bin/env python3
"""One boot under QEMU through the test loader, for tools/boot-sample.sh.

Shows the serial output as it comes and ends with what the run came to:
  - QEMU could not start the machine (its own message is above, or the
    reason it could not be run): status 1;
  - the test loader refused (its error line is above): status 1;
  - the image stopped before the kernel: " -- System halted" on the text
    screen, which the image writes on this path and which this run reads
    through QEMU's monitor, or a halt outside 64-bit mode (where the kernel
    runs) with interrupts off and nothing written after the loader entered
    the image: the screen's lines, status 1;
  - nothing written after the loader entered the image, and the processor
    halted for good, the machine reset or the timeout came: an image that
    stopped without a message, or a kernel that writes nothing; as the
    image's stop, status 1;
  - the sample kernel's verdict, when the serial output is the sample
    kernel's report: status 0 for a pass, 1 for a failed check, any other
    end of that report is a failure;
  - any other kernel's end as it is, with no verdict: the value it wrote to
    the debug-exit port (QEMU's status keeps only its low 7 bits), a halt
    with interrupts off after it wrote something (seen at once), a
    power-off or reset, or the timeout: status 0;
  - QEMU failing on its own (its message is above) or ended by a signal:
    status 1.
With --sample (the image is the sample kernel's) any end other than the
sample kernel's verdict is a failure. A halt for good is judged on the
serial output read to its end: QEMU is ended first, and what it wrote
before the halt counts however late it reaches this run.

  boot_sample_run.py --loader L --image I [--initrd F] [--sample]
                     [--cpu C] [--mem M] [--timeout S] -- LOADER ARGUMENTS
"""

import argparse
import math
import os
import re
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
READ_TO_END = 30  # seconds for QEMU's output to arrive after it ended


class Output:
    """One of QEMU's output streams (standard output is the serial port):
    passed on as it comes, and kept."""

    def __init__(self, stream, to):
        self.text = ""
        self.frozen = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.pump, args=(stream, to), daemon=True)
        self.thread.start()

    def pump(self, stream, to):
        while True:
            chunk = stream.read1(4096)
            if not chunk:
                return
            text = chunk.decode(errors="replace")
            with self.lock:
                if self.frozen:
                    continue
                self.text += text
                to.write(text)
                to.flush()

    def freeze(self):
        """Ends what is shown and kept here; the rest is drained unseen."""
        with self.lock:
            self.frozen = True

    def lines(self):
        with self.lock:
            return self.text.replace("\r", "").split("\n")

    def has(self, line_start):
        return any(line.startswith(line_start) for line in self.lines())

    def after_entry(self):
        """What came after the loader entered the image (its last line,
        "loader tsc:", goes out just before the jump); None before that."""
        lines = self.lines()
        for i, line in enumerate(lines[:-1]):  # a whole line, ended
            if line.startswith("loader tsc:"):
                return "\n".join(lines[i + 1:])
        return None

    def qemu_error(self):
        """QEMU's standard error holds a message that is not a warning."""
        return any(line.strip() and "warning:" not in line for line in self.lines())


def screen_lines(screen):
    """The text screen's lines that are not the loader's (those came on the
    serial port already)."""
    return [line for line in screen.splitlines() if line.strip() and not line.startswith("loader")]


def print_screen(lines):
    print("the text screen:")
    for line in lines or ["(nothing but the loader's lines)"]:
        print("  | " + line)


def halt_state(registers):
    """(halted with interrupts off, in 64-bit mode, instruction pointer) from
    the monitor's "info registers"; a halt with interrupts off lasts."""
    m = re.search(r"([ER])IP=([0-9a-fA-F]+) [ER]FL=([0-9a-fA-F]+)", registers)
    if not m or "HLT=1" not in registers:
        return False, False, None
    return not int(m.group(3), 16) & 0x200, m.group(1) == "R", int(m.group(2), 16)


def end_qemu(proc, qmp):
    """Ends QEMU, through its monitor when it answers (QEMU itself then
    ends, also when it runs under a wrapper), else by a kill; returns its
    exit status."""
    if proc.poll() is None and qmp:
        try:
            qmp.call("quit")
        except (OSError, EOFError, RuntimeError, ValueError):
            pass  # the monitor closes as QEMU quits, possibly before its answer
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
    if qmp:
        qmp.close()
    if proc.poll() is None:
        proc.kill()
    return proc.wait()


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number of seconds")
    return value


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--initrd")
    ap.add_argument("--sample", action="store_true", help="the image is the sample kernel's")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--mem", default="512M")
    ap.add_argument("--timeout", type=positive_seconds, default=60.0)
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
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as e:
        os.rmdir(sockdir)
        print(f"QEMU could not start the machine: {QEMU}: {e.strerror} (tools/install-deps.sh installs it)")
        return 1
    serial = Output(proc.stdout, sys.stdout)
    errors = Output(proc.stderr, sys.stderr)
    qmp = None
    screen = None
    stopped = None  # "message" or "halted": the machine stopped for good before the timeout
    halt_ip, halt_long = None, False
    timed_out = False
    deadline = time.monotonic() + args.timeout

    def look(pause=False):
        """(the text screen, "info registers"), or None when the monitor
        does not answer (QEMU may have ended, the monitor with it, possibly
        in mid-answer). With pause, the machine is stopped first. The
        registers are read before the screen: a screen read after a halt
        for good holds everything written before it (the image writes its
        message, then halts)."""
        nonlocal qmp
        try:
            qmp = qmp or Qmp(qmp_path, time.monotonic() + 5)
            if pause:
                qmp.call("stop")
            registers = qmp.registers()
            return qmp.screen(os.path.join(sockdir, "vga")), registers
        except (OSError, EOFError, RuntimeError, ValueError):
            if qmp:
                qmp.close()
            qmp = None
            return None

    try:
        while proc.poll() is None and time.monotonic() < deadline:
            # Woken at the deadline at the latest: what comes after it
            # does not count.
            time.sleep(max(0.0, min(POLL, deadline - time.monotonic())))
            entered = serial.after_entry()
            if entered is None or proc.poll() is not None or time.monotonic() >= deadline:
                continue
            seen = look()
            if not seen:
                continue
            screen = seen[0]
            halted_for_good, halt_long, halt_ip = halt_state(seen[1])
            if HALT_LINE in screen.splitlines() and "HLT=1" in seen[1]:
                stopped = "message"
                break
            if halted_for_good:
                # Whether anything was written is decided once the serial
                # output has been read to its end, below: what the reader
                # holds now may lag behind what QEMU wrote before the halt.
                stopped = "halted"
                break
        # At the deadline the run is judged on what came before it: the
        # serial output ends there, and the machine is stopped before its
        # screen is read, so a machine that goes on meanwhile (the monitor
        # takes a moment to answer) changes nothing.
        timed_out = proc.poll() is None and not stopped
        if timed_out:
            serial.freeze()
            seen = look(pause=True)
            screen = seen[0] if seen else screen
    finally:
        status = end_qemu(proc, qmp)
        # QEMU has ended: its output streams end once the readers have
        # taken everything it wrote, however late they get it.
        serial.thread.join(READ_TO_END)
        errors.thread.join(READ_TO_END)
        for name in os.listdir(sockdir):
            os.unlink(os.path.join(sockdir, name))
        os.rmdir(sockdir)
    return verdict(args, serial, errors, status, timed_out, stopped, screen, halt_ip, halt_long)


def verdict(args, serial, errors, status, timed_out, stopped, screen, halt_ip, halt_long):
    """Prints how the run ended; returns the exit status."""
    limit = f"{args.timeout:g} s (VARNU_TIMEOUT)"
    after = serial.after_entry()
    silent = after is not None and not after.strip()  # entered, and nothing written since
    sample = args.sample or serial.has("kernel: varnu sample kernel")

    def show_screen(reason):
        print(reason + (":" if screen is not None else ""))
        if screen is not None:
            print_screen(screen_lines(screen))
        return 1

    def kernel_lines_end(line):
        """A kernel's own end: its lines above, then the screen's when the
        image wrote any there."""
        print(line)
        if screen is not None and screen_lines(screen):
            print_screen(screen_lines(screen))
        return 0

    if not serial.has("loader: varnu test loader"):
        if timed_out:
            print(f"no end within {limit}: the test loader wrote nothing")
        else:
            print(f"QEMU could not start the machine (status {status}; its message is above)")
        return 1
    if stopped == "message":
        return show_screen("the image stopped before the kernel")
    if stopped == "halted" and silent:
        if not halt_long:
            return show_screen(f"the image stopped before the kernel, without a message (the processor "
                               f"halted at {halt_ip:#x} with interrupts off, before 64-bit mode)")
        return show_screen(f"the image stopped before the kernel, or the kernel wrote nothing: the processor "
                           f"halted at {halt_ip:#x} with interrupts off, and nothing was written after the "
                           f"loader entered the image")
    if stopped == "halted":
        # Something was written after the entry, then the processor halted
        # for good: the kernel's own end.
        if sample:
            return show_screen(f"the kernel halted with interrupts off at {halt_ip:#x}, with no verdict "
                               f"of the sample kernel")
        return kernel_lines_end(f"the kernel halted with interrupts off at {halt_ip:#x}; the lines above are "
                                f"what it wrote")
    if timed_out:
        if after is None:
            return show_screen(f"no end within {limit}: the test loader did not enter the image")
        if silent:
            return show_screen(f"the image stopped before the kernel, or the kernel wrote nothing: nothing "
                               f"was written after the loader entered the image, within {limit}")
        if sample:
            return show_screen(f"no end within {limit}: the sample kernel gave no verdict")
        return kernel_lines_end(f"stopped after {limit}; the lines above are what the kernel wrote")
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
    if status < 0:
        print(f"QEMU was ended by signal {-status}")
        return 1
    if status == 0:
        end = "the machine powered off or reset (a triple fault resets it)"
        if silent:
            print(f"the image stopped before the kernel, or the kernel wrote nothing: {end} with nothing "
                  f"written after the loader entered the image")
            return 1
    elif status & 1 and not errors.qemu_error():
        # QEMU ends with status (value << 1) | 1, of which the system keeps
        # 8 bits: the value's low 7 bits are all that arrive.
        value = status >> 1
        end = (f"the kernel wrote {value:#x} or {value | 0x80:#x} to the debug-exit port "
               f"(QEMU status {status} holds the value's low 7 bits)")
    else:
        print(f"QEMU failed with status {status} (its message is above)")
        return 1
    if sample:
        print(f"{end}, with no verdict of the sample kernel")
        return 1
    print(f"{end}: the kernel's own end, no verdict")
    return 0


if __name__ == "__main__":
    sys.exit(main())
