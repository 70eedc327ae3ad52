#!/usr/bin/env python3
"""QEMU whose serial output after the test loader's last line reaches the
reader late, as on a host that is slow to schedule that reader: the lines
up to the loader's "loader tsc:" line (written just before it enters the
image) pass at once, and every later chunk LATE_OUTPUT_DELAY seconds (2 by
default) after QEMU wrote it, the end of the stream after the last one. So
the run sees the image entered while what the kernel wrote is still on its
way. The arguments go to QEMU (LATE_OUTPUT_QEMU, qemu-system-x86_64 by
default) unchanged. For VARNU_QEMU in the boot-sample.sh tests, in one of
two shapes:
  - by default this process runs QEMU as its child and passes the output
    on: it outlives QEMU until the output is delivered, exits with QEMU's
    status, and QEMU dies with it;
  - with LATE_OUTPUT_EXEC=1 this process becomes QEMU (exec) with its
    standard output going through a child that passes it on: QEMU's
    process ends before its output does."""

import ctypes
import os
import queue
import signal
import subprocess
import sys
import threading
import time

DELAY = float(os.environ.get("LATE_OUTPUT_DELAY", "2"))
QEMU = os.environ.get("LATE_OUTPUT_QEMU", "qemu-system-x86_64")
ENTRY_LINE = b"loader tsc:"


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def relay(source, out):
    """Passes source on to out, late after the entry line, until it ends."""
    chunks = queue.Queue()

    def read():
        while True:
            chunk = source.read1(4096)
            chunks.put((time.monotonic(), chunk))
            if not chunk:
                return

    threading.Thread(target=read, daemon=True).start()
    before = b""  # the output up to the entry line's end, passed at once
    entered = False
    while True:
        at, chunk = chunks.get()
        if not entered and chunk:
            before += chunk
            line = before.find(ENTRY_LINE)
            end = before.find(b"\n", line) if line >= 0 else -1
            cut = len(chunk) if end < 0 else len(chunk) - (len(before) - end - 1)
            out.write(chunk[:cut])
            out.flush()
            entered, chunk = end >= 0, chunk[cut:]
            if not chunk:
                continue
        if entered:
            time.sleep(max(0.0, at + DELAY - time.monotonic()))
        if not chunk:
            return
        out.write(chunk)
        out.flush()


def main():
    if os.environ.get("LATE_OUTPUT_EXEC") == "1":
        r, w = os.pipe()
        if os.fork() == 0:
            os.close(w)
            relay(os.fdopen(r, "rb"), sys.stdout.buffer)
            os._exit(0)
        os.close(r)
        os.dup2(w, sys.stdout.fileno())
        os.close(w)
        os.execvp(QEMU, [QEMU, *sys.argv[1:]])
    proc = subprocess.Popen([QEMU, *sys.argv[1:]], stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    relay(proc.stdout, sys.stdout.buffer)
    status = proc.wait()
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
