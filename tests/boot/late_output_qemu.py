#!/usr/bin/env python3
"""QEMU whose serial output after the test loader's last line reaches the
reader late, as on a host that is slow to schedule that reader: the lines
up to the loader's "loader tsc:" line (written just before it enters the
image) pass at once, and every later chunk LATE_OUTPUT_DELAY seconds (2 by
default) after QEMU wrote it, the end of the stream after the last one. So
the run sees the image entered while what the kernel wrote is still on its
way. The arguments go to QEMU (LATE_OUTPUT_QEMU, qemu-system-x86_64 by
default) unchanged, and its exit status comes back; QEMU dies with this
program. For VARNU_QEMU in the boot-sample.sh tests."""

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


def main():
    proc = subprocess.Popen([QEMU, *sys.argv[1:]], stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    chunks = queue.Queue()

    def read():
        while True:
            chunk = proc.stdout.read1(4096)
            chunks.put((time.monotonic(), chunk))
            if not chunk:
                return

    threading.Thread(target=read, daemon=True).start()
    out = sys.stdout.buffer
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
            break
        out.write(chunk)
        out.flush()
    status = proc.wait()
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
