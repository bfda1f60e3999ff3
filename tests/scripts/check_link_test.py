#!/usr/bin/env python3
"""The link check against small AArch64 programs linked the way the stub is linked.

Each case is a few lines of assembly; the program is assembled and linked with ld.lld -pie
--no-dynamic-linker --gc-sections --emit-relocs and the check's own linker script, then judged.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK_LINK = os.path.join(ROOT, "scripts", "check-link")
LINKER_SCRIPT = os.path.join(ROOT, "cmake", "check-link.ld")

ENTRY = """
    .section .text.zimg_entry, "ax"
    .globl zimg_entry
    .hidden zimg_entry
    .type zimg_entry, %function
zimg_entry:
"""

GUARD = """
    .section .rodata.guard, "a"
    .globl guard
    .p2align 3
guard: .quad 0x1234
"""

# A library's GOT load in the form the linker relaxes: the pair must be adjacent.
RELAXED_GOT_LOAD = ENTRY + """
    adrp x0, :got:guard
    ldr x0, [x0, :got_lo12:guard]
    ret
""" + GUARD

# The stale-register pattern: x11 is set to the GOT slot's page, then overwritten by a load from
# the stack, then used as a base. Its old page plus the store's offset lands on the slot, but
# the store reaches wherever the loaded pointer points, never the slot. OFFSET is the slot's
# offset in its page (the test finds it from a first link).
# (The linker relaxes no GOT load of a section that holds an unpaired GOT page, so the relaxed
# load that keeps the slot lives in a function of its own.)
STALE_REGISTER = ENTRY + """
    adrp x11, :got:guard
    ldr x11, [sp, #16]
    str wzr, [x11, #OFFSET]
    b load_guard
    .section .text.load_guard, "ax"
load_guard:
    adrp x0, :got:guard
    ldr x0, [x0, :got_lo12:guard]
    ret
""" + GUARD

# A GOT load the linker leaves as it is: the pair is not adjacent.
GOT_LOAD = """
    adrp x0, :got:guard
    nop
    ldr x0, [x0, :got_lo12:guard]
"""

# The image's order: the code, then from zimg_payload_begin_mark on the compressed kernel
# (PAYLOAD), then whatever the layout places after it (AFTER). The entry's relaxed load keeps the
# slot of guard and its relocation whatever the payload holds.
AROUND_PAYLOAD = ENTRY + """
    adrp x0, :got:guard
    ldr x0, [x0, :got_lo12:guard]
    adr x1, zimg_payload_begin_mark
    b after_payload
    .section .text.zz_payload, "ax"
    .globl zimg_payload_begin_mark
    .hidden zimg_payload_begin_mark
zimg_payload_begin_mark:
PAYLOAD
    .section .text.zz_after_payload, "ax"
after_payload:
AFTER
    ret
""" + GUARD


def around_payload(payload, after):
    return AROUND_PAYLOAD.replace("PAYLOAD", payload).replace("AFTER", after)


CASES = [
    # name, entry-side assembly, extra link inputs, fault expected (None: passes)
    ("self-contained code and constant data", ENTRY + """
    adrp x0, value
    add x0, x0, :lo12:value
    ldr x0, [x0]
    ret
    .section .rodata.value, "a"
value: .quad 7
""", [], None),
    ("relaxed GOT load leaves an unread slot", RELAXED_GOT_LOAD, [], None),
    ("GOT slot still read through adrp and ldr", ENTRY + """
    adrp x0, :got:guard
    nop
    ldr x0, [x0, :got_lo12:guard]
    ret
""" + GUARD, [], "is read by the instruction"),
    ("GOT slot addressed by an ordinary relocation", RELAXED_GOT_LOAD.replace("    ret", """
    adrp x1, _GLOBAL_OFFSET_TABLE_
    ldr x1, [x1, :lo12:_GLOBAL_OFFSET_TABLE_]
    ret"""), [], "is read by the instruction"),
    ("GOT slot address formed by an ordinary add", RELAXED_GOT_LOAD.replace("    ret", """
    adrp x1, _GLOBAL_OFFSET_TABLE_
    add x1, x1, :lo12:_GLOBAL_OFFSET_TABLE_
    ret"""), [], "is read by the instruction"),
    ("pointer stored in data", ENTRY + """
    adrp x0, table
    ldr x0, [x0, :lo12:table]
    ret
    .section .data.table, "aw"
    .p2align 3
table: .quad zimg_entry
""", [], "outside .got"),
    ("weak reference left undefined", ENTRY + """
    .weak missing
    adrp x0, :got:missing
    ldr x0, [x0, :got_lo12:missing]
    ret
""", [], "undefined symbol: missing"),
    ("function of a shared library", ENTRY + """
    b shared_function
""", ["shared"], "import: needs"),
    ("no entry point", """
    .text
other:
    ret
""", [], "entry symbol zimg_entry is not defined"),
]

SHARED_LIBRARY = """
    .text
    .globl shared_function
    .type shared_function, %function
shared_function:
    ret
"""


# An immediate as llvm-objdump prints it: decimal ("#16") up to version 18, hexadecimal
# ("#0x10") from 19 on.
IMMEDIATE = r"(0x[0-9a-f]+|\d+)"


def instruction_bytes(raw):
    """An instruction's bytes in memory order from llvm-objdump's raw column: bytes in that
    order ("1f 20 03 d5") up to version 18, one little-endian word ("d503201f") from 19 on."""
    if " " in raw:
        return bytes.fromhex(raw)
    return int(raw, 16).to_bytes(4, "little")


def run(*command, cwd, env=None):
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)


def assemble(directory, name, source):
    path = os.path.join(directory, name + ".S")
    with open(path, "w") as f:
        f.write(source)
    built = run("clang", "--target=aarch64-none-elf", "-fpie", "-c", path, "-o", name + ".o",
                cwd=directory)
    if built.returncode != 0:
        raise AssertionError(f"assembling {name}: {built.stderr}")
    return name + ".o"


class CheckLink(unittest.TestCase):
    def link_and_check(self, directory, source, extras, link_flags=("--emit-relocs",)):
        inputs = [assemble(directory, "program", source)]
        if "shared" in extras:
            obj = assemble(directory, "shared", SHARED_LIBRARY)
            linked = run("ld.lld", "-shared", "-o", "libshared.so", obj, cwd=directory)
            self.assertEqual(linked.returncode, 0, linked.stderr)
            inputs.append("libshared.so")
        linked = run("ld.lld", "-pie", "--no-dynamic-linker", "--gc-sections", *link_flags,
                     "-e", "zimg_entry", "-T", LINKER_SCRIPT, "-o", "stub.elf", *inputs,
                     cwd=directory)
        self.assertEqual(linked.returncode, 0, linked.stderr)
        return run(sys.executable, CHECK_LINK, "stub.elf", cwd=directory)

    def relocated_slot(self, directory):
        found = run("llvm-readelf", "--dyn-relocations", "stub.elf", cwd=directory).stdout
        slots = [int(line.split()[0], 16) for line in found.splitlines()
                 if "R_AARCH64_RELATIVE" in line]
        self.assertEqual(len(slots), 1, found)
        return slots[0]

    def symbol(self, directory, name):
        symbols = run("llvm-readelf", "-s", "stub.elf", cwd=directory).stdout
        values = [int(line.split()[1], 16) for line in symbols.splitlines()
                  if line.split()[-1:] == [name]]
        self.assertEqual(len(values), 1, symbols)
        return values[0]

    def payload(self, directory):
        """The payload's disassembly, and its bytes with their addresses."""
        code = run("llvm-objdump", "-d", "--disassemble-symbols=zimg_payload_begin_mark",
                   "stub.elf", cwd=directory).stdout
        placed = [(address, instruction_bytes(raw)) for address, raw in re.findall(
            r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} ){3}[0-9a-f]{2}|[0-9a-f]{8})\s", code, re.M)]
        self.assertTrue(placed, code)
        return code, placed

    def assert_verdict(self, checked, fault):
        """Passed silently when fault is None, else refused saying fault."""
        if fault is None:
            self.assertEqual(checked.returncode, 0, checked.stderr)
            self.assertEqual(checked.stderr, "")
        else:
            self.assertEqual(checked.returncode, 1, checked.stderr)
            self.assertIn(fault, checked.stderr)

    def test_cases(self):
        for name, source, extras, fault in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                self.assert_verdict(self.link_and_check(directory, source, extras), fault)

    def test_relaxed_case_really_keeps_a_relocated_slot(self):
        # The passing GOT case proves something only if the slot and its relocation survive.
        with tempfile.TemporaryDirectory() as directory:
            self.link_and_check(directory, RELAXED_GOT_LOAD, [])
            self.relocated_slot(directory)

    def test_a_register_overwritten_after_adrp_no_longer_points_at_the_slot(self):
        with tempfile.TemporaryDirectory() as directory:
            self.link_and_check(directory, STALE_REGISTER.replace("OFFSET", "0"), [])
            offset = self.relocated_slot(directory) % 4096
            checked = self.link_and_check(directory, STALE_REGISTER.replace("OFFSET", str(offset)),
                                          [])
            self.assertEqual(checked.returncode, 0, checked.stderr)
            self.assertEqual(checked.stderr, "")
            # The pattern is there: the store's offset on the register's old page is the slot.
            code = run("llvm-objdump", "-d", "--no-show-raw-insn", "stub.elf", cwd=directory).stdout
            pattern = re.search(r"adrp\tx11, 0x([0-9a-f]+)(?:.*\n)+?.*str\twzr, \[x11, #" +
                                IMMEDIATE + r"\]", code)
            self.assertIsNotNone(pattern, code)
            page = int(pattern.group(1), 16)
            self.assertEqual(int(pattern.group(2), 0), offset)
            self.assertEqual(page + offset, self.relocated_slot(directory))

    def test_an_address_past_the_data_before_the_got_is_a_bound_and_a_load_there_a_read(self):
        # guard + 8 is one past the last read-only object, which the GOT follows directly: forming
        # it is a loop's bound; loading through it reads the slot, though guard is not in the GOT.
        forms = [("adrp and add", """
    adrp x1, guard + 8
    add x1, x1, :lo12:guard + 8""", None),
                 ("adr", """
    adr x1, guard + 8""", None),
                 ("adrp and ldr", """
    adrp x1, guard + 8
    ldr x1, [x1, :lo12:guard + 8]""", "is read by the instruction"),
                 ("literal ldr", """
    ldr x1, guard + 8""", "is read by the instruction"),
                 # A narrower load inside the slot reads it as much as one at its start.
                 ("32-bit ldr at the slot's upper half", """
    adrp x1, guard + 12
    ldr w1, [x1, :lo12:guard + 12]""", "is read by the instruction")]
        for name, form, fault in forms:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                self.assert_verdict(self.link_and_check(directory, RELAXED_GOT_LOAD.replace(
                    "    ret", form + "\n    ret"), []), fault)
                self.assertEqual(self.symbol(directory, "guard") + 8,
                                 self.relocated_slot(directory))

    def test_a_load_through_a_later_symbol_with_a_negative_addend_reads_the_slot(self):
        # `after` opens .data, past the GOT: after - DISTANCE is the slot, reached from above.
        source = RELAXED_GOT_LOAD.replace("    ret", """
    adrp x1, after - DISTANCE
    ldr x1, [x1, :lo12:after - DISTANCE]
    ret""") + """
    .section .data.after, "aw"
    .p2align 3
after: .quad 0
"""
        with tempfile.TemporaryDirectory() as directory:
            self.link_and_check(directory, source.replace("DISTANCE", "0"), [])
            distance = self.symbol(directory, "after") - self.relocated_slot(directory)
            self.assertGreater(distance, 0)
            checked = self.link_and_check(directory, source.replace("DISTANCE", hex(distance)), [])
            self.assert_verdict(checked, "is read by the instruction")
            self.assertEqual(self.symbol(directory, "after") - distance,
                             self.relocated_slot(directory))

    def test_payload_bytes_that_decode_as_a_got_load_are_not_a_read_of_the_slot(self):
        # The compressed kernel carries no relocation; what its bytes would decode as is no fault.
        # The bytes are the ones the linker writes for a real load of the slot at the same place.
        with tempfile.TemporaryDirectory() as directory:
            self.link_and_check(directory, around_payload(GOT_LOAD, ""), [])
            slot = self.relocated_slot(directory)
            code, placed = self.payload(directory)
            load = re.search(r"adrp\tx0, 0x([0-9a-f]+).*\n.*nop\n.*ldr\tx0, \[x0, #" + IMMEDIATE +
                             r"\]", code)
            self.assertIsNotNone(load, code)
            self.assertEqual(int(load.group(1), 16) + int(load.group(2), 0), slot)
            raw = ", ".join(f"{byte:#04x}" for _, word in placed for byte in word)
            checked = self.link_and_check(directory, around_payload("    .byte " + raw, ""), [])
            self.assertEqual(checked.returncode, 0, checked.stderr)
            self.assertEqual(checked.stderr, "")
            # The same bytes at the same addresses, reaching the same slot.
            self.assertEqual(self.payload(directory)[1], placed)
            self.assertEqual(self.relocated_slot(directory), slot)

    def test_code_placed_after_the_payload_is_checked(self):
        with tempfile.TemporaryDirectory() as directory:
            checked = self.link_and_check(
                directory, around_payload("    .byte 0x28, 0xb5, 0x2f, 0xfd", GOT_LOAD), [])
            self.assertEqual(checked.returncode, 1, checked.stderr)
            reader = re.search(r"is read by the instruction at (0x[0-9a-f]+)", checked.stderr)
            self.assertIsNotNone(reader, checked.stderr)
            self.assertGreater(int(reader.group(1), 16),
                               self.symbol(directory, "zimg_payload_begin_mark"))

    def test_a_readelf_that_cannot_run_or_fails_is_reported_in_one_line(self):
        # The packer shows the check's first line; a traceback would bury the reason.
        with tempfile.TemporaryDirectory() as directory:
            self.link_and_check(directory, RELAXED_GOT_LOAD, [])
            # A readelf that prints its whole report, then fails with two lines of its own.
            failing = os.path.join(directory, "failing-readelf")
            with open(failing, "w") as f:
                f.write('#!/bin/sh\nllvm-readelf "$@"\necho "error: one" >&2\n'
                        'echo "error: two" >&2\nexit 1\n')
            os.chmod(failing, 0o755)
            rows = [("--readelf names a missing program", ["--readelf", "/nonexistent"], None,
                     "check-link: cannot run /nonexistent"),
                    ("no llvm-readelf on PATH", [], dict(os.environ, PATH=directory),
                     "check-link: cannot run llvm-readelf"),
                    ("a readelf that reports and then fails", ["--readelf", failing], None,
                     f"check-link: {failing} "),
                    ]
            for name, flags, env, said in rows:
                with self.subTest(name):
                    checked = run(sys.executable, CHECK_LINK, *flags, "stub.elf", cwd=directory,
                                  env=env)
                    self.assertEqual(checked.returncode, 1, checked.stderr)
                    self.assertEqual(len(checked.stderr.splitlines()), 1, checked.stderr)
                    self.assertTrue(checked.stderr.startswith(said), checked.stderr)
                    self.assertNotIn("Traceback", checked.stderr)

    def test_without_the_links_static_relocations_a_relocated_slot_is_refused(self):
        # Nothing would show whether the code reads the slot.
        with tempfile.TemporaryDirectory() as directory:
            checked = self.link_and_check(directory, RELAXED_GOT_LOAD, [], link_flags=())
            self.assertEqual(checked.returncode, 1, checked.stderr)
            self.assertIn("--emit-relocs", checked.stderr)


if __name__ == "__main__":
    unittest.main()
