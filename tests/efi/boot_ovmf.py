#!/usr/bin/env python3
"""Boots the image as an EFI application under QEMU with OVMF.

The image sits on a FAT drive that QEMU builds from a directory. Without a
command line it is EFI/BOOT/BOOTX64.EFI; with one, the firmware's shell runs
it from startup.nsh (the image's load options are that whole line, its file
name first).
A direct case hands the image to QEMU's -kernel instead, with -initrd and
-append, the way most people boot a kernel under UEFI in QEMU. Secure Boot
cases run the firmware that has Debian's test key enrolled; the image is
signed with that key in the work directory first, or left unsigned.
The firmware console and the sample kernel both report on the serial port;
the kernel ends QEMU through the isa-debug-exit device (status 33).

  boot_ovmf.py --image varnu.img --case NAME [--keep DIR]

--keep leaves the work directory (drive, variables, TPM state, signed image)
in DIR, which must be new or empty.

The test key's password is taken from VARNU_SB_KEY_PASSWORD or, when that is
not set, from the firmware package's README.Debian; it is never printed.

Exit status: 0 pass, 1 fail, 77 skipped (QEMU, OVMF, swtpm or the signing
tools missing).
"""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS.fd"
# The Secure Boot build with the test key in PK, KEK and db; it needs SMM
# and a flash that only SMM may write.
SB_CODE = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
SB_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
SB_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SB_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SB_README = "/usr/share/doc/ovmf/README.Debian"
SB_PASSWORD_VAR = "VARNU_SB_KEY_PASSWORD"
# What the firmware prints when it has no boot option left; a refused image
# ends there and QEMU is stopped.
NO_BOOT_OPTION = "No bootable option or device was found"
# The sample kernel's report: where its page lies, where it was put, and its
# verdict on everything it checked.
KERNEL_LINE = re.compile(r"kernel page: 0x([0-9a-f]+)\r?\n(?:.*\n)*?kernel phys-base: 0x([0-9a-f]+)\r?\n(?:.*\n)*?kernel result: pass")
KERNEL_VERDICT = re.compile(r"^kernel result: (pass|fail)", re.M)
ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


class Case:
    def __init__(self, name, cmdline=None, files=None, want=(), refuse=(), exit_status=33, tpm=False,
                 check=None, cpu=None, la57=None, initrd=None, direct=False, secure_boot=None,
                 sb_state=2, stop_at=None):
        self.name = name
        self.cmdline = cmdline      # None: BOOTX64.EFI, no load options
        self.files = files or {}    # name on the drive -> bytes
        # The bytes the kernel must receive as its initrd (None: no initrd);
        # it reports their size and checksum.
        self.initrd = initrd
        self.direct = direct        # QEMU's -kernel, -initrd and -append
        # None: the firmware without Secure Boot; "signed" or "unsigned":
        # the test-key firmware, with the image signed or not.
        self.secure_boot = secure_boot
        self.sb_state = sb_state    # the page's Secure Boot state the kernel reports
        self.stop_at = stop_at      # stop QEMU once this text appears (status "stopped")
        self.want = want            # texts the serial output must hold, in this order
        self.refuse = refuse        # texts it must not hold
        self.exit_status = exit_status
        self.tpm = tpm
        self.check = check          # extra check of (output, match of the kernel line)
        self.cpu = cpu              # QEMU's -cpu, when not the default
        # When set, the paging depth the kernel runs with is read from CR4
        # through QEMU's monitor once the kernel has reported (the kernel
        # then halts instead of ending QEMU).
        self.la57 = la57


def low_kernel(out, m):
    # "nokaslr": the first free 2 MiB slot at or above 16 MiB, not far up.
    entered = int(m.group(2), 16)
    return entered % 0x200000 == 0 and 0x1000000 <= entered < 0x4000000


def switched_segments(out, m):
    # After the depth switch: the image's three-entry table, 64-bit code at
    # selector 0x10 and null data and stack selectors.
    seg = re.search(r"^kernel segments: (.*)$", out, re.M)
    return bool(seg) and re.fullmatch(r"cs 0x10 ds 0x0 es 0x0 fs 0x0 gs 0x0 ss 0x0 gdt 0x[0-9a-f]+\+0x17",
                                      seg.group(1)) is not None


INITRD = bytes(range(256)) * 40 + b"varnu-initrd"

CASES = {c.name: c for c in [
    # The firmware's default boot: no load options at all.
    Case("default"),
    # A command line with an initrd file, debug messages, fixed placement.
    Case("initrd_debug", cmdline=r"efi=debug nokaslr initrd=\initrd.img",
         files={"initrd.img": INITRD}, initrd=INITRD,
         want=["EFI stub: Loaded initrd from command line option", "kernel: varnu sample kernel"],
         refuse=["KASLR", "ERROR"], check=low_kernel),
    # A memory option on the line: physical randomisation off, said at debug level.
    # The graphics mode listing waits for a key, which the driver sends.
    Case("kaslr_blocker", cmdline="efi=debug memmap=1G$4G mem=2G video=efifb:list",
         want=["EFI stub: mem= detected on the kernel command line - disabling physical KASLR",
               "Available graphics modes are 0-", "  * = current mode", "Mode   0 ", ": Resolution ",
               "Press any key to continue (or wait 10 seconds)", "kernel: varnu sample kernel"],
         refuse=["Unable to read key"]),
    # With a TPM: the load options and the initrd are measured into PCR 9.
    # The kernel dumps the event-log table it finds and reads the TPM's
    # PCRs; the log, with the firmware's later events, must replay to them,
    # and end in the image's two events with the digests of what it measured.
    Case("tpm_measure", cmdline=r"efi=debug initrd=\initrd.img", files={"initrd.img": INITRD}, initrd=INITRD,
         tpm=True,
         want=["EFI stub: Loaded initrd from command line option", "EFI stub: Measured initrd data into PCR 9",
               "kernel: varnu sample kernel"],
         refuse=["WARNING", "ERROR"]),
    # A processor with 5-level paging: the firmware runs with 4 levels, the
    # image switches through its trampoline after leaving boot services.
    Case("five_level", cpu="max,la57=on", cmdline="efi=debug", la57=True, exit_status=0, check=switched_segments),
    Case("five_level_refused", cpu="max,la57=on", cmdline="no5lvl", la57=False, exit_status=0),
    # A missing initrd file: the image reports and hands the failure back to
    # the shell, which then powers the machine off.
    Case("missing_initrd", cmdline=r"initrd=\missing.img",
         want=["EFI stub: ERROR: Failed to open file: missing.img",
               "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e",
               "EFI stub: ERROR: efi_stub_entry() failed!"],
         refuse=["varnu sample kernel"], exit_status=0),
    # QEMU's direct boot: the firmware offers -initrd through Load File 2
    # and also appends "initrd=initrd" to the command line; the provider
    # wins, and the page's initrd is the file, byte for byte.
    Case("direct_initrd", direct=True, cmdline="efi=debug", initrd=INITRD,
         want=["EFI stub: Loaded initrd from VARNU_EFI_INITRD_MEDIA_GUID device path",
               "kernel: varnu sample kernel", 'kernel cmdline: "efi=debug initrd=initrd"'],
         refuse=["Loaded initrd from command line option", "ERROR"]),
    # Secure Boot on: the image signed with an enrolled key starts, and the
    # page says Secure Boot is enabled.
    Case("secure_boot_signed", secure_boot="signed", sb_state=3, want=["kernel: varnu sample kernel"],
         refuse=["Access Denied", "ERROR"]),
    # The same firmware refuses the unsigned image; the kernel never runs.
    Case("secure_boot_unsigned", secure_boot="unsigned", stop_at=NO_BOOT_OPTION, exit_status="stopped",
         want=['"UEFI QEMU HARDDISK', ": Access Denied", NO_BOOT_OPTION],
         refuse=["EFI stub", "varnu sample kernel"]),
]}


def key_password():
    """The test key's password: the setting, else the package's own note."""
    value = os.environ.get(SB_PASSWORD_VAR)
    if value:
        return value
    try:
        text = open(SB_README, encoding="utf-8").read()
    except OSError:
        return None
    m = re.search(r"password for the key is\s+'([^']+)'", text)
    return m.group(1) if m else None


def sign_image(image, work):
    """Signs a copy of the image with the test key in work; returns its path.
    The key is decrypted into work for sbsign and removed at once; the
    password reaches openssl through its environment, not its arguments."""
    password = key_password()
    if not password:
        raise RuntimeError("no password for %s: set %s" % (SB_KEY, SB_PASSWORD_VAR))
    key = os.path.join(work, "signing.key")
    signed = os.path.join(work, "varnu-signed.efi")
    env = dict(os.environ, VARNU_SIGNING_PASS=password)
    try:
        subprocess.run(["openssl", "pkey", "-in", SB_KEY, "-passin", "env:VARNU_SIGNING_PASS", "-out", key],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        subprocess.run(["sbsign", "--key", key, "--cert", SB_CERT, "--output", signed, image],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except subprocess.CalledProcessError as e:
        raise RuntimeError("signing failed: %s: %s" % (e.cmd[0], e.stderr.decode("utf-8", "replace").strip()))
    finally:
        if os.path.exists(key):
            os.remove(key)
    return signed


def make_drive(root, case, image):
    os.makedirs(root)
    if case.cmdline is None:
        os.makedirs(os.path.join(root, "EFI", "BOOT"))
        shutil.copy(image, os.path.join(root, "EFI", "BOOT", "BOOTX64.EFI"))
    else:
        shutil.copy(image, os.path.join(root, "varnu.efi"))
        with open(os.path.join(root, "startup.nsh"), "w", newline="") as f:
            # After the image returns (a failure), power the machine off.
            f.write("fs0:\r\nvarnu.efi %s\r\nreset -s\r\n" % case.cmdline)
    for name, data in case.files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)


def start_swtpm(work):
    state = os.path.join(work, "tpm")
    os.makedirs(state)
    sock = os.path.join(work, "swtpm.sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state,
                             "--ctrl", "type=unixio,path=" + sock, "--flags", "startup-clear"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(sock):
            return proc, sock
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("swtpm did not start")


def run(case, image, work, timeout):
    code, variables, machine = OVMF_CODE, OVMF_VARS, "q35"
    if case.secure_boot:
        code, variables, machine = SB_CODE, SB_VARS, "q35,smm=on"
        if case.secure_boot == "signed":
            image = sign_image(image, work)
    # The firmware writes its variables: each run has its own copy.
    vars_copy = os.path.join(work, "vars.fd")
    shutil.copy(variables, vars_copy)
    cmd = ["qemu-system-x86_64", "-machine", machine, "-m", "512", "-nographic", "-no-reboot", "-net", "none",
           "-drive", "if=pflash,format=raw,readonly=on,file=" + code,
           "-drive", "if=pflash,format=raw,file=" + vars_copy, "-serial", "stdio"]
    if case.secure_boot:
        cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    if case.direct:
        # QEMU edits the header of a -kernel file as a boot-protocol loader
        # does; the firmware still starts it as an EFI application.
        cmd += ["-kernel", image, "-append", case.cmdline or ""]
        if case.initrd is not None:
            initrd = os.path.join(work, "initrd.img")
            with open(initrd, "wb") as f:
                f.write(case.initrd)
            cmd += ["-initrd", initrd]
    else:
        drive = os.path.join(work, "drive")
        make_drive(drive, case, image)
        cmd += ["-drive", "file=fat:rw:%s,format=raw" % drive]
    monitor = os.path.join(work, "monitor.sock")
    if case.la57 is None:
        cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-monitor", "none"]
    else:
        cmd += ["-monitor", "unix:%s,server,nowait" % monitor]
    if case.cpu:
        cmd += ["-cpu", case.cpu]
    tpm = None
    if case.tpm:
        tpm, sock = start_swtpm(work)
        cmd += ["-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    chunks = []

    def press_key():
        try:
            proc.stdin.write(b"\r")
            proc.stdin.flush()
        except (OSError, ValueError):
            pass

    def reader():
        keyed = set()
        # The serial output may arrive a byte at a time: the texts watched
        # for are looked up in the tail of everything read so far.
        recent = b""
        while True:
            data = proc.stdout.read1(4096)
            if not data:
                return
            chunks.append(data)
            recent = (recent + data)[-4096:]
            # The shell waits five seconds before startup.nsh unless a key
            # comes; the graphics mode listing waits ten.
            for prompt in (b"startup.nsh", b"Press any key to continue"):
                if prompt in recent and prompt not in keyed:
                    keyed.add(prompt)
                    threading.Timer(0.5, press_key).start()
            if case.stop_at and case.stop_at.encode() in recent and not stopped:
                stopped.append(True)
                proc.kill()

    stopped = []

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    registers = ""
    if case.la57 is not None:
        registers = read_registers(proc, chunks, monitor, timeout)
    try:
        status = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = "timeout"
    if stopped:
        status = "stopped"
    t.join(5)
    if tpm:
        tpm.terminate()
        tpm.wait(5)
    text = ANSI.sub("", b"".join(chunks).decode("utf-8", "replace")).replace("\r", "")
    return status, text + registers


def read_registers(proc, chunks, monitor, timeout):
    """Once the kernel has reported, asks the monitor for the registers and
    ends QEMU; returns the answer."""
    import socket
    deadline = time.time() + timeout
    while time.time() < deadline and proc.poll() is None:
        # A failing kernel halts as well: its verdict is the end either way.
        if KERNEL_VERDICT.search(b"".join(chunks).decode("utf-8", "replace")):
            break
        time.sleep(0.2)
    else:
        return ""
    time.sleep(0.5)  # the kernel reaches its halt
    s = socket.socket(socket.AF_UNIX)
    s.connect(monitor)
    s.settimeout(10)
    answer = b""

    def drain():
        nonlocal answer
        try:
            while not answer.endswith(b"(qemu) "):
                answer += s.recv(65536)
        except socket.timeout:
            pass

    drain()
    s.sendall(b"info registers\n")
    answer = b""
    drain()
    registers = answer.decode("utf-8", "replace")
    s.sendall(b"quit\n")
    try:
        while s.recv(65536):  # QEMU closes the connection as it quits
            pass
    except OSError:
        pass
    s.close()
    return "\n[monitor]\n" + ANSI.sub("", registers)


def verdict(case, status, text):
    problems = []
    if status != case.exit_status:
        problems.append("QEMU ended with %s, expected %s" % (status, case.exit_status))
    at = 0
    for want in case.want:
        i = text.find(want, at)
        if i < 0:
            problems.append("missing (in order): %r" % want)
        else:
            at = i + len(want)
    for refuse in case.refuse:
        if refuse in text:
            problems.append("unexpected: %r" % refuse)
    m = KERNEL_LINE.search(text)
    fails = re.findall(r"^fail (.*)$", text, re.M)
    problems += ["kernel: fail %s" % f for f in fails]
    if (case.exit_status == 33 or case.la57 is not None) and not m:
        problems.append("the kernel did not report a pass" if fails or KERNEL_VERDICT.search(text)
                        else "the kernel did not report")
    if m and int(m.group(1), 16) % 4096:
        problems.append("boot page not page aligned")
    if m and case.check and not case.check(text, m):
        problems.append("case check failed")
    if m:
        problems += kernel_facts_problems(case, text)
    if case.la57 is not None:
        cr4 = re.search(r"CR4=([0-9a-f]+)", text)
        if not cr4:
            problems.append("no CR4 from the monitor")
        elif bool(int(cr4.group(1), 16) & (1 << 12)) != case.la57:
            problems.append("CR4=%s: LA57 is not %s" % (cr4.group(1), case.la57))
    return problems


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    return h


def kernel_facts_problems(case, text):
    """The initrd and the Secure Boot state as the kernel found them in its
    page, against what the case handed over."""
    problems = []
    facts = dict(re.findall(r"^kernel ([a-z0-9-]+): (.*)$", text, re.M))
    got = facts.get("initrd", "").split()
    if case.initrd is None:
        if got != ["none"]:
            problems.append("initrd %r, expected none" % facts.get("initrd"))
    elif len(got) != 4 or got[2] != "fnv" or int(got[1], 16) != len(case.initrd) \
            or int(got[3], 16) != fnv1a64(case.initrd):
        problems.append("initrd %r, the file has %#x bytes fnv %#x"
                        % (facts.get("initrd"), len(case.initrd), fnv1a64(case.initrd)))
    if facts.get("secure-boot") != str(case.sb_state):
        problems.append("Secure Boot state %r, expected %d" % (facts.get("secure-boot"), case.sb_state))
    if case.tpm:
        try:
            problems += event_log_problems(case, text)
        except (ValueError, IndexError, struct.error) as e:
            problems.append("unreadable event-log report (%s: %s)" % (type(e).__name__, e))
    elif facts.get("event-log") != "none":
        problems.append("event-log table %r without a TPM" % facts.get("event-log"))
    return problems


# The TPM event log as the TCG publishes it: the header event in the 1.2
# layout, then crypto-agile events; what the image measures, and how a log
# is replayed into PCR values.
EV_NO_ACTION = 3
EV_EVENT_TAG = 6
TPM_ALG_SHA256 = 0x000b
HASH_NAMES = {0x0004: "sha1", 0x000b: "sha256", 0x000c: "sha384", 0x000d: "sha512"}
HEADER_SIGNATURE = b"Spec ID Event03\0"
# The image's own events, tagged events in PCR 9: (tag, text with its NUL).
LOAD_OPTIONS_EVENT = (0x8f3b22ed, b"LOADED_IMAGE::LoadOptions\0")
INITRD_EVENT = (0x8f3b22ec, b"Varnu initrd\0")


class LogError(Exception):
    pass


class Event:
    def __init__(self, pcr, kind, digests, data, size):
        self.pcr, self.kind, self.digests, self.data, self.size = pcr, kind, digests, data, size

    def tag(self):
        """(tag, text) of a tagged event, None for any other."""
        if self.kind != EV_EVENT_TAG or len(self.data) < 8:
            return None
        tag, length = struct.unpack_from("<II", self.data)
        return (tag, self.data[8:]) if length == len(self.data) - 8 else None


def header_algorithms(log):
    """The {algorithm: digest size} of the log's header event."""
    if len(log) < 32:
        raise LogError("log of %d bytes has no header event" % len(log))
    pcr, kind = struct.unpack_from("<II", log)
    size = struct.unpack_from("<I", log, 28)[0]
    data = log[32:32 + size]
    if pcr != 0 or kind != EV_NO_ACTION or log[8:28] != bytes(20) or data[:16] != HEADER_SIGNATURE \
            or len(data) < 28 or len(data) != size:
        raise LogError("the first event is no header event")
    count = struct.unpack_from("<I", data, 24)[0]
    if len(data) < 28 + 4 * count:
        raise LogError("header event lists %d algorithms beyond its data" % count)
    return dict(struct.unpack_from("<HH", data, 28 + 4 * i) for i in range(count)), 32 + size


def agile_events(buf, off, end, algorithms, limit=None):
    """Crypto-agile events from buf[off:end]; each must end within it."""
    events = []
    while off < end and (limit is None or len(events) < limit):
        if off + 12 > end:
            raise LogError("event at %#x: header runs past the end" % off)
        pcr, kind, count = struct.unpack_from("<III", buf, off)
        if count != len(algorithms):
            raise LogError("event at %#x: %d digests, the header lists %d" % (off, count, len(algorithms)))
        p, digests = off + 12, {}
        for _ in range(count):
            alg = struct.unpack_from("<H", buf, p)[0] if p + 2 <= end else None
            if alg not in algorithms:
                raise LogError("event at %#x: digest algorithm %r not in the header" % (off, alg))
            digests[alg] = buf[p + 2:p + 2 + algorithms[alg]]
            p += 2 + algorithms[alg]
        if p + 4 > end or p + 4 + struct.unpack_from("<I", buf, p)[0] > end:
            raise LogError("event at %#x runs past the end" % off)
        size = struct.unpack_from("<I", buf, p)[0]
        events.append(Event(pcr, kind, digests, buf[p + 4:p + 4 + size], p + 4 + size - off))
        off = p + 4 + size
    return events, off


def replay_sha256(events):
    """The SHA-256 values of PCRs 0 to 9 that extending these events gives."""
    pcrs = {i: bytes(32) for i in range(10)}
    for e in events:
        if e.kind == EV_NO_ACTION:
            if e.pcr == 0 and e.data.startswith(b"StartupLocality\0") and len(e.data) >= 17:
                pcrs[0] = bytes(31) + e.data[16:17]
            continue
        if e.pcr in pcrs:
            pcrs[e.pcr] = hashlib.sha256(pcrs[e.pcr] + e.digests[TPM_ALG_SHA256]).digest()
    return pcrs


def shell_load_options(case):
    """The load options the firmware's shell hands to the image: the whole
    startup.nsh line, program name first, in UCS-2 with its NUL."""
    return ("varnu.efi %s" % case.cmdline).encode("utf-16-le") + b"\0\0"


def event_log_problems(case, text):
    """The event-log table as the kernel found it, against the TPM it read:
    the table's own fields, every event of the log and of the final-events
    table after the copy replayed into the PCRs, and the image's two events
    in PCR 9 with the digests of exactly what it measured, the initrd's
    event last in the copy."""
    lines = re.findall(r"^kernel (event-log|event-log-bytes|final-events|final-events-bytes|pcr-sha256): (.*)$",
                       text, re.M)
    head = [v for k, v in lines if k == "event-log"]
    if head in ([], ["none"]):
        return ["the kernel found no event-log table"]
    table = bytes.fromhex("".join(v for k, v in lines if k == "event-log-bytes"))
    size, final_bytes, fmt = (int(x) for x in head[0].split())
    problems = []
    if len(table) != size + 12 or struct.unpack_from("<IIB", table) != (size, final_bytes, fmt):
        return ["event-log table of %d bytes does not agree with its fields %s" % (len(table), head[0])]
    if fmt != 2 or table[-3:] != bytes(3):
        problems.append("log format %d (crypto-agile is 2), bytes after the log %s" % (fmt, table[-3:].hex()))
    log = table[9:9 + size]
    try:
        algorithms, first = header_algorithms(log)
        if TPM_ALG_SHA256 not in algorithms:
            raise LogError("the log has no SHA-256 digests")
        events, _ = agile_events(log, first, len(log), algorithms)
        final_head = [v for k, v in lines if k == "final-events"]
        later = []
        if final_head and final_head[0] != "none":
            final = bytes.fromhex("".join(v for k, v in lines if k == "final-events-bytes"))
            count = struct.unpack_from("<Q", final, 8)[0]
            finals, _ = agile_events(final, 16, len(final), algorithms, limit=count)
            if len(finals) != count:
                raise LogError("final-events table counts %d events, %d are there" % (count, len(finals)))
            # The first final_bytes of them are in the copy already.
            copied = 0
            while copied < final_bytes and finals:
                copied += finals.pop(0).size
            if copied != final_bytes:
                raise LogError("final-events bytes %d end inside an event" % final_bytes)
            later = finals
    except LogError as e:
        return problems + ["event log: %s" % e]

    pcrs = dict((int(i), v) for i, v in (v.split() for k, v in lines if k == "pcr-sha256"))
    for index, value in replay_sha256(events + later).items():
        if pcrs.get(index) != value.hex():
            problems.append("PCR %d: the TPM holds %s, the log replays to %s"
                            % (index, pcrs.get(index), value.hex()))

    measured = [(LOAD_OPTIONS_EVENT, shell_load_options(case)), (INITRD_EVENT, case.initrd)]
    pcr9 = [e for e in events + later if e.pcr == 9]
    if [e.tag() for e in pcr9] != [m[0] for m in measured]:
        problems.append("PCR 9 events %s, expected the load options' then the initrd's"
                        % [e.tag() for e in pcr9])
    else:
        for e, (_, data) in zip(pcr9, measured):
            for alg, digest in e.digests.items():
                if alg in HASH_NAMES and hashlib.new(HASH_NAMES[alg], data).digest() != digest:
                    problems.append("%s event: %s digest %s, the data's is %s" % (
                        e.tag()[1][:-1].decode(), HASH_NAMES[alg], digest.hex(),
                        hashlib.new(HASH_NAMES[alg], data).hexdigest()))
    if not events or events[-1].tag() != INITRD_EVENT:
        problems.append("the copy's last event is not the initrd's: %r" % ((events[-1].tag() if events else None),))
    return problems


def missing_tools(case):
    needed = ["qemu-system-x86_64"] + (["swtpm"] if case.tpm else [])
    files = [OVMF_CODE, OVMF_VARS]
    if case.secure_boot:
        files = [SB_CODE, SB_VARS]
    if case.secure_boot == "signed":
        needed += ["sbsign", "openssl"]
        files += [SB_KEY, SB_CERT]
    return [n for n in needed if not shutil.which(n)] + [f for f in files if not os.path.exists(f)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--case", required=True, choices=sorted(CASES))
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--keep", help="keep the work directory here (a new or empty directory)")
    ap.add_argument("--verbose", action="store_true", help="show the serial output also when the case passes")
    args = ap.parse_args()
    case = CASES[args.case]
    missing = missing_tools(case)
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return 77
    if args.keep:
        # Kept files go into a directory of their own: one that holds
        # anything already is refused, never emptied.
        work = args.keep
        os.makedirs(work, exist_ok=True)
        if os.listdir(work):
            print("--keep %s: the directory is not empty; name a new or empty one" % work)
            return 2
    else:
        work = tempfile.mkdtemp(prefix="varnu-ovmf-")
    try:
        status, text = run(case, args.image, work, args.timeout)
    except RuntimeError as e:
        print("FAIL %s: %s" % (case.name, e))
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    problems = verdict(case, status, text)
    if args.verbose and not problems:
        print(text)
    if problems:
        print(text[-6000:])
        print("FAIL %s:\n  %s" % (case.name, "\n  ".join(problems)))
        return 1
    print("PASS %s" % case.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
