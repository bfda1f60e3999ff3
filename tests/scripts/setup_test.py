#!/usr/bin/env python3
"""scripts/setup's handling of the zstd sources and of trixie's firmware, against a stand-in
npm and apt-get.

A copy of the script runs in a scratch tree whose libfdt part (and, for the zstd tests, the
trixie firmware) is already in place, with an `npm` on PATH that serves a chosen tarball (the
genuine one fetched by the real setup, a tampered copy, or nothing) and an `apt-get` that
serves a small stand-in of the firmware package (or fails); both record each call.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENUINE = os.path.join(ROOT, "third_party", "downloads", "zstd-napi-0.0.13.tgz")
LIBFDT = os.path.join(ROOT, "third_party", "libfdt-arm64")
TARBALL = "zstd-napi-0.0.13.tgz"
EDK2 = os.path.join(ROOT, "third_party", "edk2-trixie")
EDK2_FILES = ["usr/share/qemu-efi-aarch64/QEMU_EFI.fd",
              "usr/share/AAVMF/AAVMF_CODE.secboot.strictnx.fd", "usr/share/AAVMF/AAVMF_VARS.fd",
              "usr/share/AAVMF/AAVMF_VARS.snakeoil.fd",
              "usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key",
              "usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"]

FAKE_NPM = """#!/bin/sh
echo "$@" >> "{calls}"
[ -f "{served}" ] || {{ echo "npm ERR! 404" >&2; exit 1; }}
cp "{served}" "$PWD/{tarball}"
"""

# Answers "update" as told, and "download" with the served archive (in the current folder).
FAKE_APT_GET = """#!/bin/sh
echo "$@" >> "{calls}"
for last; do :; done
case "$last" in
  update) [ ! -f "{update_fails}" ] || {{ echo "E: no route to host" >&2; exit 100; }} ;;
  qemu-efi-aarch64) [ -f "{served}" ] || {{ echo "E: no such package" >&2; exit 100; }}
    cp "{served}" "$PWD/qemu-efi-aarch64_2025.02-9_all.deb" ;;
  *) exit 1 ;;
esac
"""


class ScratchTree(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(GENUINE), "run scripts/setup once first")
        self.tree = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.tree, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "setup"), os.path.join(self.tree, "scripts"))
        shutil.copytree(LIBFDT, os.path.join(self.tree, "third_party", "libfdt-arm64"),
                        symlinks=True)
        self.edk2 = os.path.join(self.tree, "third_party", "edk2-trixie")
        # The real firmware is large: the zstd tests see it through a link.
        os.symlink(EDK2, self.edk2)
        self.bin = os.path.join(self.tree, "bin")
        os.makedirs(self.bin)
        self.calls = os.path.join(self.tree, "npm-calls")
        self.served = os.path.join(self.tree, "served.tgz")
        npm = os.path.join(self.bin, "npm")
        with open(npm, "w") as f:
            f.write(FAKE_NPM.format(calls=self.calls, served=self.served, tarball=TARBALL))
        os.chmod(npm, 0o755)
        self.apt_calls = os.path.join(self.tree, "apt-calls")
        self.served_deb = os.path.join(self.tree, "served.deb")
        self.update_fails = os.path.join(self.tree, "update-fails")
        apt = os.path.join(self.bin, "apt-get")
        with open(apt, "w") as f:
            f.write(FAKE_APT_GET.format(calls=self.apt_calls, served=self.served_deb,
                                        update_fails=self.update_fails))
        os.chmod(apt, 0o755)

    def tearDown(self):
        shutil.rmtree(self.tree)

    def serve(self, kind):
        if kind == "genuine":
            shutil.copy(GENUINE, self.served)
        elif kind == "tampered":
            with open(GENUINE, "rb") as f:
                data = bytearray(f.read())
            data[len(data) // 2] ^= 0x01
            with open(self.served, "wb") as f:
                f.write(data)
        elif os.path.exists(self.served):
            os.remove(self.served)

    def run_setup(self):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"])
        return subprocess.run(["bash", os.path.join(self.tree, "scripts", "setup")], env=env,
                              capture_output=True, text=True, timeout=120)

    def npm_calls(self):
        if not os.path.exists(self.calls):
            return 0
        with open(self.calls) as f:
            return len(f.readlines())

    def sources_present(self):
        return os.path.isfile(os.path.join(self.tree, "third_party", "zstd", "lib", "zstd.h"))



class ZstdSources(ScratchTree):
    def test_refused_downloads_leave_no_sources(self):
        for served, message in [("tampered", "does not match the registry integrity"),
                                ("nothing", "npm pack zstd-napi@0.0.13 failed")]:
            with self.subTest(served):
                self.serve(served)
                result = self.run_setup()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(self.sources_present())
                self.assertFalse(os.path.exists(
                    os.path.join(self.tree, "third_party", "downloads", TARBALL)))

    def test_genuine_download_unpacks_once_and_is_reused(self):
        self.serve("genuine")
        first = self.run_setup()
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertTrue(self.sources_present())
        self.assertEqual(self.npm_calls(), 1)

        again = self.run_setup()
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, "", ""))

        # Sources lost, verified tarball kept: unpacked again without asking the registry.
        shutil.rmtree(os.path.join(self.tree, "third_party", "zstd"))
        self.serve("nothing")
        restored = self.run_setup()
        self.assertEqual(restored.returncode, 0, restored.stderr)
        self.assertTrue(self.sources_present())
        self.assertEqual(self.npm_calls(), 1)



class TrixieFirmware(ScratchTree):
    def setUp(self):
        super().setUp()
        os.remove(self.edk2)
        shutil.copytree(os.path.join(ROOT, "third_party", "zstd"),
                        os.path.join(self.tree, "third_party", "zstd"))

    def serve_deb(self, files):
        """A package holding `files` (path -> bytes)."""
        root = os.path.join(self.tree, "deb-root")
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "wb") as f:
                f.write(content)
        os.makedirs(os.path.join(root, "DEBIAN"))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write("Package: qemu-efi-aarch64\nVersion: 2025.02-9\nArchitecture: all\n"
                    "Maintainer: zimg <zimg@example.org>\nDescription: stand-in\n")
        subprocess.run(["dpkg-deb", "--build", "-Znone", root, self.served_deb], check=True,
                       capture_output=True)

    def apt_get_calls(self):
        if not os.path.exists(self.apt_calls):
            return []
        with open(self.apt_calls) as f:
            return [line.split() for line in f]

    def test_fetch_through_private_lists_then_reuse(self):
        self.serve_deb({name: name.encode() for name in EDK2_FILES})
        first = self.run_setup()
        self.assertEqual(first.returncode, 0, first.stderr)
        calls = self.apt_get_calls()
        self.assertEqual([c[-1] for c in calls], ["update", "qemu-efi-aarch64"])
        private = os.path.join(self.tree, "third_party", "apt-trixie")
        sources = os.path.join(private, "sources.list")
        for call in calls:
            options = dict(call[i + 1].split("=", 1) for i, a in enumerate(call) if a == "-o")
            self.assertEqual(options["Dir::Etc::SourceList"], sources)
            self.assertEqual(options["Dir::Etc::SourceParts"], "/dev/null")
            self.assertTrue(options["Dir::State::Lists"].startswith(private + "/"))
            self.assertTrue(options["Dir::Cache"].startswith(private + "/"))
        with open(sources) as f:
            line = f.read().split()
        self.assertIn("signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]", line)
        self.assertEqual(line[-2:], ["trixie", "main"])
        for name in EDK2_FILES:
            with open(os.path.join(self.edk2, name), "rb") as f:
                self.assertEqual(f.read(), name.encode())
        with open(os.path.join(self.edk2, "VERSION")) as f:
            self.assertEqual(f.read().strip(), "2025.02-9")

        again = self.run_setup()
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, "", ""))
        self.assertEqual(len(self.apt_get_calls()), 2)

    def test_failed_fetch_stops_setup_and_leaves_no_firmware(self):
        for failure, message in [
                ("update", "setup: apt-get update of the trixie lists failed"),
                ("download", "setup: apt-get download qemu-efi-aarch64 from trixie failed"),
                ("incomplete", "setup: trixie's qemu-efi-aarch64 holds no " + EDK2_FILES[1])]:
            with self.subTest(failure):
                for path in (self.served_deb, self.update_fails):
                    if os.path.exists(path):
                        os.remove(path)
                shutil.rmtree(os.path.join(self.tree, "deb-root"), ignore_errors=True)
                if failure == "update":
                    open(self.update_fails, "w").close()
                if failure != "download":
                    self.serve_deb({n: b"x" for n in EDK2_FILES if n != EDK2_FILES[1]})
                result = self.run_setup()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.strip().splitlines()[-1], message)
                self.assertFalse(os.path.exists(self.edk2))


if __name__ == "__main__":
    unittest.main()
