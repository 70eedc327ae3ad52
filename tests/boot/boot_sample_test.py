#!/usr/bin/env python3
"""Cases of tools/boot-sample.sh as a user runs it, against a built tree
(VARNU_BUILD=0: nothing is rebuilt while other tests read the images).

  boot_sample_test.py --build DIR --work DIR --case NAME
  boot_sample_test.py --list

Each case runs the script, then checks its exit status and what it printed:
missing files named before QEMU starts, a QEMU that cannot start failing the
run, another kernel's debug-exit value reported as its own end (not as the
sample's verdict), the image's own stop shown from the text screen well
before the timeout, the adjacent layout that would overwrite the test loader
refused with its ranges, and only images of the build's list rebuilt.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_boot import damaged_image, image_facts, write_whole  # noqa: E402

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(TOP, "tools", "boot-sample.sh")

KERNEL_PHYS = 0x1000000
KERNEL_VIRT = 0xffffffff81000000


# --- another kernel ------------------------------------------------------------

def tiny_kernel(exit_value, size):
    """An ELF64 kernel linked like the sample (physical entry, 16 MiB, one
    2 MiB aligned segment) of exactly size bytes, zeros after its code (an
    empty relocation list at the end), whose entry writes exit_value to the
    debug-exit port and halts."""
    code_at = 0x100
    code = (b"\xb8" + struct.pack("<I", exit_value)  # mov $value, %eax
            + b"\xe7\xf4"                            # out %eax, $0xf4
            + b"\xf4\xeb\xfd")                       # 1: hlt; jmp 1b
    ehdr = (b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
            + struct.pack("<HHIQQQIHHHHHH", 2, 0x3e, 1, KERNEL_PHYS + code_at, 64, 0, 0, 64, 56, 1, 64, 0, 0))
    phdr = struct.pack("<IIQQQQQQ", 1, 5, 0, KERNEL_VIRT, KERNEL_PHYS, code_at + len(code),
                       code_at + len(code), 0x200000)
    head = ehdr + phdr
    head += bytes(code_at - len(head)) + code
    assert size >= len(head) + 8
    return head, size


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


def other_kernel_image(sample_image, exit_value, path):
    """The sample's image with another kernel: one that writes exit_value to
    the debug-exit port at once, of the same unpacked size."""
    data = bytearray(open(sample_image, "rb").read())
    f = image_facts(data)
    start, length = f["payload_offset"], f["payload_length"]
    size = struct.unpack_from("<I", data, start + length - 4)[0]  # the unpacked size after the frame
    frame = zstd_frame(*tiny_kernel(exit_value, size))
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


def run_script(build, args=(), **env):
    e = dict(os.environ)
    for k in ("VARNU_IMAGE", "VARNU_INITRD", "QEMU_CPU", "QEMU_MEM", "VARNU_TIMEOUT"):
        e.pop(k, None)
    e.update(VARNU_BUILD="0", VARNU_BUILD_DIR=build)
    e.update({k: str(v) for k, v in env.items()})
    start = time.monotonic()
    proc = subprocess.run(["bash", SCRIPT, *args], env=e, capture_output=True, text=True, timeout=300)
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
    r = run_script(build)
    expect(problems, r, 0, ["kernel result: pass", "sample kernel: every check passed"])
    return [r]


def case_initrd_missing(build, work, problems):
    absent = os.path.join(work, "initrd-missing.absent")
    r = run_script(build, VARNU_IMAGE=os.path.join(build, "image", "varnu.img"), VARNU_INITRD=absent)
    expect(problems, r, 1, [f"VARNU_INITRD names {absent}, which is not a readable file"], ["qemu:", "QEMU"])
    return [r]


def case_image_missing(build, work, problems):
    absent = os.path.join(work, "image-missing.img")
    r = run_script(build, VARNU_IMAGE=absent)
    expect(problems, r, 1, [f"VARNU_IMAGE names {absent}, which is not a readable file"], ["qemu:", "QEMU"])
    return [r]


def case_cpu_unknown(build, work, problems):
    for image in (None, os.path.join(build, "image", "varnu.img")):
        env = {"QEMU_CPU": "no-such-cpu", "VARNU_TIMEOUT": 90}
        if image:
            env["VARNU_IMAGE"] = image
        r = run_script(build, **env)
        expect(problems, r, 1, ["QEMU could not start the machine", "CPU model 'no-such-cpu'"],
               ["a power-off", "no verdict"], within=30)
        yield r


def case_other_kernel_writes_pass_code(build, work, problems):
    image = other_kernel_image(os.path.join(build, "image", "varnu.img"), 0x10,
                               os.path.join(work, "other-kernel-pass-code.img"))
    r = run_script(build, VARNU_IMAGE=image)
    expect(problems, r, 0, ["the kernel wrote 0x10 to the debug-exit port (QEMU status 33): the kernel's own end"],
           ["every check passed", "sample kernel"])
    return [r]


def case_other_kernel_writes_loader_code(build, work, problems):
    image = other_kernel_image(os.path.join(build, "image", "varnu.img"), 0x12,
                               os.path.join(work, "other-kernel-loader-code.img"))
    r = run_script(build, VARNU_IMAGE=image)
    expect(problems, r, 0, ["the kernel wrote 0x12 to the debug-exit port (QEMU status 37)"],
           ["the test loader refused"])
    return [r]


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


def case_image_list(build, work, problems):
    # A build directory of its own, whose image list names varnu.img alone.
    fake = os.path.join(work, "image-list-build")
    shutil.rmtree(fake, ignore_errors=True)
    os.makedirs(os.path.join(fake, "image"))
    os.makedirs(os.path.join(fake, "tests", "loader"))
    shutil.copy(os.path.join(build, "tests", "loader", "loader.elf"), os.path.join(fake, "tests", "loader"))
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


CASES = {
    "sample-passes": case_sample_passes,
    "initrd-missing": case_initrd_missing,
    "image-missing": case_image_missing,
    "cpu-unknown": case_cpu_unknown,
    "other-kernel-writes-pass-code": case_other_kernel_writes_pass_code,
    "other-kernel-writes-loader-code": case_other_kernel_writes_loader_code,
    "image-stop-shows-screen": case_image_stop_shows_screen,
    "adjacent-low": case_adjacent_low,
    "image-list": case_image_list,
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
