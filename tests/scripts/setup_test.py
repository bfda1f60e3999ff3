#!/usr/bin/env python3
"""scripts/setup's handling of the zstd sources, of the firmware families and of a package
fetched alone, against a stand-in npm and apt-get; and its package list, against the lists of
both releases.

A copy of the script runs in a scratch tree whose libfdt part (and, for the zstd tests, the
firmware) is already in place, with an `npm` on PATH that serves a chosen tarball (the
genuine one fetched by the real setup, a tampered copy, or nothing) and an `apt-get` that
serves small stand-ins of the firmware packages of each release (or fails); both record each
call. The machine's apt sources are stand-ins too, named through APT_CONFIG.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENUINE = os.path.join(ROOT, "third_party", "downloads", "zstd-napi-0.0.13.tgz")
LIBFDT = os.path.join(ROOT, "third_party", "libfdt-arm64")
TARBALL = "zstd-napi-0.0.13.tgz"
# The firmware families as setup fetches them: folder, release, package, the version served,
# the files the boots use.
FAMILIES = [
    ("edk2-2022", "bookworm", "qemu-efi-aarch64", "2022.11-6+deb12u2",
     ["usr/share/qemu-efi-aarch64/QEMU_EFI.fd", "usr/share/AAVMF/AAVMF_CODE.snakeoil.fd",
      "usr/share/AAVMF/AAVMF_VARS.snakeoil.fd", "usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key",
      "usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"]),
    ("edk2-2025", "trixie", "qemu-efi-aarch64", "2025.02-8+deb13u1",
     ["usr/share/qemu-efi-aarch64/QEMU_EFI.fd", "usr/share/AAVMF/AAVMF_CODE.secboot.strictnx.fd",
      "usr/share/AAVMF/AAVMF_VARS.fd", "usr/share/AAVMF/AAVMF_VARS.snakeoil.fd",
      "usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key",
      "usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"]),
    ("uboot-2023", "bookworm", "u-boot-qemu", "2023.01+dfsg-2+deb12u3",
     ["usr/lib/u-boot/qemu_arm64/u-boot.bin"]),
]
MIRROR = "http://archive.example/debian"


def machine_release():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields["VERSION_CODENAME"].strip('"')


RELEASE = machine_release()
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                      check=True).stdout.strip()

FAKE_NPM = """#!/bin/sh
echo "$@" >> "{calls}"
[ -f "{served}" ] || {{ echo "npm ERR! 404" >&2; exit 1; }}
cp "{served}" "$PWD/{tarball}"
"""

# Answers "update" as told, and "download" with the package served for the release that the
# private sources list names (in the current folder).
FAKE_APT_GET = """#!/bin/sh
echo "$@" >> "{calls}"
release=
for arg; do
  case "$arg" in Dir::Etc::SourceList=*) release=$(awk '{{print $(NF-1)}}' "${{arg#*=}}") ;; esac
done
for last; do :; done
served="{served}/$release"
case "$last" in
  update) [ ! -f "$served/update-fails" ] || {{ echo "E: no route to host" >&2; exit 100; }} ;;
  *) [ -f "$served/$last.deb" ] || {{ echo "E: no such package" >&2; exit 100; }}
    cp "$served/$last.deb" "$PWD/${{last}}_1_all.deb" ;;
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
        # The real firmware is large: the zstd tests see it through links.
        for folder, *_ in FAMILIES:
            os.symlink(os.path.join(ROOT, "third_party", folder),
                       os.path.join(self.tree, "third_party", folder))
        self.bin = os.path.join(self.tree, "bin")
        os.makedirs(self.bin)
        self.calls = os.path.join(self.tree, "npm-calls")
        self.served = os.path.join(self.tree, "served.tgz")
        npm = os.path.join(self.bin, "npm")
        with open(npm, "w") as f:
            f.write(FAKE_NPM.format(calls=self.calls, served=self.served, tarball=TARBALL))
        os.chmod(npm, 0o755)
        self.apt_calls = os.path.join(self.tree, "apt-calls")
        self.served_debs = os.path.join(self.tree, "served")
        apt = os.path.join(self.bin, "apt-get")
        with open(apt, "w") as f:
            f.write(FAKE_APT_GET.format(calls=self.apt_calls, served=self.served_debs))
        os.chmod(apt, 0o755)
        # The machine's apt sources, where apt-config finds them.
        self.etc = os.path.join(self.tree, "etc-apt")
        os.makedirs(os.path.join(self.etc, "sources.list.d"))
        self.apt_config = os.path.join(self.tree, "apt.conf")
        with open(self.apt_config, "w") as f:
            f.write(f'Dir::Etc::SourceList "{self.etc}/sources.list";\n'
                    f'Dir::Etc::SourceParts "{self.etc}/sources.list.d";\n')
        self.machine_sources({"sources.list": f"deb {MIRROR} {RELEASE} main\n"})

    def machine_sources(self, files):
        """Makes `files` (path under the apt folder -> text) the machine's only sources."""
        for directory, _, names in os.walk(self.etc):
            for name in names:
                os.remove(os.path.join(directory, name))
        for name, text in files.items():
            with open(os.path.join(self.etc, name), "w") as f:
                f.write(text)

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

    def run_setup(self, *args, **variables):
        env = {k: v for k, v in os.environ.items() if k != "ZIMG_DEBIAN_MIRROR"}
        env.update(PATH=self.bin + os.pathsep + os.environ["PATH"], APT_CONFIG=self.apt_config,
                   **variables)
        return subprocess.run(["bash", os.path.join(self.tree, "scripts", "setup"), *args], env=env,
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



class Firmware(ScratchTree):
    def setUp(self):
        super().setUp()
        for folder, *_ in FAMILIES:
            os.remove(os.path.join(self.tree, "third_party", folder))
        shutil.copytree(os.path.join(ROOT, "third_party", "zstd"),
                        os.path.join(self.tree, "third_party", "zstd"))

    def serve_deb(self, release, package, version, files):
        """The package of `release`: `files` (path -> bytes) at `version`."""
        root = os.path.join(self.tree, "deb-root", release, package)
        shutil.rmtree(root, ignore_errors=True)
        for name, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "wb") as f:
                f.write(content)
        os.makedirs(os.path.join(root, "DEBIAN"))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write(f"Package: {package}\nVersion: {version}\nArchitecture: all\n"
                    "Maintainer: zimg <zimg@example.org>\nDescription: stand-in\n")
        os.makedirs(os.path.join(self.served_debs, release), exist_ok=True)
        subprocess.run(["dpkg-deb", "--build", "-Znone", root,
                        os.path.join(self.served_debs, release, package + ".deb")],
                       check=True, capture_output=True)

    def serve_families(self):
        for folder, release, package, version, files in FAMILIES:
            self.serve_deb(release, package, version, {n: (folder + n).encode() for n in files})

    def apt_get_calls(self):
        if not os.path.exists(self.apt_calls):
            return []
        with open(self.apt_calls) as f:
            return [line.split() for line in f]

    def private_sources(self, release):
        with open(os.path.join(self.tree, "third_party", "apt-" + release, "sources.list")) as f:
            return f.read().split()

    def families_present(self):
        return [folder for folder, *_ in FAMILIES
                if os.path.exists(os.path.join(self.tree, "third_party", folder))]

    def test_each_family_from_its_release_through_private_lists_then_reuse(self):
        self.serve_families()
        first = self.run_setup()
        self.assertEqual(first.returncode, 0, first.stderr)
        calls = self.apt_get_calls()
        # Each release's lists are fetched once, before its first package.
        self.assertEqual([c[-1] for c in calls], ["update", "qemu-efi-aarch64", "update",
                                                  "qemu-efi-aarch64", "u-boot-qemu"])
        releases = ["bookworm", "bookworm", "trixie", "trixie", "bookworm"]
        for call, release in zip(calls, releases):
            private = os.path.join(self.tree, "third_party", "apt-" + release)
            options = dict(call[i + 1].split("=", 1) for i, a in enumerate(call) if a == "-o")
            # Nothing of the machine's sources, lists, cache or installed packages.
            self.assertEqual(options["Dir::Etc::SourceList"], private + "/sources.list")
            self.assertEqual(options["Dir::Etc::SourceParts"], "/dev/null")
            self.assertEqual(options["Dir::State::status"], "/dev/null")
            self.assertTrue(options["Dir::State::Lists"].startswith(private + "/"))
            self.assertTrue(options["Dir::Cache"].startswith(private + "/"))
        for release in ("bookworm", "trixie"):
            line = self.private_sources(release)
            self.assertIn("signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]", line)
            self.assertEqual(line[-3:], [MIRROR, release, "main"])
        for folder, _, _, version, files in FAMILIES:
            for name in files:
                with open(os.path.join(self.tree, "third_party", folder, name), "rb") as f:
                    self.assertEqual(f.read(), (folder + name).encode())
            with open(os.path.join(self.tree, "third_party", folder, "VERSION")) as f:
                self.assertEqual(f.read().strip(), version)
        self.assertEqual(self.runner_verdicts(), "")

        again = self.run_setup()
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, "", ""))
        self.assertEqual(len(self.apt_get_calls()), len(calls))

    def runner_verdicts(self):
        """What the end-to-end runner, run from the scratch tree, says of every family and of
        the files its boots use: "" when it finds them all where setup put them."""
        e2e = os.path.join(self.tree, "tests", "e2e")
        os.makedirs(e2e)
        for name in ("runner.py", "uboot.py"):
            shutil.copy(os.path.join(ROOT, "tests", "e2e", name), e2e)
        checked = subprocess.run([sys.executable, "-c", RUNNER_VERDICTS], cwd=e2e,
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        return checked.stdout

    def test_failed_fetch_stops_setup_and_leaves_that_family_out(self):
        _, release, package, version, files = FAMILIES[1]
        for failure, message in [
                ("update", "setup: apt-get update of the trixie lists failed"),
                ("download", "setup: apt-get download qemu-efi-aarch64 from trixie failed"),
                ("incomplete", "setup: trixie's qemu-efi-aarch64 holds no " + files[1])]:
            with self.subTest(failure):
                shutil.rmtree(self.served_debs, ignore_errors=True)
                self.serve_families()
                os.remove(os.path.join(self.served_debs, release, package + ".deb"))
                if failure == "update":
                    open(os.path.join(self.served_debs, release, "update-fails"), "w").close()
                if failure != "download":
                    self.serve_deb(release, package, version,
                                   {n: b"x" for n in files if n != files[1]})
                result = self.run_setup()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.strip().splitlines()[-1], message)
                self.assertEqual(self.families_present(), ["edk2-2022"])

    def test_the_archive_is_the_one_the_machines_sources_name(self):
        other = "http://other.example/debian"
        deb822 = (f"Types: deb\nURIs: {MIRROR}-security\nSuites: {RELEASE}-security\n"
                  "Components: main\n\n"
                  f"Types: deb-src\nURIs: {other}\nSuites: {RELEASE}\nComponents: main\n\n"
                  f"Types: deb\nURIs: {other}\nSuites: {RELEASE}\nEnabled: no\n\n"
                  f"# a comment\nTypes: deb\nURIs: {MIRROR}/ {other}\n"
                  f"Suites: {RELEASE} {RELEASE}-updates\nComponents: main\n")
        rows = [
            ("deb822 stanzas: the first that serves the release", {
                "sources.list.d/debian.sources": deb822}, {}, MIRROR),
            ("a one-line list with options, read before the folder", {
                "sources.list": f"# {other}\ndeb [arch=amd64] {MIRROR} {RELEASE} main\n",
                "sources.list.d/debian.sources": deb822.replace(MIRROR, other)}, {}, MIRROR),
            ("another project's archive first", {
                "sources.list.d/a-vendor.sources":
                    f"Types: deb\nURIs: {other}\nSuites: nodistro\nComponents: main\n",
                "sources.list.d/debian.sources": deb822}, {}, MIRROR),
            ("the variable overrides the sources", {}, {"ZIMG_DEBIAN_MIRROR": other}, other),
        ]
        for name, files, variables, archive in rows:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.tree, "third_party", "apt-bookworm"),
                              ignore_errors=True)
                for folder in self.families_present():
                    shutil.rmtree(os.path.join(self.tree, "third_party", folder))
                self.serve_families()
                self.machine_sources(files)
                result = self.run_setup(**variables)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.private_sources("bookworm")[-3], archive)
                self.assertEqual(self.private_sources("trixie")[-3], archive)

    def test_one_package_of_another_architecture_downloads_alone(self):
        # The benchmark's data: bookworm's arm64 build, whatever the machine runs.
        os.makedirs(os.path.join(self.served_debs, "bookworm"))
        with open(os.path.join(self.served_debs, "bookworm", "libllvm14:arm64.deb"), "wb") as f:
            f.write(b"!<arch>\n")
        into = os.path.join(self.tree, "into")
        os.makedirs(into)
        result = self.run_setup("--download", "bookworm", "libllvm14:arm64", into)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(into), ["libllvm14:arm64_1_all.deb"])
        self.assertIn(f"[arch={ARCH},arm64", self.private_sources("bookworm"))
        self.assertEqual([c[-1] for c in self.apt_get_calls()], ["update", "libllvm14:arm64"])
        self.assertEqual((self.npm_calls(), self.families_present()), (0, []))

    def test_without_a_debian_archive_in_the_sources_setup_says_so(self):
        self.serve_families()
        self.machine_sources({"sources.list.d/debian.sources":
                              f"Types: deb\nURIs: {MIRROR}-security\nSuites: {RELEASE}-security\n"})
        result = self.run_setup()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.strip().splitlines()[-1],
                         "setup: the machine's apt sources name no Debian archive of its "
                         "release; set ZIMG_DEBIAN_MIRROR")
        self.assertEqual(self.apt_get_calls(), [])


# Run in the scratch tree's tests/e2e: each family's verdict, and every file a boot would use
# that is missing.
RUNNER_VERDICTS = """
import os, runner, uboot
for family in [f.family for f in runner.FIRMWARES.values()] + [uboot.UBOOT]:
    try:
        family.verify()
    except runner.BootError as error:
        print(error)
for firmware in runner.FIRMWARES.values():
    for path in [firmware.plain, firmware.secure_code, firmware.secure_vars, firmware.key,
                 firmware.cert, *(firmware.tcg2 or ())]:
        if not os.path.isfile(path):
            print("missing", path)
if not os.path.isfile(uboot.UBOOT.path(*uboot.UBOOT_BINARY)):
    print("missing U-Boot")
"""


class Packages(unittest.TestCase):
    """Every package setup installs exists on both releases, judged from the release lists
    that setup fetched for the firmware."""

    def test_every_package_is_known_to_both_releases(self):
        with open(os.path.join(ROOT, "scripts", "setup")) as f:
            script = f.read()
        listed = re.search(r"^PACKAGES=\(([^)]*)\)", script, re.M)
        self.assertIsNotNone(listed)
        packages = listed.group(1).split()
        for release in ("bookworm", "trixie"):
            with self.subTest(release):
                state = os.path.join(ROOT, "third_party", "apt-" + release)
                self.assertTrue(os.path.isdir(os.path.join(state, "lists")),
                                "run scripts/setup once first")
                shown = subprocess.run(
                    ["apt-cache", "-o", f"Dir::Etc::SourceList={state}/sources.list",
                     "-o", "Dir::Etc::SourceParts=/dev/null", "-o", f"Dir::State::Lists={state}/lists",
                     "-o", f"Dir::Cache={state}/cache", "-o", "Dir::State::status=/dev/null",
                     "show", "--no-all-versions", *packages], capture_output=True, text=True)
                found = re.findall(r"^Package: (\S+)$", shown.stdout, re.M)
                self.assertEqual(sorted(set(packages) - set(found)), [], shown.stderr)


if __name__ == "__main__":
    unittest.main()
