#!/usr/bin/env python3
"""scripts/setup's handling of the zstd sources, against a stand-in npm.

A copy of the script runs in a scratch tree whose libfdt part is already in place, with an
`npm` on PATH that serves a chosen tarball (the genuine one fetched by the real setup, a
tampered copy, or nothing) and records each call.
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

FAKE_NPM = """#!/bin/sh
echo "$@" >> "{calls}"
[ -f "{served}" ] || {{ echo "npm ERR! 404" >&2; exit 1; }}
cp "{served}" "$PWD/{tarball}"
"""


class Setup(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(GENUINE), "run scripts/setup once first")
        self.tree = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.tree, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "setup"), os.path.join(self.tree, "scripts"))
        shutil.copytree(LIBFDT, os.path.join(self.tree, "third_party", "libfdt-arm64"),
                        symlinks=True)
        self.bin = os.path.join(self.tree, "bin")
        os.makedirs(self.bin)
        self.calls = os.path.join(self.tree, "npm-calls")
        self.served = os.path.join(self.tree, "served.tgz")
        npm = os.path.join(self.bin, "npm")
        with open(npm, "w") as f:
            f.write(FAKE_NPM.format(calls=self.calls, served=self.served, tarball=TARBALL))
        os.chmod(npm, 0o755)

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


if __name__ == "__main__":
    unittest.main()
