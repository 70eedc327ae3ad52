#!/usr/bin/env python3
"""Compares the decoder's instruction lengths with two independent
disassemblers, objdump (binutils) and llvm-objdump.

Two corpora:
  probes  every opcode of the one-byte, 0F, 0F 38 and 0F 3A maps under each
          mandatory prefix and a set of ModRM forms, REX.W, 67, VEX2, VEX3
          (maps 1-3 and 7), EVEX (maps 1-6), XOP (maps 8-10), REX2 and the
          prefix orders the decoder treats specially, in 64-bit and 32-bit
          code. Each probe is a 15-byte window with a symbol of its own, so
          both disassemblers start afresh at every probe.
  real    the executable sections of the given ELF files (libc, libstdc++,
          the project's own objects): every instruction either disassembler
          finds is decoded at the same place.

An instruction counts where the disassembler decodes it (not "(bad)" or
"<unknown>"). Where the lengths differ, the first rule of the divergence
file whose pattern matches the instruction's bytes explains it; a mismatch
that no rule explains fails the run, and so does a rule that no longer
matches anything.

Usage: compare_disasm.py --tool DECODER_LENGTHS --divergences FILE
           [--objdump PATH] [--llvm-objdump PATH] [--real FILE ...]
           [--max-real N] [--show N] [--workdir DIR] [--explain RULE ...]
--real takes ELF files or ;-separated lists of them (as CMake passes a
target's objects); --explain prints every mismatch that the named rules
explain, to review what a rule covers.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

WINDOW = 15
FILL = 0x05   # after a probe: immediates, displacement, then junk (05: add eax, imm32)

LEGACY = [0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36]
REX = list(range(0x40, 0x50))
ESCAPES = {'onebyte': [], '0F': [0x0f], '0F38': [0x0f, 0x38], '0F3A': [0x0f, 0x3a]}
DISP32 = [0x12, 0x34, 0x56, 0x78]
# ModRM forms: register operand with every reg value (groups), then memory
# forms: SIB with disp32 (base 5), RIP-relative with reg 7, SIB with disp8.
MODRM_REG = [[0xc0 | r << 3] for r in range(8)]
MODRM_MEM = [[0x04, 0x25] + DISP32, [0x3d] + DISP32, [0x54, 0x24, 0x08]]
MODRM_ALL = MODRM_REG + MODRM_MEM
MODRM_FEW = [[0xc0], [0xd0], [0xf8], [0x05] + DISP32, [0x44, 0x24, 0x08]]


# ---------------------------------------------------------------- probes

def probes64():
    out = []
    for pfx_name, pfx in (('none', []), ('66', [0x66]), ('F3', [0xf3]), ('F2', [0xf2])):
        for mname, esc in ESCAPES.items():
            for op in range(256):
                if not esc and (op in LEGACY or op in REX):
                    continue    # prefixes, probed below
                for m in MODRM_ALL:
                    out.append(('legacy %s %s' % (mname, pfx_name), pfx + esc + [op] + m))
    for op in range(256):
        for rex in (0x48, 0x41):
            for m in ([0xc0], [0x05] + DISP32):
                out.append(('rex onebyte', [rex, op] + m))
                out.append(('rex 0F', [rex, 0x0f, op] + m))
        for m in ([0x04, 0x25] + DISP32, [0x05] + DISP32, [0x44, 0x24, 0x08]):
            out.append(('67 onebyte', [0x67, op] + m))
        out.append(('66 67 onebyte', [0x66, 0x67, op, 0x80] + DISP32))
    # VEX2: map 1, every pp (L changes no length).
    for l in (0,):
        for pp in range(4):
            b1 = 0xf8 | l << 2 | pp
            for op in range(256):
                for m in MODRM_FEW:
                    out.append(('vex2 pp%d' % pp, [0xc5, b1, op] + m))
    # VEX3: maps 1-3 with W 0, map 7 with W 0 and 1.
    for mp, ws in ((1, (0,)), (2, (0,)), (3, (0,)), (7, (0, 1))):
        for w in ws:
            for pp in range(4):
                b2 = w << 7 | 0x78 | pp
                for op in range(256):
                    for m in MODRM_FEW[:4]:
                        out.append(('vex3 map%d pp%d' % (mp, pp), [0xc4, 0xe0 | mp, b2, op] + m))
    # EVEX: maps 1-6; W matters for the lengths only in map 4.
    for mp in range(1, 7):
        for w in ((0, 1) if mp == 4 else (0,)):
            for pp in range(4):
                p1 = w << 7 | 0x7c | pp
                for op in range(256):
                    for m in ([0xc0], [0xd0], [0x44, 0x24, 0x08]):
                        out.append(('evex map%d pp%d' % (mp, pp), [0x62, 0xf0 | mp, p1, 0x08, op] + m))
    # XOP maps 8-10.
    for mp in (8, 9, 10):
        for op in range(256):
            for m in MODRM_FEW[:4]:
                out.append(('xop map%d' % mp, [0x8f, 0xe0 | mp, 0x78, op] + m))
    # REX2 with M0 0/1 and W 0/1.
    for payload in (0x00, 0x08, 0x80, 0x88):
        for op in range(256):
            for m in ([0xc0], [0x05] + DISP32):
                out.append(('rex2 %02x' % payload, [0xd5, payload, op] + m))
    # Prefix orders: repeats, the last prefix against earlier ones, five
    # distinct prefixes, prefixes after REX, and before VEX.
    seqs = []
    for a in LEGACY:
        for b in LEGACY:
            seqs.append([a, b, 0x0f, 0xb8, 0xc0])
            seqs.append([a, b, 0x0f, 0x10, 0xc0])
            seqs.append([a, b, 0x81, 0xc0])
            seqs.append([a, 0x48, b, 0x90])
    for n in range(1, 15):
        seqs.append([0x66] * n + [0x90])
        seqs.append([0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36][:min(n, 6)] + [0x66] * max(0, n - 6) + [0x90])
    for pfx in LEGACY:
        seqs.append([pfx, 0xc5, 0xf8, 0x77])
        seqs.append([pfx, 0x62, 0xf1, 0x7d, 0x08, 0x10, 0xc1])
    out += [('prefix order', s) for s in seqs]
    # Forced-emulation signatures before a few instructions.
    for tail in ([0x0f, 0xa2], [0xe4, 0x80], [0x0f, 0x01, 0xf9], [0x90]):
        out.append(('emulate', [0x0f, 0x0b, ord('x'), ord('e'), ord('n')] + tail))
        out.append(('emulate', [0x0f, 0x0b, ord('w'), ord('y'), ord('b')] + tail))
    return out


def probes32():
    out = []
    for pfx_name, pfx in (('none', []), ('66', [0x66]), ('F3', [0xf3]), ('F2', [0xf2])):
        for mname, esc in ESCAPES.items():
            for op in range(256):
                if not esc and op in LEGACY:
                    continue
                for m in MODRM_ALL:
                    out.append(('legacy %s %s' % (mname, pfx_name), pfx + esc + [op] + m))
    for op in range(256):
        for m in ([0x06, 0x34, 0x12], [0x46, 0x08], [0x86, 0x34, 0x12], [0x04], [0xc0]):
            out.append(('67 onebyte', [0x67, op] + m))
    # C4, C5, 62 and 8F: a prefix only with a register-form second byte.
    for second in (0x00, 0x05, 0x45, 0x85, 0xc0, 0xe1, 0xe8, 0xf8, 0x48):
        for first in (0xc4, 0xc5, 0x62, 0x8f):
            out.append(('lds les bound pop', [first, second, 0x78, 0x10, 0xc0] + DISP32))
    for l in (0, 1):
        for pp in range(4):
            for op in range(256):
                out.append(('vex2 pp%d' % pp, [0xc5, 0xf8 | l << 2 | pp, op, 0xc0]))
    for mp in (1, 2, 3):
        for pp in range(4):
            for op in range(256):
                out.append(('vex3 map%d pp%d' % (mp, pp), [0xc4, 0xe0 | mp, 0xf8 | pp, op, 0xc0]))
    return out


# ---------------------------------------------------------------- ELF

def write_probe_elf(path, windows, is64):
    """A relocatable object whose .text holds the windows, one symbol each."""
    code = b''.join(windows)
    strtab = bytearray(b'\0')
    syms = []
    for i in range(len(windows)):
        syms.append((len(strtab), i * WINDOW))
        strtab += b'p%d\0' % i
    shstr = b'\0.text\0.symtab\0.strtab\0.shstrtab\0'
    if is64:
        symfmt, ehsz, shsz = '<IBBHQQ', 64, 64
        sym = struct.pack(symfmt, 0, 0, 0, 0, 0, 0) + b''.join(
            struct.pack(symfmt, n, 2, 0, 1, o, WINDOW) for n, o in syms)
    else:
        symfmt, ehsz, shsz = '<IIIBBH', 52, 40
        sym = struct.pack(symfmt, 0, 0, 0, 0, 0, 0) + b''.join(
            struct.pack(symfmt, n, o, WINDOW, 2, 0, 1) for n, o in syms)
    off_text = ehsz
    off_sym = (off_text + len(code) + 7) & ~7
    off_str = off_sym + len(sym)
    off_shstr = off_str + len(strtab)
    off_sh = (off_shstr + len(shstr) + 7) & ~7

    def sh(name, typ, flags, off, size, link=0, info=0, align=1, ent=0):
        fmt = '<IIQQQQIIQQ' if is64 else '<IIIIIIIIII'
        return struct.pack(fmt, shstr.index(name.encode() + b'\0') if name else 0, typ, flags, 0, off,
                           size, link, info, align, ent)
    shdrs = (sh('', 0, 0, 0, 0) + sh('.text', 1, 6, off_text, len(code), align=16) +
             sh('.symtab', 2, 0, off_sym, len(sym), link=3, info=len(syms) + 1, align=8,
                ent=24 if is64 else 16) +
             sh('.strtab', 3, 0, off_str, len(strtab)) + sh('.shstrtab', 3, 0, off_shstr, len(shstr)))
    if is64:
        eh = b'\x7fELF\x02\x01\x01' + bytes(9) + struct.pack('<HHIQQQIHHHHHH', 1, 62, 1, 0, 0, off_sh, 0,
                                                              64, 0, 0, 64, 5, 4)
    else:
        eh = b'\x7fELF\x01\x01\x01' + bytes(9) + struct.pack('<HHIIIIIHHHHHH', 1, 3, 1, 0, 0, off_sh, 0,
                                                              52, 0, 0, 40, 5, 4)
    out = bytearray(eh) + code
    out += bytes(off_sym - len(out))
    out += sym + strtab + shstr
    out += bytes(off_sh - len(out))
    out += shdrs
    with open(path, 'wb') as f:
        f.write(out)


def exec_sections(path):
    """(name, address, file offset, size, is64) of every executable section."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:4] != b'\x7fELF':
        return data, []
    is64 = data[4] == 2
    if is64:
        shoff, = struct.unpack_from('<Q', data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3a)
        fmt = '<IIQQQQIIQQ'
    else:
        shoff, = struct.unpack_from('<I', data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x2e)
        fmt = '<IIIIIIIIII'
    hdrs = [struct.unpack_from(fmt, data, shoff + i * shentsize) for i in range(shnum)]
    stroff = hdrs[shstrndx][4]
    out = []
    for h in hdrs:
        name_off, typ, flags, addr, off, size = h[:6]
        if typ == 1 and flags & 4 and size:
            end = data.index(b'\0', stroff + name_off)
            out.append((data[stroff + name_off:end].decode(), addr, off, size, is64))
    return data, out


# ---------------------------------------------------------------- disassembly

SECTION = 'Disassembly of section '
# Prefixes that a disassembler may print on a line of their own before the
# instruction they belong to; they are merged into that instruction.
PREFIX_WORDS = {'data16', 'data32', 'addr16', 'addr32', 'rex', 'rex64', 'cs', 'ds', 'es', 'fs', 'gs', 'ss',
                'lock', 'rep', 'repz', 'repe', 'repnz', 'repne', 'bnd', 'notrack', 'xacquire', 'xrelease'}


def lone_prefix(text):
    words = text.split()
    return bool(words) and all(w in PREFIX_WORDS or w.startswith('rex.') or w.startswith('{') or
                               w.startswith('rex2') for w in words)


def is_bad(text):
    return '(bad)' in text or '<unknown>' in text or text.startswith('.byte')


def disassemble(cmd, stride=0):
    """Runs a disassembler: {section: {address: (length, text)}}, lone
    prefixes merged into the instruction that follows them. Lines look like
    "  1f:\t48 89 e5   \tmov ..." (objdump) or "  1f: 48 89 e5   \tmovq ...".
    With a stride, only instructions at its multiples are kept (the probes'
    starts); the rest is skipped cheaply."""
    p = subprocess.run(cmd, capture_output=True, text=True, errors='replace')
    if p.returncode != 0:
        raise RuntimeError('%s failed: %s' % (cmd[0], p.stderr.strip()))
    result = {}
    cur = None
    pending = None    # (address, length, text) of lone prefixes awaiting their instruction
    for line in p.stdout.split('\n'):
        if not line.startswith(' '):
            pending = None    # a blank line or a symbol: decoding starts afresh
            if line.startswith(SECTION):
                cur = result.setdefault(line[len(SECTION):].rstrip(':'), {})
            continue
        colon = line.find(':')
        try:
            addr = int(line[:colon], 16)
        except ValueError:
            continue
        if stride and addr % stride and not pending:
            continue
        parts = line[colon + 1:].split('\t')
        if parts[0].strip():
            raw, text = parts[0], ' '.join(parts[1:])
        elif len(parts) > 1:
            raw, text = parts[1], ' '.join(parts[2:])
        else:
            continue
        n = len(raw.split())
        if not n or cur is None:
            continue
        text = text.strip()
        if lone_prefix(text):
            if stride and addr % stride and not pending:
                continue
            if pending and pending[0] + pending[1] == addr:
                pending = (pending[0], pending[1] + n, pending[2] + ' ' + text)
            else:
                pending = (addr, n, text)
            continue
        if pending:
            if pending[0] + pending[1] == addr:
                addr, n, text = pending[0], pending[1] + n, pending[2] + ' ' + text
            pending = None
        cur[addr] = (n, text)
    return result


# ---------------------------------------------------------------- decoder

def run_decoder(tool, blob, queries, workdir, tag):
    """queries: list of (offset, length, mode) -> list of (result, length, attribute word)."""
    b = os.path.join(workdir, tag + '.blob')
    q = os.path.join(workdir, tag + '.q')
    o = os.path.join(workdir, tag + '.out')
    with open(b, 'wb') as f:
        f.write(blob)
    with open(q, 'wb') as f:
        f.write(b''.join(struct.pack('<IBBH', off, n, mode, 0) for off, n, mode in queries))
    subprocess.run([tool, b, q, o], check=True)
    with open(o, 'rb') as f:
        raw = f.read()
    return list(struct.iter_unpack('<bBI', raw))


# ---------------------------------------------------------------- divergences

MACROS = {
    'LEG': '(?:66|67|f2|f3|f0|2e|3e|26|64|65|36)',
    'REX': '4[0-9a-f]',
    'B': '[0-9a-f]{2}',
}
OURS = {
    'any': lambda r, attr: True,
    'valid': lambda r, attr: r == 0,
    'invalid': lambda r, attr: r == -22,
    'nodata': lambda r, attr: r == -61,
    # the tables hold no word for the form (the lookup gave 0, or the form
    # was refused, which also clears the word)
    'no-entry': lambda r, attr: attr == 0 and r != -61,
}


class Rule:
    """name | tool | mode | ours | pattern | why. The pattern is a list of
    byte tokens matched from the window's first byte: hex bytes, regex
    classes, the macros LEG (legacy prefix), REX and B (any byte), each with
    an optional *, +, ? or {n}; "_" inside a token stands for a byte
    boundary, so (e8|0f_8[0-9a-f]) matches E8 or 0F 80-8F."""

    def __init__(self, lineno, name, tools, modes, ours, pattern, why):
        self.lineno, self.name, self.why = lineno, name, why
        self.tools = {'both': {'objdump', 'llvm'}, 'objdump': {'objdump'}, 'llvm': {'llvm'}}[tools]
        self.modes = {'both': {32, 64}, '64': {64}, '32': {32}}[modes]
        self.ours = OURS[ours]
        parts = []
        for tok in pattern.split():
            m = re.fullmatch(r'([^*+?{}]+)([*+?]|\{\d+(?:,\d*)?\})?', tok)
            if not m:
                raise ValueError('bad pattern token %r' % tok)
            body = re.sub(r'\b(LEG|REX|B)\b', lambda w: MACROS[w.group(1)], m.group(1).replace('_', ' '))
            parts.append('(?:%s )%s' % (body, m.group(2) or ''))
        self.regex = re.compile('^' + ''.join(parts))
        self.hits = {}

    def matches(self, tool, mode, hexbytes, ours):
        return (tool in self.tools and mode in self.modes and self.ours(ours[0], ours[2]) and
                self.regex.match(hexbytes))


def load_rules(path):
    rules = []
    with open(path, encoding='utf-8') as f:
        for lineno, line in enumerate(f, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            cols = [c.strip() for c in line.split(' | ')]
            if len(cols) != 6:
                raise ValueError('%s:%d: expected 6 columns' % (path, lineno))
            try:
                rules.append(Rule(lineno, *cols))
            except (KeyError, ValueError, re.error) as e:
                raise ValueError('%s:%d: %s' % (path, lineno, e))
    return rules


def hexs(b):
    return ''.join('%02x ' % x for x in b)


# ---------------------------------------------------------------- comparison

class Tally:
    def __init__(self):
        self.compared = self.agree = self.ref_bad = self.explained = 0
        self.unexplained = []

    def line(self):
        pct = 100.0 * self.agree / self.compared if self.compared else 0.0
        return ('%8d compared, %8d agree (%.3f%%), %6d explained divergences, %4d unexplained, '
                '%6d not decoded by the reference' %
                (self.compared, self.agree, pct, self.explained, len(self.unexplained), self.ref_bad))


EXPLAIN = set()    # rule names whose matches are printed (--explain)


def compare(tool, mode, window, ref, ours, rules, tally, where):
    n, text = ref
    if is_bad(text):
        tally.ref_bad += 1
        return
    tally.compared += 1
    r, length, _ = ours
    if r == 0 and length == n:
        tally.agree += 1
        return
    hx = hexs(window)
    for rule in rules:
        if rule.matches(tool, mode, hx, ours):
            tally.explained += 1
            rule.hits[tool] = rule.hits.get(tool, 0) + 1
            if rule.name in EXPLAIN:
                print('%s %s %s mode %d: %s| ref %d "%s", ours %s' % (rule.name, tool, where, mode, hx, n, text,
                                                                     '%d' % length if r == 0 else 'error %d' % r))
            return
    tally.unexplained.append('%s %s mode %d: %s| ref %d "%s", ours %s' %
                             (tool, where, mode, hx, n, text, '%d' % length if r == 0 else 'error %d' % r))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tool', required=True)
    ap.add_argument('--divergences', required=True)
    ap.add_argument('--objdump', default=shutil.which('objdump'))
    ap.add_argument('--llvm-objdump', default='/usr/lib/llvm-19/bin/llvm-objdump')
    ap.add_argument('--real', nargs='*', default=[])
    ap.add_argument('--max-real', type=int, default=0, help='cap on instructions per file (0: all)')
    ap.add_argument('--show', type=int, default=40)
    ap.add_argument('--workdir')
    ap.add_argument('--explain', nargs='*', default=[], help='print the mismatches these rules explain')
    args = ap.parse_args()
    EXPLAIN.update(args.explain)
    t0 = time.time()

    for exe in (args.objdump, args.llvm_objdump):
        if not exe or not os.access(exe, os.X_OK):
            print('missing disassembler: %s' % exe)
            return 1
    rules = load_rules(args.divergences)
    workdir = args.workdir or tempfile.mkdtemp(prefix='disasm-')
    os.makedirs(workdir, exist_ok=True)
    nodebug = os.path.join(workdir, 'no-debug-files')
    os.makedirs(nodebug, exist_ok=True)

    def od_cmd(path, extra=()):
        return [args.objdump, '-d', '-w', *extra, path]

    def llvm_cmd(path, extra=()):
        # An empty debug directory: a separate debug file (libc6-dbg) would
        # otherwise replace the code with its empty sections.
        return [args.llvm_objdump, '-d', '--no-debuginfod', '--debug-file-directory=' + nodebug, *extra,
                path]

    # Build the probe objects and the list of real files' sections.
    jobs = []
    probe_sets = {}
    for mode, gen in ((64, probes64), (32, probes32)):
        probes = gen()
        windows = [bytes((p + [FILL] * WINDOW)[:WINDOW]) for _, p in probes]
        path = os.path.join(workdir, 'probes%d.o' % mode)
        write_probe_elf(path, windows, mode == 64)
        probe_sets[mode] = (probes, windows, path)
        jobs.append(('probes', mode, path))
    real_files = []
    # CMake hands a target's objects over as one ;-separated argument.
    for path in [p for arg in args.real for p in arg.split(';') if p]:
        if not os.path.exists(path):
            print('skipping missing file %s' % path)
            continue
        data, secs = exec_sections(path)
        if secs:
            real_files.append((path, data, secs))
            jobs.append(('real', 64 if secs[0][4] else 32, path))

    # Disassemble everything in parallel.
    outputs = {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=os.cpu_count() or 2) as ex:
        futs = {}
        for kind, mode, path in jobs:
            stride = WINDOW if kind == 'probes' else 0
            futs[ex.submit(disassemble, od_cmd(path), stride)] = ('objdump', path)
            futs[ex.submit(disassemble, llvm_cmd(path), stride)] = ('llvm', path)
        for fut in concurrent.futures.as_completed(futs):
            outputs[futs[fut]] = fut.result()
    t1 = time.time()

    tallies = {}
    unsynced = []
    # Probes.
    for mode in (64, 32):
        probes, windows, path = probe_sets[mode]
        blob = b''.join(windows)
        ours = run_decoder(args.tool, blob, [(i * WINDOW, WINDOW, 1 if mode == 64 else 0)
                                             for i in range(len(windows))], workdir, 'probes%d' % mode)
        for tool in ('objdump', 'llvm'):
            insns = outputs[(tool, path)].get('.text', {})
            tally = tallies.setdefault(('probes', tool, mode), Tally())
            for i, (family, _) in enumerate(probes):
                ref = insns.get(i * WINDOW)
                if ref is None:
                    unsynced.append('%s: probe %s has no instruction at its start' % (tool, hexs(windows[i])))
                    continue
                compare(tool, mode, windows[i], ref, ours[i], rules, tally, family)
    # Real code: every place where either disassembler starts an instruction
    # is decoded once.
    for path, data, secs in real_files:
        mode = 64 if secs[0][4] else 32
        refs = {'objdump': {}, 'llvm': {}}    # file offset -> (length, text)
        limits = {}
        for tool in refs:
            listing = outputs[(tool, path)]
            for name, addr, off, size, _ in secs:
                for a, ref in listing.get(name, {}).items():
                    if addr <= a < addr + size:
                        o = off + (a - addr)
                        refs[tool][o] = ref
                        limits[o] = min(WINDOW, off + size - o)
        offsets = sorted(limits)
        if args.max_real and len(offsets) > args.max_real:
            step = len(offsets) / args.max_real
            offsets = [offsets[int(i * step)] for i in range(args.max_real)]
        ours = run_decoder(args.tool, data, [(o, limits[o], 1 if mode == 64 else 0) for o in offsets], workdir,
                           'real')
        corpus = 'objects' if path.endswith('.o') else os.path.basename(path).split('.so')[0]
        for tool, by_offset in refs.items():
            tally = tallies.setdefault((corpus, tool, mode), Tally())
            for o, our in zip(offsets, ours):
                ref = by_offset.get(o)
                if ref is not None:
                    compare(tool, mode, data[o:o + limits[o]], ref, our, rules, tally, os.path.basename(path))
    t2 = time.time()

    print('Instruction lengths against the reference disassemblers:')
    for (corpus, tool, mode), t in sorted(tallies.items()):
        print('  %-10s %-7s %d-bit: %s' % (corpus, tool, mode, t.line()))
    for tool in ('objdump', 'llvm'):
        total = Tally()
        for (corpus, t_, mode), t in tallies.items():
            if t_ == tool:
                total.compared += t.compared
                total.agree += t.agree
                total.explained += t.explained
                total.ref_bad += t.ref_bad
                total.unexplained += t.unexplained
        print('  all        %-7s       : %s' % (tool, total.line()))
    print('Divergences by rule:')
    stale = []
    for rule in rules:
        print('  %-28s objdump %6d  llvm %6d' % (rule.name, rule.hits.get('objdump', 0), rule.hits.get('llvm', 0)))
        for tool in rule.tools:
            if not rule.hits.get(tool):
                stale.append('%s:%d: rule %s matches nothing for %s' % (args.divergences, rule.lineno, rule.name,
                                                                        tool))
    print('Time: disassembly %.1fs, decoding and comparison %.1fs' % (t1 - t0, t2 - t1))

    failed = False
    unexplained = [u for t in tallies.values() for u in t.unexplained]
    if unexplained:
        failed = True
        print('\n%d unexplained mismatches (first %d):' % (len(unexplained), args.show))
        for u in unexplained[:args.show]:
            print('  ' + u)
    if unsynced:
        failed = True
        print('\n%d probes without a reference instruction at their start (first %d):' %
              (len(unsynced), args.show))
        for u in unsynced[:args.show]:
            print('  ' + u)
    if stale:
        failed = True
        print()
        for s in stale:
            print(s)
    if not args.workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
