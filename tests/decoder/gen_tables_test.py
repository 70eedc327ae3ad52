#!/usr/bin/env python3
"""Checks that the attribute-table generator refuses faulty table text.

Usage: gen_tables_test.py GENERATOR TABLE_TEXT
Each case edits the real table text in one place and expects the generator
to fail with a message naming the fault; the real text must generate, and
twice the same way.
"""

import os
import subprocess
import sys
import tempfile
import types
import unittest

GENERATOR = None
TABLE_TEXT = None


GEN = None    # the generator, loaded once as a module


def load_generator():
    gen = types.ModuleType('gen')
    with open(GENERATOR, encoding='utf-8') as f:
        exec(compile(f.read(), GENERATOR, 'exec'), gen.__dict__)
    return gen


def run_generator(text, in_process=True):
    """(exit status, error text, generated text or None)."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, 'tables.txt')
        with open(src, 'w', encoding='ascii') as f:
            f.write(text)
        h, c = os.path.join(tmp, 'out.h'), os.path.join(tmp, 'out.cpp')
        if in_process:
            try:
                GEN.emit(src, h, c)
                rc, err = 0, ''
            except GEN.TableError as e:
                rc, err = 1, str(e)
        else:
            p = subprocess.run([sys.executable, GENERATOR, src, h, c], capture_output=True, text=True)
            rc, err = p.returncode, p.stderr
        out = None
        if rc == 0:
            with open(h, encoding='ascii') as f1, open(c, encoding='ascii') as f2:
                out = f1.read() + f2.read()
        return rc, err, out


class GeneratorRejects(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(TABLE_TEXT, encoding='ascii') as f:
            cls.text = f.read()

    def edit(self, old, new, count=1):
        self.assertIn(old, self.text)
        return self.text.replace(old, new, count)

    def expect_error(self, text, *fragments):
        rc, err, _ = run_generator(text)
        self.assertEqual(rc, 1, 'generator accepted faulty text')
        for frag in fragments:
            self.assertIn(frag, err)
        # Errors carry the line they stand on.
        self.assertRegex(err, r'tables\.txt:\d+: ')

    def test_real_text_generates_the_same_twice(self):
        rc1, err, out1 = run_generator(self.text, in_process=False)
        self.assertEqual(rc1, 0, err)
        rc2, _, out2 = run_generator(self.text)
        self.assertEqual(out1, out2)
        self.assertIn('attr_bind_cell_count = 78', out1)

    def test_command_fails_on_faulty_text(self):
        rc, err, _ = run_generator(self.edit('G12 M: 0D;', 'G12 M: 0D, 0D;'), in_process=False)
        self.assertEqual(rc, 1)
        self.assertIn('opcode 0D listed twice', err)

    def test_unknown_tokens(self):
        cases = [
            ('map 0F none | G10 M: 00;', 'map 0F none | G10 M Q: 00;', 'unknown token "Q"'),
            ('map xop8 | I1 M X:', 'map xop8 | I1 M X7:', 'unknown token "X7"'),
            ('P1: 66;', 'P1 m: 66;', 'unknown token "m"'),
            ('group 4 at onebyte C6 | none: /0 I1 M;', 'group 4 at onebyte C6 | none: /0 I1 MM;',
             'unknown token "MM"'),
            ('group 4 at onebyte C6 | none: /0 I1 M;', 'group 4 at onebyte C6 | none: /8 I1 M;', 'bad reg "/8"'),
            ('map 0F 66 |', 'map 0F 67 |', 'no variant "67"'),
            ('map vex7 F3 |', 'map vex7 66 |', 'no variant "66"'),
            ('map xop10 |', 'map xop11 |', 'unknown map'),
            ('map evex5 F2 | M X EO: 5A, 7A, 7D', 'map evex5 F2 | M X EO: 5A, 7G, 7D', 'bad opcode "7G"'),
        ]
        for old, new, msg in cases:
            with self.subTest(new=new):
                self.expect_error(self.edit(old, new), msg)

    def test_tokens_out_of_place(self):
        cases = [
            ('map 0F F3 | M X:', 'map 0F F3 | M X P2:', 'token P2 not allowed'),
            ('map evex6 F3 | M X EO:', 'map evex6 F3 | M X EO O:', 'token O not allowed'),
            ('map 0F38 F2 | M X:', 'map 0F38 F2 | M X I8+:', 'token I8+ not allowed'),
            ('map evex4 F3 | M X EO:', 'map evex4 F3 | M X EO E1:', 'token E1 not allowed'),
            ('group 14 at 0F 1C | none: /0 M', 'group 14 at 0F 1C | none: /0 M G3', 'token G3 not allowed'),
        ]
        for old, new, msg in cases:
            with self.subTest(new=new):
                self.expect_error(self.edit(old, new), msg)

    def test_opcode_listed_twice(self):
        cases = [
            # exact-word maps: an opcode may stand in one clause only
            ('G12 M: 0D;', 'G12 M: 0D, 0D;', 'opcode 0D listed twice'),
            ('map 0F F2 | M X: 10-12,', 'map 0F F2 | M X: 10-12, 11,', 'opcode 11 listed twice'),
            ('map xop10 | I3 M X: 10;', 'map xop10 | I3 M X: 10; M X: 10;', 'opcode 10 listed twice'),
            # the one-byte map ORs clauses, but not the same token twice, nor
            # two values of one field
            ('I2: C2, C8, CA;', 'I2: C2, C8, CA; M: 00;', 'opcode 00 listed twice for M'),
            ('I2: C2, C8, CA;', 'I2: C2, C8, CA, C6;', 'opcode C6 listed twice for I'),
            # group tables: a reg value once per variant
            ('none: /0 /1 I1 M; /2-/7 M', 'none: /0 /1 I1 M; /1-/7 M', '/1 listed twice'),
        ]
        for old, new, msg in cases:
            with self.subTest(new=new):
                self.expect_error(self.edit(old, new), msg)

    def test_values_that_would_spill_into_other_or_reserved_bits(self):
        cases = [
            ('P17: 8F;', 'P18: 8F;', 'P18 out of range'),
            ('E1: 0F;', 'E4: 0F;', 'E4 out of range'),
            ('G9: FF;', 'G32: FF;', 'G32 out of range'),
            ('G9: FF;', 'G0: FF;', 'G0 out of range'),
            ('I7: B8-BF;', 'I8: B8-BF;', 'I8 out of range'),
        ]
        for old, new, msg in cases:
            with self.subTest(new=new):
                self.expect_error(self.edit(old, new), msg)

    def test_reserved_bits_are_refused(self):
        # No token of the notation sets bits 24 or 27-31; should one ever be
        # added by mistake, the final check of every word refuses it.
        gen = load_generator()
        for bit in (24, 27, 31):
            gen.FLAGS['R%d' % bit] = 1 << bit
            rep = gen.Reporter('t')
            gen.parse_word(['M', 'R%d' % bit], 'x', 1, rep, set(gen.FLAGS) | set(gen.FIELDS))
            self.assertTrue(any('reserved bits' in e for e in rep.errors), rep.errors)

    def test_group_ids(self):
        cases = [
            # a map uses a group id that no group line declares
            ('group 12 at 0F 0D | no table\n', '', 'uses unknown group id 12'),
            ('G13 M: 18;', 'G7 M: 18;', None),  # valid id, but then group 13's carrier is wrong
            ('group 30 at xop9 12 |', 'group 32 at xop9 12 |', 'group id 32 out of range'),
            ('group 5 at onebyte C7 |', 'group 6 at onebyte C7 |', 'group 6 given twice'),
            ('group 26 at 0F38 C7 | as 25', 'group 26 at 0F38 C7 | as 23', '"as 23" names no group'),
            ('group 16 at 0F 71 | none: /2 /4 /6 I1 M V | 66:', 'group 16 at 0F 71 | 66:',
             'without the "none" table'),
            ('group 8 at onebyte FE |', 'group 8 at onebyte FF |', 'FF does not carry it'),
            ('group 8 at onebyte FE |', 'group 8 at nomap FE |', 'unknown map "nomap"'),
        ]
        for old, new, msg in cases:
            with self.subTest(new=new):
                if msg is None:
                    self.expect_error(self.edit(old, new), 'group 13: 0F 18 does not carry it')
                else:
                    self.expect_error(self.edit(old, new), msg)

    def test_structure(self):
        cases = [
            ('map 0F38 F3 |', 'map 0F38 F2 |', 'map 0F38 F2 given twice'),
            ('map evex6 F2 | M X EO: 56, 57, D6, D7\n', '', 'map evex6 F2 missing'),
            ('onebyte | P1', 'onebyte P1', 'lacks "|"'),
            ('map xop8 | I1 M X:', 'table xop8 | I1 M X:', 'unknown line kind'),
            ('map 0F3A F2 | I1 M X XO: F0', 'map 0F3A F2 | I1 M X XO F0', 'lacks ":"'),
        ]
        for old, new, msg in cases:
            with self.subTest(new=new):
                self.expect_error(self.edit(old, new), msg)


if __name__ == '__main__':
    GENERATOR, TABLE_TEXT = sys.argv[1], sys.argv[2]
    GEN = load_generator()
    unittest.main(argv=sys.argv[:1], verbosity=1)
