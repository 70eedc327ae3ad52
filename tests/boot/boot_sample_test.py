#!/usr/bin/env python3
"""Cases of tools/boot-sample.sh as a user runs it, against a built tree
(VARNU_BUILD=0: nothing is rebuilt while other tests read the images).

  boot_sample_test.py --build DIR --work DIR --case NAME
  boot_sample_test.py --list

Each case runs the script, then checks its exit status and what it printed:
missing files and settings that are no good named before QEMU starts, a QEMU
that cannot start failing the run, another kernel's debug-exit value
reported as its own end (as far as QEMU's status keeps it, and not as the
sample's verdict), a kernel that writes and then halts for good ending at
once with what it wrote (also when QEMU's output reaches the run late, 14 s
late, or after QEMU's own process has ended), the image's own stop shown
from the text screen well before the timeout, a run with nothing written
after the loader entered the image ending as the image's stop, QEMU's
message said to be above only when it wrote one, a run stopped by SIGTERM,
SIGINT or SIGHUP ending QEMU, its directory and itself with one line and
128 plus the signal's number, and QEMU dying with a run killed outright,
the loader's refusals, the adjacent layout that would overwrite the test
loader refused with its ranges, and only images of the build's list
rebuilt. One case runs tests/boot/run_boot.py by hand in a build directory
that holds only what the build-only command builds.
"""

import argparse
import glob
import os
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_boot import damaged_image, image_facts, write_whole  # noqa: E402

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(TOP, "tools", "boot-sample.sh")
RUN_BOOT = os.path.join(TOP, "tests", "boot", "run_boot.py")
# QEMU whose serial output after the loader's entry line arrives late.
LATE_QEMU = os.path.join(TOP, "tests", "boot", "late_output_qemu.py")
REAL_QEMU = os.environ.get("VARNU_QEMU", "qemu-system-x86_64")


def late_output(delay=None, exec_qemu=False):
    """The environment that runs QEMU through late_output_qemu.py: delay
    seconds late (its default, 2 s, without), the output passed on by the
    wrapper that outlives QEMU or, with exec_qemu, by a child of QEMU's
    process that outlives it."""
    env = {"VARNU_QEMU": LATE_QEMU, "LATE_OUTPUT_QEMU": REAL_QEMU}
    if delay is not None:
        env["LATE_OUTPUT_DELAY"] = delay
    if exec_qemu:
        env["LATE_OUTPUT_EXEC"] = 1
    return env


def fake_qemu(path, body):
    """A shell script that VARNU_QEMU can name in QEMU's place."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path

KERNEL_PHYS = 0x1000000
KERNEL_VIRT = 0xffffffff81000000


# --- another kernel ------------------------------------------------------------

def tiny_kernel(code, size):
    """An ELF64 kernel linked like the sample (physical entry, 16 MiB, one
    2 MiB aligned segment) of exactly size bytes, zeros after its code (an
    empty relocation list at the end), whose entry runs code."""
    code_at = 0x100
    ehdr = (b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
            + struct.pack("<HHIQQQIHHHHHH", 2, 0x3e, 1, KERNEL_PHYS + code_at, 64, 0, 0, 64, 56, 1, 64, 0, 0))
    phdr = struct.pack("<IIQQQQQQ", 1, 5, 0, KERNEL_VIRT, KERNEL_PHYS, code_at + len(code),
                       code_at + len(code), 0x200000)
    head = ehdr + phdr
    head += bytes(code_at - len(head)) + code
    assert size >= len(head) + 8
    return head, size


# What another kernel does at its entry (64-bit code).
def exits(value):
    """Writes value to the debug-exit port, then halts."""
    return (b"\xb8" + struct.pack("<I", value)  # mov $value, %eax
            + b"\xe7\xf4"                       # out %eax, $0xf4
            + b"\xf4\xeb\xfd")                  # 1: hlt; jmp 1b


HALTS = b"\xfa\xf4\xeb\xfd"                  # cli; 1: hlt; jmp 1b
SPINS = b"\xeb\xfe"                          # 1: jmp 1b
# Waits for interrupts that never come (both interrupt controllers masked).
WAITS = (b"\xb0\xff\xe6\x21\xe6\xa1"             # mov $0xff, %al; out %al, $0x21; out %al, $0xa1
         + b"\xfb\xf4\xeb\xfd")                # sti; 1: hlt; jmp 1b
# An empty interrupt table, then an invalid opcode: the fault cannot be
# delivered, nor the double fault; the processor resets.
RESETS = (b"\x6a\x00\x6a\x00"                 # push $0; push $0
          + b"\x0f\x01\x1c\x24"               # lidt (%rsp)
          + b"\x0f\x0b")                      # ud2


def writes(text):
    """Writes text to the first serial port."""
    code = b"\x66\xba\xf8\x03"                 # mov $0x3f8, %dx
    for c in text.encode():
        code += b"\xb0" + bytes([c]) + b"\xee"  # mov $c, %al; out %al, %dx
    return code


def zstd_frame(head, size):
    """One zstd frame of size bytes: head as a raw block, zeros as RLE blocks."""
    block_max = 128 * 1024
    frame = bytearray(b"\x28\xb5\x2f\xfd" + bytes([0xa0]) + struct.pack("<I", size))  # single segment, 4-byte size
    blocks = [(0, head)]
    left = size - len(head)
    while left:
        n = min(left, block_max)
        blocks.append((1, n))
        left -= n
    for i, (kind, content) in enumerate(blocks):
        last = i == len(blocks) - 1
        n = len(content) if kind == 0 else content
        frame += (int(last) | kind << 1 | n << 3).to_bytes(3, "little")
        frame += content if kind == 0 else b"\x00"
    return bytes(frame)


def other_kernel_image(sample_image, code, path):
    """The sample's image with another kernel: one that runs code at its
    entry, of the same unpacked size."""
    data = bytearray(open(sample_image, "rb").read())
    f = image_facts(data)
    start, length = f["payload_offset"], f["payload_length"]
    size = struct.unpack_from("<I", data, start + length - 4)[0]  # the unpacked size after the frame
    frame = zstd_frame(*tiny_kernel(code, size))
    assert len(frame) <= length - 4, "the other kernel's frame does not fit the payload"
    data[start:start + len(frame)] = frame
    write_whole(path, data)
    return path


# --- running the script -----------------------------------------------------------

class Result:
    def __init__(self, proc, elapsed):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.elapsed = elapsed

    def text(self):
        return self.out + self.err


def script_env(build, env):
    e = dict(os.environ)
    for k in ("VARNU_IMAGE", "VARNU_INITRD", "QEMU_CPU", "QEMU_MEM", "VARNU_TIMEOUT"):
        e.pop(k, None)
    e.update(VARNU_BUILD="0", VARNU_BUILD_DIR=build)
    e.update({k: str(v) for k, v in env.items()})
    return e


def run_script(build, args=(), command=SCRIPT, cwd=None, **env):
    start = time.monotonic()
    runner = [sys.executable] if command.endswith(".py") else ["bash"]
    proc = subprocess.run([*runner, command, *args], env=script_env(build, env), capture_output=True, text=True,
                          timeout=300, cwd=cwd)
    return Result(proc, time.monotonic() - start)


def expect(problems, result, status, present=(), absent=(), within=None):
    if result.status != status:
        problems.append(f"exit status {result.status}, expected {status}")
    for text in present:
        if text not in result.text():
            problems.append(f"no {text!r} in the output")
    for text in absent:
        if text in result.text():
            problems.append(f"{text!r} in the output")
    if within is not None and result.elapsed > within:
        problems.append(f"took {result.elapsed:.1f} s, more than {within} s")


# --- cases ---------------------------------------------------------------------------

def case_sample_passes(build, work, problems):
    # Also through a wrapper that passes QEMU's output on after QEMU has
    # ended: the run waits for it.
    for env in ({}, late_output(0.5)):
        r = run_script(build, **env)
        expect(problems, r, 0, ["kernel result: pass", "sample kernel: every check passed"],
               ["QEMU failed", "Traceback"])
        yield r


def case_initrd_missing(build, work, problems):
    absent = os.path.join(work, "initrd-missing.absent")
    r = run_script(build, VARNU_IMAGE=os.path.join(build, "image", "varnu.img"), VARNU_INITRD=absent)
    expect(problems, r, 1, [f"VARNU_INITRD names {absent}, which is not a readable file"], ["qemu:", "QEMU"])
    return [r]


def case_image_missing(build, work, problems):
    absent = os.path.join(work, "image-missing.img")
    r = run_script(build, VARNU_IMAGE=absent)
    expect(problems, r, 1, [f"VARNU_IMAGE names {absent}, which is not a readable file\n"], ["qemu:", "QEMU"])
    yield r
    # The image of the user's own kernel before the build was configured
    # with it: the message says how, with the paths as typed from the
    # current directory.
    fake = partial_build(build, work, "image-missing-build")
    r = run_script(fake, VARNU_IMAGE="image-missing-build/image/varnu-kernel.img", cwd=work)
    expect(problems, r, 1, ["VARNU_IMAGE names image-missing-build/image/varnu-kernel.img, which is not a "
                            "readable file: the build makes it around your kernel once configured with it "
                            f"(cmake -S {TOP} -B image-missing-build -DVARNU_KERNEL_ELF=/path/to/kernel.elf)"],
           ["qemu:", "QEMU"])
    yield r


def case_cpu_unknown(build, work, problems):
    for image in (None, os.path.join(build, "image", "varnu.img")):
        env = {"QEMU_CPU": "no-such-cpu", "VARNU_TIMEOUT": 90}
        if image:
            env["VARNU_IMAGE"] = image
        r = run_script(build, **env)
        expect(problems, r, 1, ["QEMU could not start the machine", "CPU model 'no-such-cpu'"],
               ["a power-off", "no verdict"], within=30)
        yield r


# Another kernel's ends: (case, what the kernel does, environment, exit
# status, texts the output holds, texts it must not hold, seconds it may take).
OTHER_KERNEL_ENDS = [
    ("other-kernel-writes-pass-code", exits(0x10), {}, 0,
     ["the kernel wrote 0x10 or 0x90 to the debug-exit port (QEMU status 33 holds the value's low 7 bits): "
      "the kernel's own end, no verdict"], ["every check passed", "sample kernel"], None),
    ("other-kernel-writes-loader-code", exits(0x12), {}, 0,
     ["the kernel wrote 0x12 or 0x92 to the debug-exit port (QEMU status 37"], ["the test loader refused"], None),
    # QEMU's status keeps the value's low 7 bits: 0x80 comes as 0x0, and
    # the status 1 of a QEMU error.
    ("other-kernel-writes-0x80", exits(0x80), {}, 0,
     ["the kernel wrote 0x0 or 0x80 to the debug-exit port (QEMU status 1 holds the value's low 7 bits)"],
     ["QEMU could not start", "QEMU failed"], None),
    # Nothing written after the loader entered the image: the image's stop,
    # as far as the run can tell.
    ("other-kernel-halts-silently", HALTS, {}, 1,
     ["the image stopped before the kernel, or the kernel wrote nothing: the processor halted at 0x",
      " with interrupts off, and nothing was written after the loader entered the image:", "the text screen:"],
     ["no verdict", "stopped after", "no end within"], 30),
    ("other-kernel-resets-silently", RESETS, {}, 1,
     ["the image stopped before the kernel, or the kernel wrote nothing: the machine powered off or reset "
      "(a triple fault resets it) with nothing written after the loader entered the image"], ["no verdict"], 30),
    ("other-kernel-spins-silently", SPINS, {"VARNU_TIMEOUT": 6}, 1,
     ["the image stopped before the kernel, or the kernel wrote nothing: nothing was written after the loader "
      "entered the image, within 6 s (VARNU_TIMEOUT):", "the text screen:"], ["stopped after"], None),
    # A halt with interrupts on may end: no early end, the timeout comes.
    ("other-kernel-waits-silently", WAITS, {"VARNU_TIMEOUT": 6}, 1,
     ["the image stopped before the kernel, or the kernel wrote nothing: nothing was written after the loader "
      "entered the image, within 6 s (VARNU_TIMEOUT):", "the text screen:"], ["stopped after", "halted at"], None),
    # A kernel that wrote and goes on: the timeout is its end.
    ("other-kernel-writes-then-spins", writes("my kernel runs\n") + SPINS, {"VARNU_TIMEOUT": 10}, 0,
     ["my kernel runs\n", "stopped after 10 s (VARNU_TIMEOUT); the lines above are what the kernel wrote"],
     ["the image stopped", "no end within"], None),
    # A kernel that wrote and then halted for good has ended, seen at once;
    # also when what the kernel wrote reaches the run only after the halt,
    # 14 s late through a wrapper that outlives QEMU or through a relay
    # that outlives QEMU's process, which has ended by then.
    *((name, writes("my kernel runs\n" + "and writes\n" * 40 + "my kernel's last line\n") + HALTS, env, 0,
       ["my kernel runs\n", "my kernel's last line\n", "the kernel halted with interrupts off at 0x",
        "; the lines above are what it wrote"],
       ["wrote nothing", "the image stopped", "stopped after", "no end within"], within)
      for name, env, within in (
          ("other-kernel-writes-then-halts", {}, 30),
          ("other-kernel-writes-then-halts-read-late", late_output(), 30),
          ("other-kernel-writes-then-halts-read-14s-late", late_output(14), 60),
          ("other-kernel-writes-then-halts-output-outlives-qemu", late_output(14, exec_qemu=True), 60))),
    # The sample kernel's report that ends in a halt, with no verdict, fails.
    ("sample-report-then-halts", writes("kernel: varnu sample kernel\n") + HALTS, {}, 1,
     ["the kernel halted with interrupts off at 0x", ", with no verdict of the sample kernel"],
     ["; the lines above are what it wrote", "every check passed"], 30),
]


def other_kernel_case(name, code, env, status, present, absent, within):
    def case(build, work, problems):
        image = other_kernel_image(os.path.join(build, "image", "varnu.img"), code, os.path.join(work, f"{name}.img"))
        r = run_script(build, VARNU_IMAGE=image, **env)
        expect(problems, r, status, present, absent, within)
        return [r]
    return case


def case_image_stops_silently(build, work, problems):
    # The 32-bit entry's processor check refuses a 486 before any kernel
    # runs: the image's stop, whichever image it is, long before the timeout.
    images = os.path.join(build, "image")
    other = other_kernel_image(os.path.join(images, "varnu.img"), exits(0x10),
                               os.path.join(work, "image-stops-silently.img"))
    for image, timeout in ((None, 60), (os.path.join(images, "varnu.img"), 10),
                           (os.path.join(images, "varnu-gapped.img"), 60), (other, 60)):
        env = {"QEMU_CPU": "486", "VARNU_TIMEOUT": timeout}
        if image:
            env["VARNU_IMAGE"] = image
        r = run_script(build, ["entry=32"], **env)
        expect(problems, r, 1, ["the image stopped before the kernel, without a message (the processor halted at 0x",
                                " with interrupts off, before 64-bit mode):", "the text screen:"],
               ["stopped after", "no verdict", "no end within", "or the kernel wrote nothing"], within=30)
        yield r


def case_settings_checked(build, work, problems):
    for value in ("0", "-5", "abc", "0.0", "1e3"):
        r = run_script(build, VARNU_TIMEOUT=value)
        expect(problems, r, 1, [f"VARNU_TIMEOUT is '{value}': it takes a positive number of seconds"],
               ["qemu:", "QEMU", "--timeout", "Traceback"])
        yield r
    # A timeout that comes before the loader's first line is a timeout.
    r = run_script(build, VARNU_TIMEOUT="0.01")
    expect(problems, r, 1, ["no end within 0.01 s (VARNU_TIMEOUT): the test loader wrote nothing"],
           ["could not start"], within=30)
    yield r
    absent = os.path.join(work, "settings-checked.absent")
    r = run_script(absent)
    expect(problems, r, 1, [f"VARNU_BUILD=0: the build directory {absent} does not exist"], ["mktemp", "qemu:"])
    yield r


def case_qemu_missing(build, work, problems):
    qemu = os.path.join(work, "qemu-missing.absent")
    r = run_script(build, VARNU_QEMU=qemu)
    expect(problems, r, 1, [f"QEMU could not start the machine: {qemu}: No such file or directory "
                            "(tools/install-deps.sh installs it)"], ["Traceback"])
    return [r]


# QEMUs that end at once, before a machine runs or as it runs: (what the
# script does, texts the output holds, texts it must not hold). QEMU's
# message is said to be above only when it wrote one.
QEMU_ENDS = [
    ("exit 3", ["QEMU could not start the machine (status 3; it wrote no message)"], ["message is above"]),
    ("echo 'qemu-system-x86_64: no such machine' >&2; exit 3",
     ["qemu-system-x86_64: no such machine\n", "QEMU could not start the machine (status 3; its message is above)"],
     ["no message"]),
    ("echo 'loader: varnu test loader'; exit 4", ["QEMU failed with status 4 (it wrote no message)"],
     ["message is above"]),
    ("echo 'loader: varnu test loader'; echo 'qemu-system-x86_64: lost its memory' >&2; exit 4",
     ["QEMU failed with status 4 (its message is above)"], ["no message"]),
]


def case_qemu_ends_at_once(build, work, problems):
    for i, (body, present, absent) in enumerate(QEMU_ENDS):
        qemu = fake_qemu(os.path.join(work, f"qemu-ends-at-once-{i}.sh"), body + "\n")
        r = run_script(build, VARNU_QEMU=qemu)
        expect(problems, r, 1, present, ["Traceback", *absent], within=30)
        yield r


def process_state(pid):
    """(state, process group) of a process, or None when it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[2])
    except (FileNotFoundError, ProcessLookupError):
        return None


def process_gone(pid):
    """The process has ended (a zombie that nobody reaps has ended too)."""
    state = process_state(pid)
    return state is None or state[0] in ("Z", "X")


def wait_for(what, seconds):
    end = time.monotonic() + seconds
    while not what():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


# Signals that stop a run from outside, and whom they are sent to: the run
# (a service manager, an editor, CI), or the run's process group (a
# terminal's Ctrl-C).
STOPS = [(signal.SIGTERM, False), (signal.SIGINT, True), (signal.SIGHUP, False), (signal.SIGKILL, False)]


def case_stopped_from_outside(build, work, problems):
    # A QEMU whose machine never runs (-S): only the signal ends the run.
    for sig, to_group in STOPS:
        name = f"stopped-by-{sig.name}"
        tmp = os.path.join(work, f"{name}-tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        pidfile = os.path.join(tmp, "qemu.pid")
        qemu = fake_qemu(os.path.join(work, f"{name}.sh"),
                         f"echo $$ > {shlex.quote(pidfile)}\nexec {shlex.quote(REAL_QEMU)} -S \"$@\"\n")
        start = time.monotonic()
        proc = subprocess.Popen(["bash", SCRIPT], env=script_env(build, {"VARNU_QEMU": qemu, "VARNU_TIMEOUT": 120,
                                                                          "TMPDIR": tmp}),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        monitors = os.path.join(tmp, "varnu-boot-sample-*")
        up = wait_for(lambda: glob.glob(os.path.join(monitors, "qmp")) and os.path.exists(pidfile), 60)
        if up:
            with open(pidfile) as f:
                qemu_pid = int(f.read())
            # A terminal's signals go to its foreground process group: the
            # run's, which must not hold QEMU (the run ends QEMU in order).
            state = process_state(qemu_pid)
            if state and state[1] == proc.pid:
                problems.append(f"{sig.name}: QEMU is in the run's process group")
            (os.killpg if to_group else os.kill)(proc.pid, sig)
        else:
            proc.kill()
        out, err = proc.communicate(timeout=120)
        r = Result(subprocess.CompletedProcess(proc.args, proc.returncode, out, err), time.monotonic() - start)
        if not up:
            problems.append(f"{sig.name}: QEMU did not start within 60 s")
            yield r
            continue
        if sig == signal.SIGKILL:
            expect(problems, r, -signal.SIGKILL, [], ["Traceback"])
        else:
            expect(problems, r, 128 + sig, [f"stopped by {sig.name} (signal {int(sig)}): QEMU was ended, no verdict\n"],
                   ["Traceback", "no end within", "stopped after", "terminating on signal"], within=60)
            if glob.glob(monitors):
                problems.append(f"{sig.name}: the run left its directory {glob.glob(monitors)[0]}")
        if not wait_for(lambda: process_gone(qemu_pid), 10):
            problems.append(f"{sig.name}: QEMU (process {qemu_pid}) still runs after the run ended")
            os.kill(qemu_pid, signal.SIGKILL)
        yield r


def case_loader_bad_values(build, work, problems):
    for word, name, takes in (("entry=16", "entry", "32 or 64"),
                              ("load=abc", "load", "a sum of sizes such as 1M, 16M, 0x1234000, 17M+4K or 5G"),
                              ("la57=2", "la57", "0 or 1"), ("stale=yes", "stale", "0 or 1"),
                              ("bogus=1", None, None)):
        r = run_script(build, [word])
        line = (f"loader error: bad value in '{word}': {name} takes {takes}\n" if name
                else f"loader error: unknown option '{word}'\n")
        expect(problems, r, 1, [line, "the test loader refused (see its error line)"],
               ["unknown option"] if name else [], within=30)
        yield r


def case_image_stop_shows_screen(build, work, problems):
    image = damaged_image(os.path.join(build, "image", "varnu.img"), "bad-magic", work, "image-stop-shows-screen")
    r = run_script(build, VARNU_IMAGE=image, VARNU_TIMEOUT=120)
    expect(problems, r, 1, ["the image stopped before the kernel:", "the text screen:",
                            "  | Input is not in the ZSTD format (wrong magic bytes)", "  |  -- System halted"],
           ["stopped after", "no end within"], within=60)
    return [r]


def case_adjacent_low(build, work, problems):
    for args in (["adjacent=1"], ["load=8M", "adjacent=1"]):
        r = run_script(build, args)
        expect(problems, r, 1, ["loader note: adjacent=1 writes ", " to 0x1000000, taken 0xf80000 to ",
                                "loader error: adjacent=1 writes over the loader",
                                "the test loader refused"], ["System halted", "no end within"], within=30)
        yield r


def partial_build(build, work, name):
    """A build directory of the case's own under work, holding the build's
    test loader and an empty image folder."""
    fake = os.path.join(work, name)
    shutil.rmtree(fake, ignore_errors=True)
    os.makedirs(os.path.join(fake, "image"))
    os.makedirs(os.path.join(fake, "tests", "loader"))
    shutil.copy(os.path.join(build, "tests", "loader", "loader.elf"), os.path.join(fake, "tests", "loader"))
    return fake


def case_image_list(build, work, problems):
    # A build directory of its own, whose image list names varnu.img alone.
    fake = partial_build(build, work, "image-list-build")
    for name in ("varnu.img", "varnu-kernel.img"):
        shutil.copy(os.path.join(build, "image", "varnu.img"), os.path.join(fake, "image", name))
    with open(os.path.join(fake, "image", "image-targets.txt"), "w") as f:
        f.write("varnu.img varnu_image\n")
    listed = run_script(fake, ["entry=16"], VARNU_IMAGE=os.path.join(fake, "image", "varnu.img"))
    expect(problems, listed, 1, [f"image: {fake}/image/varnu.img (this build's varnu_image)",
                                 "the test loader refused"])
    other = run_script(fake, VARNU_IMAGE=os.path.join(fake, "image", "varnu-kernel.img"))
    # Not rebuilt, booted as it is; the sample kernel inside gives its verdict.
    expect(problems, other, 0, [f"image: {fake}/image/varnu-kernel.img (not an image this build makes: booted as it is)",
                                "sample kernel: every check passed"], ["varnu_kernel_image"])
    return [listed, other]


def case_run_boot_by_hand(build, work, problems):
    # A build directory as the build-only command leaves it: the loader and
    # varnu.img, no image of the gapped or the init kernel.
    fake = partial_build(build, work, "run-boot-by-hand-build")
    shutil.copy(os.path.join(build, "image", "varnu.img"), os.path.join(fake, "image"))
    shutil.copy(os.path.join(build, "image", "image-targets.txt"), os.path.join(fake, "image"))
    # Run from the directory that holds it, paths as a user types them.
    skipped = run_script(fake, ["--build", "run-boot-by-hand-build", "--case", "e64-gapped-kernel",
                                "--case", "e32-init-kernel-nokaslr"], command=RUN_BOOT, cwd=work)
    expect(problems, skipped, 0, [
        "SKIP e64-gapped-kernel: run-boot-by-hand-build/image/varnu-gapped.img was not built "
        "(cmake --build run-boot-by-hand-build --target varnu_gapped_image)",
        "SKIP e32-init-kernel-nokaslr: run-boot-by-hand-build/image/varnu-init.img was not built "
        "(cmake --build run-boot-by-hand-build --target varnu_init_image)",
        "0 passed, 0 failed, 2 skipped (an image not built)"], ["needs --", "FAIL"], within=30)
    unknown = run_script(fake, ["--build", fake, "--case", "nosuch"], command=RUN_BOOT)
    expect(problems, unknown, 2, ["no case 'nosuch'; the cases:\n  e64-load1m ", " kaslr-spread\n"],
           ["Traceback", "SKIP", "PASS"], within=30)
    return [skipped, unknown]


CASES = {
    "sample-passes": case_sample_passes,
    "initrd-missing": case_initrd_missing,
    "image-missing": case_image_missing,
    "cpu-unknown": case_cpu_unknown,
    **{row[0]: other_kernel_case(*row) for row in OTHER_KERNEL_ENDS},
    "image-stops-silently": case_image_stops_silently,
    "settings-checked": case_settings_checked,
    "qemu-missing": case_qemu_missing,
    "qemu-ends-at-once": case_qemu_ends_at_once,
    "stopped-from-outside": case_stopped_from_outside,
    "loader-bad-values": case_loader_bad_values,
    "image-stop-shows-screen": case_image_stop_shows_screen,
    "adjacent-low": case_adjacent_low,
    "image-list": case_image_list,
    "run-boot-by-hand": case_run_boot_by_hand,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build")
    ap.add_argument("--work")
    ap.add_argument("--case")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    if args.list:
        print(";".join(CASES))
        return 0
    if not (args.build and args.work and args.case in CASES):
        ap.error("--build, --work and a --case of --list are needed")
    build = os.path.realpath(args.build)
    os.makedirs(args.work, exist_ok=True)
    problems = []
    runs = list(CASES[args.case](build, os.path.realpath(args.work), problems))
    for i, r in enumerate(runs):
        print(f"--- run {i + 1}: status {r.status}, {r.elapsed:.1f} s")
        print("".join("  | " + line + "\n" for line in r.text().splitlines()), end="")
    print(("FAIL " if problems else "PASS ") + args.case)
    for p in problems:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
