#!/usr/bin/env python3
"""One boot under QEMU through the test loader, for tools/boot-sample.sh.

Shows the serial output as it comes and ends with what the run came to:
  - QEMU could not start the machine (its own message is above when it
    wrote one, or the reason it could not be run): status 1;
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
  - QEMU failing on its own (its message is above when it wrote one) or
    ended by a signal: status 1.
With --sample (the image is the sample kernel's) any end other than the
sample kernel's verdict is a failure.

A run is judged on QEMU's output read to its end: once the machine has
ended, or the run has asked QEMU to quit (a halt for good, the timeout),
the run waits READ_TO_END seconds at most, in all, for QEMU's process to
end and for its output streams to close, whichever process holds them
(QEMU itself, or a wrapper or relay that VARNU_QEMU names and that passes
the output on). What QEMU wrote counts when it arrives within that bound;
whatever is left of QEMU's process group is killed then.

SIGTERM, SIGINT (Ctrl-C) and SIGHUP stop a run: it ends QEMU, removes its
socket directory, says by which signal it was stopped and exits with 128
plus the signal's number, with no verdict. QEMU runs in a process group of
its own (a terminal's Ctrl-C reaches the run alone, which ends QEMU) and
dies with the run however the run ends, SIGKILL included.

  boot_sample_run.py --loader L --image I [--initrd F] [--sample]
                     [--cpu C] [--mem M] [--timeout S] -- LOADER ARGUMENTS
"""

import argparse
import ctypes
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from qmp import Qmp

QEMU = os.environ.get("VARNU_QEMU", "qemu-system-x86_64")
EXIT_PASS = 0x21    # the sample kernel wrote 0x10 to the debug-exit port
EXIT_FAIL = 0x23    # 0x11
EXIT_LOADER = 0x25  # the test loader wrote 0x12
HALT_LINE = " -- System halted"
POLL = 0.25
READ_TO_END = 30  # seconds, in all, for QEMU's output to arrive once the machine has ended
STOP_GRACE = 2    # seconds QEMU has to quit when the run is stopped from outside
STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


class StopSignals:
    """Notes the first of SIGHUP, SIGINT and SIGTERM. The handler only
    notes: every wait of the run is short and looks, so the run ends QEMU
    and cleans up in order, wherever the signal found it."""

    def __init__(self):
        self.signum = None
        for s in STOP_SIGNALS:
            signal.signal(s, self.note)

    def note(self, signum, frame):
        if self.signum is None:
            self.signum = signum

    def line(self):
        return f"stopped by {signal.Signals(self.signum).name} (signal {self.signum}): QEMU was ended, no verdict"


def say(line):
    """Prints a line of the run's own; a terminal that has gone takes nothing."""
    try:
        print(line, flush=True)
    except (OSError, ValueError):
        pass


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
        passing = True
        while True:
            chunk = stream.read1(4096)
            if not chunk:
                return
            text = chunk.decode(errors="replace")
            with self.lock:
                if self.frozen:
                    continue
                self.text += text
                if passing:
                    try:
                        to.write(text)
                        to.flush()
                    except (OSError, ValueError):
                        passing = False  # the terminal has gone: kept, not shown

    def closed(self):
        """The stream has ended: every process that held it has closed it."""
        return not self.thread.is_alive()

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

    def said_anything(self):
        return any(line.strip() for line in self.lines())


def screen_lines(screen):
    """The text screen's lines that are not the loader's (those came on the
    serial port already)."""
    return [line for line in screen.splitlines() if line.strip() and not line.startswith("loader")]


def print_screen(lines):
    say("the text screen:")
    for line in lines or ["(nothing but the loader's lines)"]:
        say("  | " + line)


def halt_state(registers):
    """(halted with interrupts off, in 64-bit mode, instruction pointer) from
    the monitor's "info registers"; a halt with interrupts off lasts."""
    m = re.search(r"([ER])IP=([0-9a-fA-F]+) [ER]FL=([0-9a-fA-F]+)", registers)
    if not m or "HLT=1" not in registers:
        return False, False, None
    return not int(m.group(3), 16) & 0x200, m.group(1) == "R", int(m.group(2), 16)


def start_qemu(cmd):
    """Starts QEMU in a process group of its own, tied to this run: it gets
    SIGKILL when the run dies, however the run dies."""
    run = os.getpid()

    def in_child():
        os.setpgid(0, 0)
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != run:
            os._exit(1)  # the run died before the line above could take effect

    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=in_child)


def running(proc):
    """QEMU's process has not ended. It is not reaped here: until the end
    of the run its process group stays QEMU's, to be killed."""
    if proc.returncode is not None:
        return False
    try:
        return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False


class Monitor:
    """QEMU's monitor. QEMU listens on it from its start, before the machine
    runs, so one try reaches it once the loader has written; once it fails
    or closes, QEMU has ended (a monitor goes with its QEMU, also while a
    wrapper still passes QEMU's output on) and it is not tried again."""

    def __init__(self, path, scratch):
        self.path = path
        self.scratch = scratch
        self.qmp = None
        self.gone = False

    def use(self, what):
        """what(the client)'s result, or None when the monitor has gone
        (possibly in mid-answer)."""
        if self.gone:
            return None
        try:
            self.qmp = self.qmp or Qmp(self.path, time.monotonic())
            return what(self.qmp)
        except (OSError, EOFError, RuntimeError, ValueError):
            self.close()
            return None

    def look(self, pause=False):
        """(the text screen, "info registers"); with pause, the machine is
        stopped first. The registers are read before the screen: a screen
        read after a halt for good holds everything written before it (the
        image writes its message, then halts)."""
        def read(qmp):
            if pause:
                qmp.call("stop")
            registers = qmp.registers()
            return qmp.screen(self.scratch), registers
        return self.use(read)

    def quit(self):
        """Asks QEMU to end (the monitor may close before it answers)."""
        self.use(lambda qmp: qmp.call("quit"))
        self.close()

    def close(self):
        if self.qmp:
            self.qmp.close()
        self.qmp = None
        self.gone = True


def end_qemu(proc, monitor, streams, stop):
    """Ends QEMU and reads its output to the end; returns its exit status.

    QEMU, when it still runs, is asked to quit through its monitor (QEMU
    itself then ends, also under a wrapper). Then the run waits for QEMU's
    process to end and for its output streams to close, READ_TO_END seconds
    at most from here, whichever process holds them; a run stopped from
    outside waits STOP_GRACE seconds for the process alone. What is left of
    QEMU's process group then is killed."""
    if running(proc):
        monitor.quit()
    monitor.close()
    asked = time.monotonic()
    while True:
        ended = not running(proc)
        if ended and all(s.closed() for s in streams):
            break
        waited = time.monotonic() - asked
        if waited >= READ_TO_END or (stop.signum and (ended or waited >= STOP_GRACE)):
            break
        time.sleep(0.05)
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # the group is QEMU's while its first process is unreaped
    except OSError:
        pass
    status = proc.wait()
    for s in streams:
        s.thread.join(1)  # its writers are gone: the stream closes
    return status


def watch(proc, serial, monitor, deadline, stop):
    """Follows the boot until QEMU's process ends, the machine stops for
    good, the deadline comes or the run is stopped. Returns (how the machine
    stopped: "message", "halted" or None; timed out; the screen; the halt's
    (long mode, instruction pointer))."""
    screen = None
    halt_long, halt_ip = False, None
    while running(proc) and not stop.signum and time.monotonic() < deadline:
        # Woken at the deadline at the latest: what comes after it does not
        # count.
        time.sleep(max(0.0, min(POLL, deadline - time.monotonic())))
        if (stop.signum or serial.after_entry() is None or not running(proc)
                or time.monotonic() >= deadline):
            continue
        seen = monitor.look()
        if not seen:
            continue  # QEMU has ended; its process may still pass its output on
        screen = seen[0]
        halted_for_good, halt_long, halt_ip = halt_state(seen[1])
        if HALT_LINE in screen.splitlines() and "HLT=1" in seen[1]:
            return "message", False, screen, (halt_long, halt_ip)
        if halted_for_good:
            # Whether anything was written is decided once the serial
            # output has been read to its end: what the reader holds now may
            # lag behind what QEMU wrote before the halt.
            return "halted", False, screen, (halt_long, halt_ip)
    if stop.signum or not running(proc):
        return None, False, screen, (halt_long, halt_ip)
    # At the deadline the run is judged on what came before it: the serial
    # output ends there, and the machine is stopped before its screen is
    # read, so a machine that goes on meanwhile (the monitor takes a moment
    # to answer) changes nothing.
    serial.freeze()
    seen = monitor.look(pause=True)
    return None, True, seen[0] if seen else screen, (halt_long, halt_ip)


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number of seconds")
    return value


def main():
    stop = StopSignals()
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

    if not stop.signum:
        sockdir = tempfile.mkdtemp(prefix="varnu-boot-sample-")
        try:
            status, ended = boot(args, sockdir, stop)
        finally:
            shutil.rmtree(sockdir, ignore_errors=True)
    if stop.signum:
        say(stop.line())
        return 128 + stop.signum
    return verdict(args, status, *ended) if ended else status


def boot(args, sockdir, stop):
    """One QEMU run: (its status, None) when QEMU could not be run, else
    (QEMU's exit status, what verdict() takes after it)."""
    modules = args.image + ("," + args.initrd if args.initrd else "")
    cmd = [QEMU, "-machine", "pc", "-accel", "tcg", "-cpu", args.cpu, "-m", args.mem,
           "-display", "none", "-serial", "stdio", "-monitor", "none",
           "-qmp", f"unix:{os.path.join(sockdir, 'qmp')},server=on,wait=off", "-net", "none", "-no-reboot",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", args.loader, "-append", " ".join(args.loader_args), "-initrd", modules]
    try:
        proc = start_qemu(cmd)
    except OSError as e:
        say(f"QEMU could not start the machine: {QEMU}: {e.strerror} (tools/install-deps.sh installs it)")
        return 1, None
    serial = Output(proc.stdout, sys.stdout)
    errors = Output(proc.stderr, sys.stderr)
    monitor = Monitor(os.path.join(sockdir, "qmp"), os.path.join(sockdir, "vga"))
    try:
        stopped, timed_out, screen, halt = watch(proc, serial, monitor, time.monotonic() + args.timeout, stop)
    finally:
        status = end_qemu(proc, monitor, (serial, errors), stop)
    return status, (serial, errors, timed_out, stopped, screen, halt)


def verdict(args, status, serial, errors, timed_out, stopped, screen, halt):
    """Prints how the run ended; returns the exit status."""
    halt_long, halt_ip = halt
    # QEMU's standard error, passed on as it came.
    message = "its message is above" if errors.said_anything() else "it wrote no message"
    limit = f"{args.timeout:g} s (VARNU_TIMEOUT)"
    after = serial.after_entry()
    silent = after is not None and not after.strip()  # entered, and nothing written since
    sample = args.sample or serial.has("kernel: varnu sample kernel")

    def show_screen(reason):
        say(reason + (":" if screen is not None else ""))
        if screen is not None:
            print_screen(screen_lines(screen))
        return 1

    def kernel_lines_end(line):
        """A kernel's own end: its lines above, then the screen's when the
        image wrote any there."""
        say(line)
        if screen is not None and screen_lines(screen):
            print_screen(screen_lines(screen))
        return 0

    if not serial.has("loader: varnu test loader"):
        if timed_out:
            say(f"no end within {limit}: the test loader wrote nothing")
        else:
            say(f"QEMU could not start the machine (status {status}; {message})")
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
        say("the test loader refused (see its error line)")
        return 1
    if serial.has("kernel: varnu sample kernel"):
        if status == EXIT_PASS and serial.has("kernel result: pass"):
            say("sample kernel: every check passed")
            return 0
        if status == EXIT_FAIL and serial.has("kernel result: fail"):
            say("sample kernel: a check failed")
            return 1
    if status < 0:
        say(f"QEMU was ended by signal {-status}")
        return 1
    if status == 0:
        end = "the machine powered off or reset (a triple fault resets it)"
        if silent:
            say(f"the image stopped before the kernel, or the kernel wrote nothing: {end} with nothing "
                  f"written after the loader entered the image")
            return 1
    elif status & 1 and not errors.qemu_error():
        # QEMU ends with status (value << 1) | 1, of which the system keeps
        # 8 bits: the value's low 7 bits are all that arrive.
        value = status >> 1
        end = (f"the kernel wrote {value:#x} or {value | 0x80:#x} to the debug-exit port "
               f"(QEMU status {status} holds the value's low 7 bits)")
    else:
        say(f"QEMU failed with status {status} ({message})")
        return 1
    if sample:
        say(f"{end}, with no verdict of the sample kernel")
        return 1
    say(f"{end}: the kernel's own end, no verdict")
    return 0


if __name__ == "__main__":
    code = main()
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        # The terminal has gone: no complaint about it at the exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    sys.exit(code)
