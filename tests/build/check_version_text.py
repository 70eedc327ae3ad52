#!/usr/bin/env python3
"""The two lines that name a build, the setup sectors' version text (which
loaders show) and build_id_text, name the same build:

  check_version_text.py --image varnu.img --pm varnu-pm.elf
                        --cmake CMAKE --generator gen_build_id.cmake

1. In the finished image: the version text (at 0x200 + the header's
   version_text_offset) and build_id_text (in the protected-mode part) agree
   on release, builder and host, build number, configuration and date.
2. The generator, run twice as two builds without a new configuration would
   run it, writes both lines anew each time, with the next build number in
   both.

Exit status 0 when both hold, 1 otherwise.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# "Varnu RELEASE (USER@HOST) #N CONFIG... DATE"
VERSION = re.compile(r"^Varnu (\S+) \((\S+@\S+)\) #(\d+) (.+)$")
# "Varnu version RELEASE (USER@HOST) (COMPILER, LINKER) #N CONFIG... DATE", padded with spaces
BUILD_ID = re.compile(r"^Varnu version (\S+) \((\S+@\S+)\) \(.+\) #(\d+) (.+?) *$")


def facts(pattern, text, what):
    m = pattern.match(text)
    if not m:
        raise SystemExit("FAIL %s does not name a build: %r" % (what, text))
    return m.groups()


def cstring(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode("latin-1")


def symbol(elf, name):
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3 and f[2] == name:
            return int(f[0], 16)
    raise SystemExit("FAIL %s not in %s" % (name, elf))


def image_lines(image, pm_elf):
    with open(image, "rb") as fh:
        data = fh.read()
    version = cstring(data, 0x200 + int.from_bytes(data[0x20e:0x210], "little"))
    pm_offset = (data[0x1f1] + 1) * 512
    build_id = cstring(data, pm_offset + symbol(pm_elf, "_ZN5varnu13build_id_textE"))
    return version, build_id


def generated_lines(cmake, generator, work):
    subprocess.run([cmake, "-DOUT=%s/build_id.cpp" % work, "-DVERSION_HEADER=%s/image_version.h" % work,
                    "-DCOUNTER=%s/build_number" % work, "-DSOURCE_DIR=%s" % os.path.dirname(generator),
                    "-DCOMPILER=cc 1.0", "-DLINKER=ld 2.0", "-DCONFIG=Release x86_64", "-P", generator],
                   check=True, capture_output=True)
    with open(os.path.join(work, "build_id.cpp")) as fh:
        build_id = re.search(r'build_id_text\[\] = "(.*)";', fh.read()).group(1)
    with open(os.path.join(work, "image_version.h")) as fh:
        version = re.search(r'#define VARNU_VERSION_TEXT "(.*)"', fh.read()).group(1)
    return version, build_id


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--pm", required=True)
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--generator", required=True)
    a = ap.parse_args()
    failed = False

    version, build_id = image_lines(a.image, a.pm)
    v, b = facts(VERSION, version, "the image's version text"), facts(BUILD_ID, build_id, "build_id_text")
    print("version text:  %s\nbuild_id_text: %s" % (version, build_id.rstrip()))
    if v != b:
        print("FAIL the image's two lines name different builds: %s against %s" % (v, b))
        failed = True

    with tempfile.TemporaryDirectory(prefix="varnu-version-") as work:
        for number in (1, 2):
            version, build_id = generated_lines(a.cmake, a.generator, work)
            v, b = facts(VERSION, version, "generated version text"), facts(BUILD_ID, build_id, "generated build id")
            if v != b or v[2] != str(number) or v[3] != b[3] or not v[3].startswith("Release x86_64 "):
                print("FAIL build %d generated %r and %r" % (number, version, build_id))
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
