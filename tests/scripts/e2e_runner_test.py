#!/usr/bin/env python3
"""The end-to-end runner boots a firmware family only when the build that scripts/setup put in
its folder is the family's own: another version, or none, stops the boot before QEMU starts,
with one line that names what was found and what the family is.

The runner and its U-Boot boots run as copies in a scratch tree, whose third_party holds
nothing but the VERSION files of each row.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Boots (or, with "verify", only judges) family NAME with the image IMAGE.
BOOT = """
import sys, runner, uboot
name, image, mode = sys.argv[1:]
boot = (uboot.UbootBoot(image) if name == "uboot" else
        runner.Boot(image, firmware=runner.FIRMWARES[name]))
try:
    boot.family().verify() if mode == "verify" else boot.run()
except runner.BootError as error:
    print(error)
    sys.exit(1)
"""

FOLDERS = {"edk2_2022": "edk2-2022", "edk2_2025": "edk2-2025", "uboot": "uboot-2023"}


class FamilyVersion(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp()
        self.e2e = os.path.join(self.tree, "tests", "e2e")
        os.makedirs(self.e2e)
        for name in ("runner.py", "uboot.py"):
            shutil.copy(os.path.join(ROOT, "tests", "e2e", name), self.e2e)
        self.image = os.path.join(self.tree, "zimg.efi")
        with open(self.image, "wb") as f:
            f.write(b"MZ")

    def tearDown(self):
        shutil.rmtree(self.tree)

    def record(self, family, version):
        """Leaves `version` as the family's recorded version (None: no build at all)."""
        folder = os.path.join(self.tree, "third_party", FOLDERS[family])
        shutil.rmtree(folder, ignore_errors=True)
        if version is not None:
            os.makedirs(folder)
            with open(os.path.join(folder, "VERSION"), "w") as f:
                f.write(version + "\n")
        return folder

    def boot(self, family, mode="boot"):
        return subprocess.run([sys.executable, "-c", BOOT, family, self.image, mode],
                              cwd=self.e2e, capture_output=True, text=True, timeout=60)

    def test_another_build_in_a_familys_place_is_refused_in_one_line(self):
        rows = [
            ("edk2_2022", "2025.02-8+deb13u1", "qemu-efi-aarch64 2025.02-8+deb13u1, not 2022.11"),
            ("edk2_2025", "2022.11-6+deb12u2", "qemu-efi-aarch64 2022.11-6+deb12u2, not 2025.02"),
            ("uboot", "2025.01-3+deb13u1", "u-boot-qemu 2025.01-3+deb13u1, not 2023.01"),
            # A longer release that starts with the family's is another release.
            ("edk2_2022", "2022.110-1", "qemu-efi-aarch64 2022.110-1, not 2022.11"),
            ("edk2_2025", None, "no qemu-efi-aarch64 2025.02 at"),
        ]
        for family, version, said in rows:
            with self.subTest(family=family, version=version):
                folder = self.record(family, version)
                booted = self.boot(family)
                self.assertEqual(booted.returncode, 1, booted.stderr)
                self.assertEqual(len(booted.stdout.splitlines()), 1, booted.stdout)
                self.assertIn(said, booted.stdout)
                self.assertIn(folder, booted.stdout)

    def test_the_familys_own_build_passes_whatever_its_debian_revision(self):
        for family, version in [("edk2_2022", "2022.11-6+deb12u2"), ("edk2_2025", "2025.02-8"),
                                ("uboot", "2023.01+dfsg-2+deb12u3")]:
            with self.subTest(family=family, version=version):
                self.record(family, version)
                judged = self.boot(family, "verify")
                self.assertEqual((judged.returncode, judged.stdout), (0, ""), judged.stderr)

    def test_the_runners_command_says_it_in_one_line(self):
        self.record("edk2_2025", "2022.11-6+deb12u2")
        ran = subprocess.run([sys.executable, os.path.join(self.e2e, "runner.py"), "--image",
                              self.image, "--firmware", "edk2_2025"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertEqual(ran.stderr.splitlines(), [
            f"runner: {self.tree}/third_party/edk2-2025 holds qemu-efi-aarch64 "
            "2022.11-6+deb12u2, not 2025.02"])


if __name__ == "__main__":
    unittest.main()
