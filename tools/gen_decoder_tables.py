#!/usr/bin/env python3
"""Builds the instruction decoder's attribute tables from their table text.

Reads confidential/decoder/attr_tables.txt (one line per opcode map or group,
see the comment at its top) and writes a header and a C++ source with:
  - onebyte_attr_table[256]
  - attr_map_tables[N][256]: the 0F, 0F 38, 0F 3A and EVEX 4-6 maps in their
    four prefix forms, VEX map 7 in three, XOP maps 8-10 in one each
  - attr_group_tables[N][8]: the ModRM.reg tables of the groups
  - attr_bind_cells[]: which index cell of the decoder receives which table.
    Cells hold table numbers, never addresses: the image relocates nothing,
    so addresses are taken at run time by decode_tables_bind.

The text is checked strictly: unknown tokens, an opcode or reg value listed
twice, fields out of range or reserved bits, unknown group ids and group
lines whose carrier opcodes do not hold the group all stop the build.

Usage: gen_decoder_tables.py TABLE_TEXT OUT_HEADER OUT_SOURCE
"""

import os
import re
import sys

# Word layout of an attribute word.
FIELDS = {           # name: (shift, width, lowest allowed value, highest)
    'P': (0, 5, 1, 17),
    'E': (5, 2, 1, 3),
    'G': (7, 5, 1, 31),
    'I': (12, 3, 1, 7),
}
FLAGS = {
    'M': 0x8000,
    'F': 0x10000,
    'I8+': 0x20000,
    'O': 0x40000,
    'V': 0x80000,
    'X': 0x100000,
    'XO': 0x200000,
    'EO': 0x400000,
    'N2': 0x800000,
    'S': 0x2000000,
    '!64': 0x4000000,
}
RESERVED_BITS = (1 << 24) | 0xF8000000

# Tokens that only the one-byte table may hold: the decoder reads prefix
# classes, the moffset form and the ENTER immediate from it alone.
ONEBYTE_ONLY = {'P', 'O', 'I8+'}

VARIANTS = {'none': 0, '66': 1, 'F3': 2, 'F2': 3}

# Opcode maps: name -> (index row, allowed variants, kind). The order here is
# the order of attr_map_tables.
MAPS = [
    ('0F', 1, ['none', '66', 'F3', 'F2'], 'escape'),
    ('0F38', 2, ['none', '66', 'F3', 'F2'], 'escape'),
    ('0F3A', 3, ['none', '66', 'F3', 'F2'], 'escape'),
    ('evex4', 4, ['none', '66', 'F3', 'F2'], 'vex'),
    ('evex5', 5, ['none', '66', 'F3', 'F2'], 'vex'),
    ('evex6', 6, ['none', '66', 'F3', 'F2'], 'vex'),
    ('vex7', 7, ['none', 'F3', 'F2'], 'vex'),
    ('xop8', 8, [None], 'xop'),
    ('xop9', 9, [None], 'xop'),
    ('xop10', 10, [None], 'xop'),
]
MAP_BY_NAME = {m[0]: m for m in MAPS}
# Escape ids may appear only where the decoder follows them.
ESCAPE_ALLOWED = {'onebyte', '0F'}

BIND_ESCAPE, BIND_VEX, BIND_XOP, BIND_GROUP = 0, 1, 2, 3


class TableError(Exception):
    pass


class Reporter:
    def __init__(self, path):
        self.path = path
        self.errors = []

    def error(self, line, msg):
        self.errors.append('%s:%d: %s' % (self.path, line, msg))


def parse_word(tokens, where, lineno, rep, allow):
    """OR of the tokens; returns (word, {field: value}, set of flag names)."""
    word = 0
    fields = {}
    flags = set()
    for tok in tokens:
        m = re.fullmatch(r'([PEGI])(\d+)', tok)
        if tok in FLAGS:
            kind = tok
            if tok in flags:
                rep.error(lineno, '%s: token %s given twice' % (where, tok))
            flags.add(tok)
            word |= FLAGS[tok]
        elif m and tok != 'I8+':
            kind = m.group(1)
            value = int(m.group(2))
            shift, width, lo, hi = FIELDS[kind]
            if value < lo or value > hi:
                rep.error(lineno, '%s: %s out of range (%d-%d)' % (where, tok, lo, hi))
                continue
            if kind in fields:
                rep.error(lineno, '%s: field %s given twice' % (where, kind))
            fields[kind] = value
            word |= value << shift
        else:
            rep.error(lineno, '%s: unknown token "%s"' % (where, tok))
            continue
        if kind not in allow:
            rep.error(lineno, '%s: token %s not allowed here' % (where, tok))
    if word & RESERVED_BITS:
        rep.error(lineno, '%s: reserved bits 0x%08x set' % (where, word & RESERVED_BITS))
    return word, fields, flags


def parse_opcodes(text, where, lineno, rep):
    out = []
    for item in text.split(','):
        item = item.strip()
        m = re.fullmatch(r'([0-9A-Fa-f]{2})(?:-([0-9A-Fa-f]{2}))?', item)
        if not m:
            rep.error(lineno, '%s: bad opcode "%s"' % (where, item))
            continue
        lo = int(m.group(1), 16)
        hi = int(m.group(2), 16) if m.group(2) else lo
        if hi < lo:
            rep.error(lineno, '%s: empty range "%s"' % (where, item))
            continue
        out.extend(range(lo, hi + 1))
    return out


def all_tokens():
    return set(FIELDS) | set(FLAGS)


def parse_map_body(body, name, lineno, rep, or_semantics):
    """Clauses 'TOKENS: opcodes'. Returns 256 words."""
    table = [0] * 256
    owner = {}            # opcode -> clause text (exact-word maps)
    seen_token = {}       # (opcode, token kind) -> clause (one-byte map)
    allow = all_tokens()
    if name != 'onebyte':
        allow -= ONEBYTE_ONLY
    if name.split()[0] not in ESCAPE_ALLOWED:
        allow -= {'E'}
    for clause in body.split(';'):
        clause = clause.strip()
        if not clause:
            rep.error(lineno, '%s: empty clause' % name)
            continue
        if ':' not in clause:
            rep.error(lineno, '%s: clause "%s" lacks ":"' % (name, clause))
            continue
        head, ops = clause.split(':', 1)
        tokens = head.split()
        if not tokens:
            rep.error(lineno, '%s: clause "%s" has no word' % (name, clause))
            continue
        word, fields, flags = parse_word(tokens, name, lineno, rep, allow)
        for op in parse_opcodes(ops, name, lineno, rep):
            if or_semantics:
                for kind in list(fields) + sorted(flags):
                    if (op, kind) in seen_token:
                        rep.error(lineno, '%s: opcode %02X listed twice for %s' % (name, op, kind))
                    seen_token[(op, kind)] = clause
                table[op] |= word
            else:
                if op in owner:
                    rep.error(lineno, '%s: opcode %02X listed twice' % (name, op))
                    continue
                owner[op] = clause
                table[op] = word
    return table


def parse_group_section(text, gid, lineno, rep):
    """'VARIANT: /regs TOKENS; ...' -> (variant, 8 words)."""
    if ':' not in text:
        rep.error(lineno, 'group %d: section "%s" lacks ":"' % (gid, text))
        return None, None
    variant, body = text.split(':', 1)
    variant = variant.strip()
    if variant not in VARIANTS:
        rep.error(lineno, 'group %d: unknown variant "%s"' % (gid, variant))
        return None, None
    table = [0] * 8
    listed = set()
    # Group entries are ORed with the opcode's word; they never choose a
    # group again, escape or carry one-byte-only attributes.
    allow = all_tokens() - ONEBYTE_ONLY - {'G', 'E'}
    for clause in body.split(';'):
        clause = clause.strip()
        regs = []
        tokens = []
        for tok in clause.split():
            m = re.fullmatch(r'/([0-7])(?:-/([0-7]))?', tok)
            if m:
                if tokens:
                    rep.error(lineno, 'group %d: reg %s after the word' % (gid, tok))
                lo = int(m.group(1))
                hi = int(m.group(2)) if m.group(2) else lo
                if hi < lo:
                    rep.error(lineno, 'group %d: empty range %s' % (gid, tok))
                regs.extend(range(lo, hi + 1))
            elif tok.startswith('/'):
                rep.error(lineno, 'group %d: bad reg "%s"' % (gid, tok))
            else:
                tokens.append(tok)
        if not regs or not tokens:
            rep.error(lineno, 'group %d: clause "%s" needs regs and a word' % (gid, clause))
            continue
        word, _, _ = parse_word(tokens, 'group %d' % gid, lineno, rep, allow)
        for r in regs:
            if r in listed:
                rep.error(lineno, 'group %d %s: /%d listed twice' % (gid, variant, r))
            listed.add(r)
            table[r] = word
    return variant, table


def parse(path):
    rep = Reporter(path)
    onebyte = None
    maps = {}        # (name, variant) -> table
    groups = {}      # id -> {'line', 'carrier', 'tables' {variant: words}, 'as'}
    with open(path, encoding='ascii') as f:
        lines = f.read().split('\n')
    for lineno, raw in enumerate(lines, 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        if '|' not in line:
            rep.error(lineno, 'line lacks "|"')
            continue
        head, body = line.split('|', 1)
        words = head.split()
        if words == ['onebyte']:
            if onebyte is not None:
                rep.error(lineno, 'one-byte map given twice')
            onebyte = parse_map_body(body, 'onebyte', lineno, rep, True)
        elif words and words[0] == 'map':
            if len(words) not in (2, 3) or words[1] not in MAP_BY_NAME:
                rep.error(lineno, 'unknown map "%s"' % head.strip())
                continue
            name, _, variants, _ = MAP_BY_NAME[words[1]]
            variant = words[2] if len(words) == 3 else None
            if variant not in variants:
                rep.error(lineno, 'map %s has no variant "%s"' % (name, variant))
                continue
            if (name, variant) in maps:
                rep.error(lineno, 'map %s %s given twice' % (name, variant))
                continue
            maps[(name, variant)] = parse_map_body(body, '%s %s' % (name, variant or ''), lineno,
                                                   rep, False)
        elif words and words[0] == 'group':
            if len(words) < 5 or words[2] != 'at' or not words[1].isdigit():
                rep.error(lineno, 'group line must read "group ID at MAP opcodes |"')
                continue
            gid = int(words[1])
            if gid < 1 or gid > 31:
                rep.error(lineno, 'group id %d out of range (1-31)' % gid)
                continue
            if gid in groups:
                rep.error(lineno, 'group %d given twice' % gid)
                continue
            carrier_map = words[3]
            if carrier_map != 'onebyte' and carrier_map not in MAP_BY_NAME:
                rep.error(lineno, 'group %d: unknown map "%s"' % (gid, carrier_map))
                continue
            carrier_ops = parse_opcodes(' '.join(words[4:]), 'group %d' % gid, lineno, rep)
            g = {'line': lineno, 'carrier': (carrier_map, carrier_ops), 'tables': {}, 'as': None}
            sections = [s.strip() for s in body.split('|')]
            if sections == ['no table']:
                pass
            elif len(sections) == 1 and re.fullmatch(r'as \d+', sections[0]):
                g['as'] = int(sections[0].split()[1])
            else:
                for sec in sections:
                    variant, table = parse_group_section(sec, gid, lineno, rep)
                    if variant is None:
                        continue
                    if variant in g['tables']:
                        rep.error(lineno, 'group %d: variant %s given twice' % (gid, variant))
                    g['tables'][variant] = table
                if g['tables'] and 'none' not in g['tables']:
                    rep.error(lineno, 'group %d: variant tables without the "none" table' % gid)
            groups[gid] = g
        else:
            rep.error(lineno, 'unknown line kind "%s"' % head.strip())

    if onebyte is None:
        rep.error(0, 'no one-byte map')
        onebyte = [0] * 256
    for name, _, variants, _ in MAPS:
        for v in variants:
            if (name, v) not in maps:
                rep.error(0, 'map %s %s missing' % (name, v or ''))
                maps[(name, v)] = [0] * 256

    # "as" groups share the tables of another group.
    for gid, g in groups.items():
        if g['as'] is not None:
            other = groups.get(g['as'])
            if other is None or other['as'] is not None or not other['tables']:
                rep.error(g['line'], 'group %d: "as %d" names no group with tables' % (gid, g['as']))
            else:
                g['tables'] = {v: list(t) for v, t in other['tables'].items()}

    # Every group id that a map uses must be declared, and a group's carrier
    # opcodes must carry it.
    def group_of(word):
        return (word >> 7) & 0x1f

    def check_words(name, table, line):
        for op, w in enumerate(table):
            gid = group_of(w)
            if gid and gid not in groups:
                rep.error(line, '%s: opcode %02X uses unknown group id %d' % (name, op, gid))
            if gid and not (w & FLAGS['M']):
                rep.error(line, '%s: opcode %02X has a group but no ModRM' % (name, op))

    check_words('onebyte', onebyte, 0)
    for (name, v), table in maps.items():
        check_words('%s %s' % (name, v or ''), table, 0)
    for gid, g in groups.items():
        cmap, ops = g['carrier']
        table = onebyte if cmap == 'onebyte' else maps[(cmap, MAP_BY_NAME[cmap][2][0])]
        for op in ops:
            if group_of(table[op]) != gid:
                rep.error(g['line'], 'group %d: %s %02X does not carry it' % (gid, cmap, op))

    if rep.errors:
        raise TableError('\n'.join(rep.errors))
    return onebyte, maps, groups


def build(path):
    onebyte, maps, groups = parse(path)
    map_list = []        # (name, variant, row, kind, words)
    for name, row, variants, kind in MAPS:
        for v in variants:
            map_list.append((name, v, row, kind, maps[(name, v)]))
    group_list = []      # (gid, variant, words)
    for gid in sorted(groups):
        for v in sorted(groups[gid]['tables'], key=lambda x: VARIANTS[x]):
            group_list.append((gid, v, groups[gid]['tables'][v]))

    cells = []           # (index, row, col, table number)
    for i, (name, v, row, kind, _) in enumerate(map_list):
        col = VARIANTS[v] if v else 0
        if kind == 'escape':
            cells.append((BIND_ESCAPE, row, col, i))
            cells.append((BIND_VEX, row, col, i))    # VEX/EVEX maps 1-3 are the same maps
        elif kind == 'vex':
            cells.append((BIND_VEX, row, col, i))
        else:
            cells.append((BIND_XOP, row - 8, 0, i))
    for i, (gid, v, _) in enumerate(group_list):
        cells.append((BIND_GROUP, gid, VARIANTS[v], i))
    cells.sort()
    for index, row, col, _ in cells:
        rows = {BIND_ESCAPE: 4, BIND_VEX: 32, BIND_XOP: 24, BIND_GROUP: 32}[index]
        assert 0 <= row < rows and 0 <= col < 4
    return onebyte, map_list, group_list, cells


def words_text(words, indent):
    lines = []
    for base in range(0, len(words), 8):
        chunk = ', '.join('0x%08x' % w for w in words[base:base + 8])
        lines.append('%s%s,  // %02X' % (indent, chunk, base))
    return '\n'.join(lines)


def ident(name, variant):
    return 'attr_map_%s%s' % (name.lower(), '_' + {'none': 'none', '66': '66', 'F3': 'f3',
                                                     'F2': 'f2'}[variant] if variant else '')


def emit(path, header_path, source_path):
    onebyte, map_list, group_list, cells = build(path)
    src_name = os.path.basename(path)
    banner = '// Generated at build time by gen_decoder_tables.py from %s. Do not edit.\n' % src_name

    h = [banner, '#pragma once\n', '#include "runtime/types.h"\n\n', 'namespace varnu {\n\n']
    h.append('constexpr unsigned attr_map_table_count = %d;\n' % len(map_list))
    h.append('constexpr unsigned attr_group_table_count = %d;\n' % len(group_list))
    h.append('constexpr unsigned attr_bind_cell_count = %d;\n\n' % len(cells))
    h.append('// Numbers of the tables in attr_map_tables.\nenum attr_map_id : uint8_t {\n')
    for i, (name, v, _, _, _) in enumerate(map_list):
        h.append('    %s = %d,\n' % (ident(name, v), i))
    h.append('};\n\n}  // namespace varnu\n')

    s = [banner, '#include "confidential/decoder/attr_tables.h"\n\n', 'namespace varnu {\n\n']
    s.append('const uint32_t onebyte_attr_table[256] = {\n%s\n};\n\n' % words_text(onebyte, '    '))
    s.append('const uint32_t attr_map_tables[attr_map_table_count][256] = {\n')
    for name, v, _, _, words in map_list:
        s.append('    {  // %s %s\n%s\n    },\n' % (name, v or '', words_text(words, '        ')))
    s.append('};\n\n')
    s.append('const uint32_t attr_group_tables[attr_group_table_count][8] = {\n')
    for gid, v, words in group_list:
        s.append('    {%s},  // group %d %s\n' % (', '.join('0x%08x' % w for w in words), gid, v))
    s.append('};\n\n')
    s.append('const attr_table_info attr_map_info[attr_map_table_count] = {\n')
    for name, v, row, kind, _ in map_list:
        s.append('    {%d, %d},  // %s %s\n' % (row, VARIANTS[v] if v else 0, name, v or ''))
    s.append('};\n\n')
    s.append('const attr_table_info attr_group_info[attr_group_table_count] = {\n')
    for gid, v, _ in group_list:
        s.append('    {%d, %d},\n' % (gid, VARIANTS[v]))
    s.append('};\n\n')
    s.append('const attr_bind_cell attr_bind_cells[attr_bind_cell_count] = {\n')
    names = {BIND_ESCAPE: 'attr_bind_escape', BIND_VEX: 'attr_bind_vex', BIND_XOP: 'attr_bind_xop',
             BIND_GROUP: 'attr_bind_group'}
    for index, row, col, table in cells:
        s.append('    {%s, %d, %d, %d},\n' % (names[index], row, col, table))
    s.append('};\n\n}  // namespace varnu\n')

    for out, parts in ((header_path, h), (source_path, s)):
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        text = ''.join(parts)
        # Leave an unchanged file alone so that nothing rebuilds needlessly.
        if os.path.exists(out):
            with open(out, encoding='ascii') as f:
                if f.read() == text:
                    continue
        with open(out, 'w', encoding='ascii') as f:
            f.write(text)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        emit(argv[1], argv[2], argv[3])
    except TableError as e:
        sys.stderr.write('%s\n' % e)
        return 1
    except (OSError, UnicodeDecodeError) as e:
        sys.stderr.write('%s: %s\n' % (argv[1], e))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
