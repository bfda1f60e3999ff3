#!/usr/bin/env python3
"""Boots a zimg image under QEMU and the UEFI firmware and captures what happened.

The image (and any extra files) go on a read-only FAT directory drive; the UEFI shell runs
startup.nsh, which starts the image with the scenario's command line and, should the image
return, echoes a marker and powers the machine off. The test kernel reports over the serial
line in lines that start with "ZK "; Boot.run collects the whole serial output.

Each boot works in its own temporary folder and leaves no process behind: QEMU (and swtpm)
run in their own process group, die with this process, and are killed on a timeout, on
Ctrl-C and on SIGTERM.

Used by tests/e2e/scenarios.py and scripts/demo; also a command of its own:
    runner.py --image IMAGE.efi [--cmdline TEXT] [--firmware NAME] [--acpi] [--rng] ...
"""

import argparse
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# Where scripts/setup unpacks each firmware family.
THIRD_PARTY = os.path.join(_ROOT, "third_party")


def upstream_version(version):
    """The upstream part of a Debian version: "2023.01+dfsg-2+deb12u3" -> "2023.01"."""
    return re.split(r"[-+~]", version.split(":", 1)[-1], maxsplit=1)[0]


class Family:
    """One Debian firmware build as scripts/setup left it: the package unpacked into
    third_party/FOLDER, its version in VERSION there. `version` is the upstream release the
    family stands for; another build in its place is refused, never booted under its name."""

    def __init__(self, folder, package, version):
        self.folder = folder
        self.package = package
        self.version = version

    def path(self, *parts):
        return os.path.join(THIRD_PARTY, self.folder, *parts)

    def verify(self):
        """Raises BootError, one line, unless the folder holds the family's own build."""
        try:
            with open(self.path("VERSION")) as f:
                recorded = f.read().strip()
        except OSError:
            raise BootError(f"no {self.package} {self.version} at {self.path()} "
                            "(scripts/setup fetches it)") from None
        if upstream_version(recorded) != self.version:
            raise BootError(f"{self.path()} holds {self.package} {recorded}, not {self.version}")


class Firmware:
    """One firmware family: the shell image (-bios), the Secure Boot pair (code and a variable
    store with the snakeoil keys enrolled) and the key the latter trusts. `tcg2` is the pair
    (code, empty variable store) for TPM boots when the shell image has no TCG2; such a boot
    has no shell, so the launcher starts the image. `memory_attributes`: the firmware offers
    EFI_MEMORY_ATTRIBUTE_PROTOCOL."""

    def __init__(self, name, family, secure_code, extra_args=(), tcg2=None,
                 memory_attributes=False):
        self.name = name
        self.family = family
        self.memory_attributes = memory_attributes
        share = family.path("usr", "share")
        self.plain = os.path.join(share, "qemu-efi-aarch64", "QEMU_EFI.fd")
        self.secure_code = os.path.join(share, "AAVMF", secure_code)
        self.secure_vars = os.path.join(share, "AAVMF", "AAVMF_VARS.snakeoil.fd")
        self.key = os.path.join(share, "qemu-efi-aarch64", "PkKek-1-snakeoil.key")
        self.cert = os.path.join(share, "qemu-efi-aarch64", "PkKek-1-snakeoil.pem")
        self.extra_args = list(extra_args)
        self.tcg2 = tuple(os.path.join(share, "AAVMF", f) for f in tcg2) if tcg2 else None


FIRMWARES = {
    # Debian bookworm's AAVMF: no memory-attribute protocol; its shell image has TCG2.
    "edk2_2022": Firmware("edk2_2022", Family("edk2-2022", "qemu-efi-aarch64", "2022.11"),
                          "AAVMF_CODE.snakeoil.fd"),
    # Debian trixie's: the memory-attribute protocol, which Debian uninstalls unless told not
    # to (the strictnx image keeps it anyway); only the images without a shell have TCG2.
    "edk2_2025": Firmware(
        "edk2_2025", Family("edk2-2025", "qemu-efi-aarch64", "2025.02"),
        "AAVMF_CODE.secboot.strictnx.fd",
        extra_args=["-fw_cfg", "name=opt/org.tianocore/UninstallMemAttrProtocol,string=n"],
        tcg2=("AAVMF_CODE.secboot.strictnx.fd", "AAVMF_VARS.fd"), memory_attributes=True),
}
DEFAULT_FIRMWARE = FIRMWARES["edk2_2022"]

IMAGE_NAME = "zimg.efi"
SHELL_BACK = "ZK-SHELL-BACK"
SHELL_PROMPT_TRIGGER = "startup.nsh"
DEFAULT_TIMEOUT = 90

_PR_SET_PDEATHSIG = 1


class BootError(Exception):
    pass


def _die_with_parent():
    """In the child before exec: be killed when the process that started us goes away, and
    take a process group of our own so that the whole group can be killed at once."""
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    except OSError:
        pass


def _spawn(args, **kwargs):
    return subprocess.Popen(args, preexec_fn=_die_with_parent, start_new_session=True, **kwargs)


def _kill(process):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


class _Terminated(Exception):
    pass


# Set on SIGTERM: boots running in worker threads notice it and stop their machines.
_stopping = threading.Event()


def _raise_terminated(signum, frame):
    _stopping.set()
    raise KeyboardInterrupt if signum == signal.SIGINT else _Terminated(signum)


def terminate_on_signal():
    """Turns SIGTERM and Ctrl-C into an exception in the main thread, so clean-up code runs,
    and tells boots in worker threads to stop their machines; should this process die anyway,
    the machines die with it (their parent-death signal)."""
    signal.signal(signal.SIGTERM, _raise_terminated)
    signal.signal(signal.SIGINT, _raise_terminated)


class BootResult:
    """The serial output of one boot and the test kernel's report in it."""

    def __init__(self, serial, timed_out, exit_code, seen_at=None):
        self.serial = serial
        # Seconds from QEMU's start to the first sight of each key trigger and watched text.
        self.seen_at = dict(seen_at or {})
        self.timed_out = timed_out
        self.exit_code = exit_code
        self.lines = [line.rstrip("\r") for line in serial.split("\n")]
        self.report = [line[3:] for line in self.lines if line.startswith("ZK ")]

    @property
    def kernel_ran(self):
        return any(line.startswith("x0=") for line in self.report)

    @property
    def kernel_done(self):
        return "done" in self.report

    @property
    def returned_to_shell(self):
        return any(line.strip() == SHELL_BACK for line in self.lines)

    def stub_messages(self):
        """The stub's levelled messages, without the "EFI stub: " prefix, in order."""
        return [line.split("EFI stub: ", 1)[1] for line in self.lines if "EFI stub: " in line]

    def fields(self, kind):
        """Every report line "KIND k=v k=v ..." as a dict, in order."""
        found = []
        for line in self.report:
            head, _, rest = line.partition(" ")
            if head == kind:
                found.append(parse_fields(rest))
        return found

    def field(self, kind):
        """The single report line of KIND, or None."""
        found = self.fields(kind)
        return found[0] if found else None

    def chosen(self):
        """/chosen as the kernel saw it: name -> bytes."""
        props = {}
        for line in self.report:
            if line.startswith("chosen "):
                name, _, rest = line[len("chosen "):].partition(" ")
                props[name] = bytes.fromhex(parse_fields(rest)["hex"])
        return props

    def properties(self):
        """Every property of the tree: (path, name) -> (length, fnv)."""
        props = {}
        for line in self.report:
            if line.startswith("prop "):
                path, name, rest = line[len("prop "):].split(" ", 2)
                f = parse_fields(rest)
                props[(path, name)] = (int(f["len"]), int(f["fnv"], 16))
        return props

    def nodes(self):
        return [line[len("node "):] for line in self.report if line.startswith("node ")]

    def tables(self):
        """The configuration tables: GUID text -> address."""
        tables = {}
        for line in self.report:
            if line.startswith("table "):
                guid, rest = line[len("table "):].split(" ", 1)
                tables[guid] = int(parse_fields(rest)["addr"], 16)
        return tables

    def tail(self, count=60):
        return "\n".join(self.lines[-count:])


def parse_fields(text):
    """"a=1 b=0x2 text=free text" -> dict; a "text=" field runs to the end of the line."""
    fields = {}
    while text:
        text = text.lstrip(" ")
        key, eq, rest = text.partition("=")
        if not eq:
            break
        if key == "text":
            fields[key] = rest
            break
        value, _, text = rest.partition(" ")
        fields[key] = value
    return fields


def number(value):
    return int(value, 0)


class Boot:
    """One boot of an image: the machine, the files beside the image, the command line."""

    def __init__(self, image, cmdline="", acpi=False, rng=False, ramfb=False, tpm=False,
                 secure_boot=False, smbios_version=None, files=None, keys=None,
                 extra_args=None, timeout=DEFAULT_TIMEOUT, dtb_randomness=True, launcher=None,
                 watch=None, firmware=None):
        self.image = image
        self.firmware = firmware or DEFAULT_FIRMWARE
        self.cmdline = cmdline
        self.acpi = acpi
        self.rng = rng
        self.ramfb = ramfb
        self.tpm = tpm
        self.secure_boot = secure_boot
        self.smbios_version = smbios_version
        self.files = dict(files or {})
        # (text seen on the serial line, bytes to send once it has been seen), in order.
        self.keys = list(keys or [])
        self.watch = list(watch or [])
        self.extra_args = list(extra_args or [])
        self.timeout = timeout
        self.dtb_randomness = dtb_randomness
        # Under Secure Boot the firmware refuses its own shell: a signed launcher of ours, the
        # removable-media boot program, starts the image with the command line instead.
        self.launcher = launcher

    def family(self):
        """The firmware build this boot runs on."""
        return self.firmware.family

    def _machine(self):
        machine = "virt" if self.acpi else "virt,acpi=off"
        if not self.dtb_randomness:
            machine += ",dtb-randomness=off"
        return machine

    def _write_fat(self, fat):
        os.makedirs(fat)
        shutil.copyfile(self.image, os.path.join(fat, IMAGE_NAME))
        for name, content in self.files.items():
            path = os.path.join(fat, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        if self.launcher:
            boot_dir = os.path.join(fat, "EFI", "BOOT")
            os.makedirs(boot_dir)
            shutil.copyfile(self.launcher, os.path.join(boot_dir, "BOOTAA64.EFI"))
            # The load options as the shell would pass them: the program's name first.
            line = f"{IMAGE_NAME} {self.cmdline}".rstrip() + "\0"
            with open(os.path.join(fat, "cmdline.txt"), "wb") as f:
                f.write(line.encode("utf-16-le"))
        # CRLF lines; the marker shows that the image returned and the shell went on.
        script = ["@echo -off", "fs0:", f"{IMAGE_NAME} {self.cmdline}".rstrip(),
                  f"echo {SHELL_BACK}", "reset -s"]
        text = "\r\n".join(script) + "\r\n"
        with open(os.path.join(fat, "startup.nsh"), "wb") as f:
            # Beyond ASCII the shell needs a UCS-2 script (with its byte-order mark) to pass
            # the characters on as they are.
            f.write(text.encode() if text.isascii() else b"\xff\xfe" + text.encode("utf-16-le"))

    def _firmware_args(self, work):
        fw = self.firmware
        if self.secure_boot:
            code, variables = fw.secure_code, fw.secure_vars
        elif self.tpm and fw.tcg2:
            if not self.launcher:
                raise BootError(f"a TPM boot on {fw.name} has no shell: it needs the launcher")
            code, variables = fw.tcg2
        else:
            return ["-bios", fw.plain] + fw.extra_args
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(variables, vars_copy)
        return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"] + fw.extra_args

    def _start_tpm(self, work):
        state = os.path.join(work, "tpm")
        os.makedirs(state)
        sock = os.path.join(state, "sock")
        tpm = _spawn(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                      "--ctrl", f"type=unixio,path={sock}", "--terminate"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(sock):
            if tpm.poll() is not None or time.monotonic() > deadline:
                _kill(tpm)
                raise BootError("swtpm did not start")
            time.sleep(0.02)
        args = ["-chardev", f"socket,id=tpmchr,path={sock}", "-tpmdev",
                "emulator,id=tpm0,chardev=tpmchr", "-device", "tpm-tis-device,tpmdev=tpm0"]
        return tpm, args

    def _disk_args(self, fat):
        return ["-drive", f"if=virtio,format=raw,readonly=on,file=fat:{fat}"]

    def _dialogue(self):
        """The keys the firmware itself asks for, before the scenario's: the shell's count-down."""
        return [(SHELL_PROMPT_TRIGGER, b" ")]

    def qemu_args(self, work, fat):
        args = ["qemu-system-aarch64", "-M", self._machine(), "-cpu", "cortex-a57", "-m", "1G",
                "-display", "none", "-monitor", "none", "-serial", "stdio", "-nodefaults",
                "-no-reboot", "-boot", "menu=on,splash-time=0"]
        args += self._firmware_args(work) + self._disk_args(fat)
        if self.rng:
            args += ["-device", "virtio-rng-pci"]
        if self.ramfb:
            args += ["-device", "ramfb"]
        if self.smbios_version:
            args += ["-smbios", f"type=4,version={self.smbios_version}"]
        return args + self.extra_args

    def run(self, work=None):
        """Boots once and returns a BootResult. `work` is kept for inspection when given."""
        own_work = work is None
        work = work or tempfile.mkdtemp(prefix="zimg-e2e-")
        qemu = tpm = None
        # SIGTERM (ctest's stop, a kill) must unwind through the clean-up below; only the main
        # thread can take signals; scenarios that boot several machines call terminate_on_signal.
        main_thread = threading.current_thread() is threading.main_thread()
        previous = signal.signal(signal.SIGTERM, _raise_terminated) if main_thread else None
        try:
            self.family().verify()
            fat = os.path.join(work, "fat")
            self._write_fat(fat)
            args = self.qemu_args(work, fat)
            if self.tpm:
                tpm, tpm_args = self._start_tpm(work)
                args += tpm_args
            qemu = _spawn(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, cwd=work)
            serial, timed_out, seen_at = self._talk(qemu)
            return BootResult(serial, timed_out, qemu.poll(), seen_at)
        finally:
            _kill(qemu)
            _kill(tpm)
            if main_thread:
                signal.signal(signal.SIGTERM, previous)
            if own_work:
                shutil.rmtree(work, ignore_errors=True)

    def _talk(self, qemu):
        """Reads the serial line until QEMU exits or the time runs out, sending the keys."""
        chunks = []
        keys = self._dialogue() + self.keys
        watched = [w for w in self.watch]
        seen_at = {}
        searched = 0
        start = time.monotonic()
        deadline = start + self.timeout
        fd = qemu.stdout.fileno()
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or _stopping.is_set():
                return "".join(chunks), True, seen_at
            ready, _, _ = select.select([fd], [], [], min(left, 0.5))
            if not ready:
                continue
            data = os.read(fd, 65536)
            if not data:
                qemu.wait()
                return "".join(chunks), False, seen_at
            chunks.append(data.decode("utf-8", "replace"))
            text = "".join(chunks)
            now = time.monotonic() - start
            for w in [w for w in watched if w in text]:
                seen_at[w] = now
                watched.remove(w)
            while keys and keys[0][0] in text[searched:]:
                trigger, key = keys.pop(0)
                seen_at.setdefault(trigger, now)
                searched = text.index(trigger, searched) + len(trigger)
                try:
                    qemu.stdin.write(key)
                    qemu.stdin.flush()
                except BrokenPipeError:
                    pass


def sign_image(image, out, firmware=None):
    """Signs an image with the snakeoil key the firmware's Secure Boot pair trusts, and
    verifies it. The key file is kept under the passphrase "snakeoil"; a plain copy lives
    beside `out` while it signs."""
    firmware = firmware or DEFAULT_FIRMWARE
    firmware.family.verify()
    key = out + ".key"
    subprocess.run(["openssl", "pkey", "-in", firmware.key, "-passin", "pass:snakeoil",
                    "-out", key], check=True, capture_output=True)
    try:
        subprocess.run(["sbsign", "--key", key, "--cert", firmware.cert, "--output", out, image],
                       check=True, capture_output=True)
    finally:
        os.remove(key)
    subprocess.run(["sbverify", "--cert", firmware.cert, out], check=True, capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--cmdline", default="")
    parser.add_argument("--acpi", action="store_true", help="offer ACPI instead of the tree")
    parser.add_argument("--rng", action="store_true", help="add virtio-rng-pci")
    parser.add_argument("--ramfb", action="store_true", help="add a ramfb display")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT)
    parser.add_argument("--firmware", choices=sorted(FIRMWARES), default=DEFAULT_FIRMWARE.name)
    parser.add_argument("--report-only", action="store_true",
                        help="print only the stub's messages and the kernel's report, with the "
                             "per-node, per-property and per-descriptor lines counted, not shown")
    a = parser.parse_args()
    terminate_on_signal()
    try:
        result = Boot(a.image, cmdline=a.cmdline, acpi=a.acpi, rng=a.rng, ramfb=a.ramfb,
                      timeout=a.timeout, firmware=FIRMWARES[a.firmware]).run()
    except BootError as error:
        print(f"runner: {error}", file=sys.stderr)
        return 1
    if a.report_only:
        hidden = {"node": 0, "prop": 0, "desc": 0}
        for line in result.lines:
            kind = line[3:].split(" ", 1)[0] if line.startswith("ZK ") else None
            if kind in hidden:
                hidden[kind] += 1
            elif "EFI stub: " in line or kind:
                print(line)
        print(f"(not shown: {hidden['node']} node and {hidden['prop']} property lines of the "
              f"tree, {hidden['desc']} memory-map lines)")
    else:
        sys.stdout.write(result.serial)
    if result.timed_out:
        print("runner: timed out", file=sys.stderr)
        return 2
    return 0 if result.kernel_done else 1


if __name__ == "__main__":
    sys.exit(main())
