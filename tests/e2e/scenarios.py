#!/usr/bin/env python3
"""End-to-end boot scenarios: the real stub, packed around the test kernel, under QEMU and the
UEFI firmware. Each scenario boots one or more machines (in parallel where it boots several),
each in its own temporary folder, and checks what the kernel reported against what the boot
was given.

    scenarios.py --list        the scenario names, one a line (CTest registers e2e.<name>)
    scenarios.py NAME...       runs those scenarios; the exit status is 1 when any failed

Every scenario runs on each firmware family of runner.FIRMWARES it applies to: NAME on the
default one (EDK2 2022.11), FAMILY.NAME on the others (edk2_2025.NAME). The scenarios of
uboot_scenarios.py, which boot U-Boot instead, join as uboot.NAME.

Environment (defaults: the pieces of build/host): ZIMG_TOOL (the zimg command),
ZIMG_E2E_KERNEL (the test kernel's flat image), ZIMG_E2E_LARGE_KERNEL (its large variant),
ZIMG_E2E_LAUNCHER_STUB (the launcher's stub directory); the zimg command finds the stub
directory itself (ZIMG_STUB_DIR overrides it).
"""

import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fdt  # noqa: E402
import runner  # noqa: E402
from runner import Boot, number  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
CODE_SIZE = 64 * KIB
# Where the large kernel's link puts its data: its code region (tests/e2e/kernel/kernel.ld).
LARGE_CODE_SIZE = 12 * MIB
# The decompressor's working memory, allocated while the placement runs (95,960 bytes in 64 KiB
# units).
WORKSPACE_SIZE = 128 * KIB
MEMORY_RUNTIME = 1 << 63
EFI_LOADER_CODE = 1
EFI_LOADER_DATA = 2
EFI_CONVENTIONAL_MEMORY = 7
EFI_ACPI_RECLAIM_MEMORY = 9
VIRTUAL_MAP_FIRST_ADDRESS = 0x20000000

GUID_DISPLAY = "e03fc20a-85dc-406e-b90e-4ab502371d95"
GUID_EVENT_LOG = "b7799cb0-eca2-4943-9667-1fae07b747fa"
GUID_INITRD = "5568e427-68fc-4f3d-ac74-ca555231cc68"
GUID_SEED = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
GUID_RESERVATION = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
GUID_MEMORY_MAP = "800f683f-d08b-423a-a293-965c3c6fe2b4"
GUID_DTB = "b1b621d5-f19c-41a5-830b-d9152c69aae0"

STUB_CHOSEN = ["bootargs", "tarpo,uefi-system-table", "tarpo,uefi-mmap-start",
               "tarpo,uefi-mmap-size", "tarpo,uefi-mmap-desc-size", "tarpo,uefi-mmap-desc-ver"]

TAG_RAMDISK = 0x8F3B22EC
TAG_LOAD_OPTIONS = 0x8F3B22ED
EV_EVENT_TAG = 6
TPM_ALG_SHA256 = 0x000B

SCENARIOS = {}
# Scenario name -> the firmware families it runs on, where not all of them.
FAMILIES = {}

# Run by hand, the scenarios take the default host build's pieces.
_HOST_BUILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "host")
for _name, _default in (("ZIMG_TOOL", "zimg"), ("ZIMG_E2E_KERNEL", "e2e/kernel.bin"),
                        ("ZIMG_E2E_LARGE_KERNEL", "e2e/kernel-large.bin"),
                        ("ZIMG_E2E_LAUNCHER_STUB", "e2e/launcher-stub")):
    os.environ.setdefault(_name, os.path.normpath(os.path.join(_HOST_BUILD, _default)))


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def only_on(*families):
    def register(function):
        FAMILIES[function.__name__] = families
        return scenario(function)
    return register


def test_name(name, firmware):
    return name if firmware is runner.DEFAULT_FIRMWARE else f"{firmware.name}.{name}"


def test_names():
    """Every scenario on every family it applies to, as (test name, scenario, firmware)."""
    names = []
    for firmware in runner.FIRMWARES.values():
        for name in SCENARIOS:
            if firmware.name in FAMILIES.get(name, runner.FIRMWARES):
                names.append((test_name(name, firmware), name, firmware))
    return names


class Failed(Exception):
    pass


class Case:
    """One running scenario: its temporary folder, its images, and the checks' verdicts."""

    def __init__(self, name, firmware):
        self.name = name
        self.firmware = firmware
        self.work = tempfile.mkdtemp(prefix=f"zimg-e2e-{name}-")
        self.failures = []
        self.results = []

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    # Checks record what went wrong and go on, so one run shows every difference.
    def check(self, condition, what):
        if not condition:
            self.failures.append(what)
        return bool(condition)

    def equal(self, seen, expected, what):
        return self.check(seen == expected, f"{what}: saw {seen!r}, expected {expected!r}")

    def require(self, condition, what):
        if not condition:
            self.failures.append(what)
            raise Failed(what)

    def kernel(self, size=None, seed=1):
        """The test kernel, padded to `size` bytes with pseudo-random bytes when asked."""
        with open(os.environ["ZIMG_E2E_KERNEL"], "rb") as f:
            data = f.read()
        if size is not None:
            self.require(size >= len(data), f"kernel size {size} below the kernel's own")
            data += random.Random(seed).randbytes(size - len(data))
        path = self.path(f"kernel-{len(data)}-{seed}.bin")
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    def pack(self, kernel_path, name="image.efi", code_size=CODE_SIZE, level=None):
        out = self.path(name)
        args = [os.environ["ZIMG_TOOL"], "pack", "--kernel", kernel_path, "-o", out,
                "--code-size", hex(code_size)]
        if level:
            args += ["--level", str(level)]
        done = subprocess.run(args, capture_output=True, text=True)
        self.require(done.returncode == 0, f"zimg pack failed: {done.stderr.strip()}")
        return out

    def image(self, size=None, seed=1):
        return self.pack(self.kernel(size, seed)[0], f"image-{size}-{seed}.efi")

    def boot(self, boot):
        boot.firmware = self.firmware
        result = boot.run()
        self.results.append((boot, result))
        self.require(not result.timed_out, f"boot with {boot.cmdline!r} timed out")
        return result

    def boots(self, boots):
        """Several machines at once; results in the order given."""
        for boot in boots:
            boot.firmware = self.firmware
        with concurrent.futures.ThreadPoolExecutor(len(boots)) as pool:
            results = list(pool.map(lambda b: b.run(), boots))
        for boot, result in zip(boots, results):
            self.results.append((boot, result))
            self.require(not result.timed_out, f"boot with {boot.cmdline!r} timed out")
        return results


# ---------------------------------------------------------------------------------------------
# What every boot that reached the kernel must show.

def descriptors(result):
    found = []
    for f in result.fields("desc"):
        found.append({k: number(v) for k, v in f.items()})
    return found


def region(result, which):
    """The final map's descriptor that holds the kernel ("self") or its tree ("tree")."""
    for line in result.report:
        if line.startswith(f"region {which} "):
            fields = runner.parse_fields(line[len(f"region {which} "):])
            return {k: number(v) for k, v in fields.items()} if fields else None
    return None


def memory_type_at(result, address):
    """The final map's memory type at an address, or None outside the map."""
    for d in descriptors(result):
        if d["phys"] <= address < d["phys"] + d["pages"] * 4096:
            return d["type"]
    return None


def check_table_memory(case, result, guid, memory_type, what):
    """A table handed to the kernel lies in memory of the type it was allocated as."""
    address = result.tables().get(guid)
    if case.check(address, f"no {what} table"):
        case.equal(memory_type_at(result, address), memory_type, f"memory type of the {what}")


def expected_bootargs(cmdline):
    return f"{runner.IMAGE_NAME} {cmdline}".rstrip()


def check_handover(case, result, cmdline, bootargs=None):
    """The kernel's entry contract, /chosen against the tables, and the memory map record.
    `bootargs`: the load options as the firmware passed them, when not the shell's."""
    case.require(result.kernel_done, "the kernel did not report to the end:\n" + result.tail())
    line = next(l for l in result.report if l.startswith("x0="))
    args = {k: number(v) for k, v in runner.parse_fields(line).items()}
    case.equal((args["x1"], args["x2"], args["x3"]), (0, 0, 0), "x1..x3 at entry")
    self_line = next(l for l in result.report if l.startswith("self="))
    self_address = number(runner.parse_fields(self_line)["self"])
    case.equal(self_address % (64 * KIB), 0, "kernel address modulo 64 KiB")

    kernel_region = region(result, "self")
    tree_region = region(result, "tree")
    case.check(kernel_region and kernel_region["type"] == EFI_LOADER_CODE,
               f"the kernel's memory is not EfiLoaderCode in the final map: {kernel_region}")
    case.check(tree_region and tree_region["type"] == EFI_LOADER_DATA,
               f"the device tree's memory is not EfiLoaderData in the final map: {tree_region}")
    case.equal(args["x0"] % (64 * KIB), 0, "device tree address modulo 64 KiB")

    tree = result.field("fdt")
    case.equal(number(tree["rsv"]), 0, "memory reservations in the kernel's tree")
    case.equal(number(tree["version"]), 17, "device tree version")

    chosen = result.chosen()
    # The shell (and our launcher) pass the program's name first: never an empty line.
    bootargs = expected_bootargs(cmdline) if bootargs is None else bootargs
    case.equal(chosen.get("bootargs"), bootargs.encode() + b"\0" if bootargs else None,
               "/chosen bootargs")
    systab = result.field("systab")
    case.require(systab and systab.get("signature") == "ok",
                 f"no system table behind tarpo,uefi-system-table: {systab}")
    case.equal(be64(chosen.get("tarpo,uefi-system-table")), number(systab["addr"]),
               "tarpo,uefi-system-table")

    tables = result.tables()
    record = result.field("mmaptable")
    case.require(GUID_MEMORY_MAP in tables and record, "no memory-map table installed")
    case.equal(be64(chosen.get("tarpo,uefi-mmap-start")), number(record["descs"]),
               "tarpo,uefi-mmap-start against the installed record")
    case.equal(be32(chosen.get("tarpo,uefi-mmap-size")), number(record["size"]) & 0xffffffff,
               "tarpo,uefi-mmap-size against the installed record")
    case.equal(be32(chosen.get("tarpo,uefi-mmap-desc-size")), number(record["descsize"]),
               "tarpo,uefi-mmap-desc-size against the installed record")
    case.equal(be32(chosen.get("tarpo,uefi-mmap-desc-ver")), number(record["descver"]),
               "tarpo,uefi-mmap-desc-ver against the installed record")
    case.check(number(record["size"]) <= number(record["cap"]),
               f"memory map larger than its record's room: {record}")
    case.equal(result.field("memres"), {"hex": "00" * 16}, "memory-reservation table")
    check_table_memory(case, result, GUID_MEMORY_MAP, EFI_ACPI_RECLAIM_MEMORY, "memory-map record")
    check_table_memory(case, result, GUID_RESERVATION, EFI_LOADER_DATA, "memory reservation")
    return self_address


def be64(value):
    return struct.unpack(">Q", value)[0] if value is not None and len(value) == 8 else None


def be32(value):
    return struct.unpack(">I", value)[0] if value is not None and len(value) == 4 else None


def error_messages(result):
    return [m for m in result.stub_messages() if m.startswith(("ERROR: ", "WARNING: "))]


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def in_order(seen, wanted):
    """True when every text of `wanted` is in `seen`, in that order."""
    it = iter(seen)
    return all(any(w == s for s in it) for w in wanted)


def firmware_tree(case, boot):
    """The tree QEMU builds for this machine (what the firmware offers as its table)."""
    out = case.path("qemu.dtb")
    empty = case.path("dumpdtb-fat")
    os.makedirs(empty, exist_ok=True)
    boot.firmware = case.firmware
    args = boot.qemu_args(case.work, empty)
    args[args.index("-M") + 1] += f",dumpdtb={out}"
    subprocess.run(args, check=True, capture_output=True, timeout=60)
    with open(out, "rb") as f:
        return fdt.parse(f.read())


def check_runtime_physical(case, result):
    """No SetVirtualAddressMap took place: every runtime descriptor keeps its physical address."""
    runtime = [d for d in descriptors(result) if d["attr"] & MEMORY_RUNTIME]
    case.check(runtime, "no runtime descriptors in the final map")
    case.equal([d for d in runtime if d["virt"] != d["phys"]], [],
               "runtime descriptors with a virtual address")


def check_tree_carries(case, result, source, what):
    """Every node and property of `source` outside /chosen reaches the kernel unchanged."""
    seen = result.properties()
    nodes = set(result.nodes())
    for path in source.nodes:
        case.check(path in nodes, f"{what}: node {path} missing from the kernel's tree")
    chosen = result.chosen()
    for (path, name), value in source.properties.items():
        if path == "/chosen":
            # Kept, though possibly rewritten (bootargs) or re-seeded by QEMU at each start.
            case.check(name in chosen, f"{what}: /chosen {name} missing from the kernel's tree")
            continue
        case.equal(seen.get((path, name)), (len(value), fnv1a(value)),
                   f"{what}: property {path}:{name}")


# ---------------------------------------------------------------------------------------------
# The scenarios.

@scenario
def firmware_tree_boot(case):
    """A default boot with the firmware's tree: the kernel gets that tree plus our /chosen."""
    boot = Boot(case.image(size=3 * MIB + 12345), cmdline="console=ttyAMA0 root=/dev/vda")
    result = case.boot(boot)
    check_handover(case, result, boot.cmdline)
    check_tree_carries(case, result, firmware_tree(case, boot), "firmware tree")
    case.equal(error_messages(result), [], "levelled messages at the default threshold")
    kernel_region = region(result, "self")
    case.check(kernel_region and kernel_region["pages"] * 4096 >= 3 * MIB + 12345,
               f"the kernel's region is smaller than the kernel: {kernel_region}")
    # Without a recognised platform the runtime services keep their physical addresses.
    check_runtime_physical(case, result)


@scenario
def large_kernel(case):
    """A kernel of 16 MiB whose code region is most of it (its data and stack linked 12 MiB
    in): decompressed, its caches cleaned over the whole code region, and entered like a small
    one; where the firmware can, with its 12 MiB mapped read-only and its data writable."""
    size = 16 * MIB + 4097
    with open(os.environ["ZIMG_E2E_LARGE_KERNEL"], "rb") as f:
        linked = f.read()
    # Pseudo-random bytes in the gap between the code and the data (code region that nothing
    # runs) and after the image keep the payload as large as the kernel.
    noise = random.Random(5)
    data = (linked[:CODE_SIZE] + noise.randbytes(LARGE_CODE_SIZE - CODE_SIZE) +
            linked[LARGE_CODE_SIZE:] + noise.randbytes(size - len(linked)))
    kernel_path = case.path("kernel-large.bin")
    with open(kernel_path, "wb") as f:
        f.write(data)
    image = case.pack(kernel_path, "large.efi", code_size=LARGE_CODE_SIZE, level=1)
    result = case.boot(Boot(image, cmdline="large", rng=True))
    address = check_handover(case, result, "large")
    kernel_region = region(result, "self")
    case.check(kernel_region and kernel_region["pages"] * 4096 >= size,
               f"the kernel's region is smaller than the kernel: {kernel_region}")
    if case.firmware.memory_attributes:
        check_page_attributes(case, result, address, LARGE_CODE_SIZE, len(linked))


def check_page_attributes(case, result, address, code_size, linked_size):
    """The translation-table entries the kernel found: code read-only and executable, its
    stack and the last byte of its linked image writable and not executable."""
    entries = {e.get("what"): e for e in result.fields("pte")}
    expected = {"code": (address, address + 1, 1, 0),
                "stack": (address + code_size, address + linked_size, 0, 1),
                "last": (address + linked_size - 1, address + linked_size, 0, 1)}
    for what, (low, high, ro, xn) in expected.items():
        entry = entries.get(what)
        if not case.check(entry and "ro" in entry, f"no walkable page-table entry for {what}: "
                                                    f"{entry}"):
            continue
        case.check(low <= number(entry["va"]) < high,
                   f"{what} at {entry['va']}, outside [{low:#x}, {high:#x})")
        case.equal((number(entry["ro"]), number(entry["xn"])), (ro, xn),
                   f"{what} read-only, never-execute")


@only_on("edk2_2025")
def memory_attributes(case):
    """The memory-attribute protocol for a kernel whose size is no page multiple: its code ends
    read-only and executable, its data (the stack, the last partial page) writable and not
    executable, and nothing is printed at the default threshold."""
    kernel_path, data = case.kernel()
    case.require(len(data) % 4096, f"the test kernel's {len(data)} bytes are whole pages")
    result = case.boot(Boot(case.pack(kernel_path), cmdline="attributes"))
    address = check_handover(case, result, "attributes")
    case.equal(result.stub_messages(), [], "stub messages at the default threshold")
    check_page_attributes(case, result, address, CODE_SIZE, len(data))


@scenario
def acpi_empty_tree(case):
    """With ACPI the firmware has no tree: the stub generates an empty one."""
    boot = Boot(case.image(), cmdline="efi=debug", acpi=True)
    result = case.boot(boot)
    check_handover(case, result, boot.cmdline)
    case.equal(result.nodes(), ["/", "/chosen"], "nodes of the generated tree")
    case.equal(result.field("root"), {"#address-cells": "2", "#size-cells": "2"},
               "root cells of the generated tree")
    # No RNG, so no seed: /chosen holds exactly the stub's own properties.
    case.equal(sorted(result.chosen()), sorted(STUB_CHOSEN), "/chosen of the generated tree")
    case.check("Generating empty DTB" in result.stub_messages(),
               "no \"Generating empty DTB\" message")


@scenario
def debug_messages(case):
    """"efi=debug" shows the information messages of a whole boot, word for word, in order."""
    image = case.image()
    tree_boot, acpi_boot = case.boots([Boot(image, cmdline="efi=debug"),
                                       Boot(image, cmdline="efi=debug", acpi=True)])
    for result, source in ((tree_boot, "Using DTB from configuration table"),
                           (acpi_boot, "Generating empty DTB")):
        check_handover(case, result, "efi=debug")
        wanted = ["Decompressing Tarpo Kernel...", "EFI_RNG_PROTOCOL unavailable", source,
                  "Exiting boot services..."]
        case.check(in_order(result.stub_messages(), wanted),
                   f"stub messages {result.stub_messages()} lack {wanted} in that order")


@scenario
def nokaslr(case):
    """"nokaslr" places the kernel at a 2 MiB boundary, even with an RNG, and writes no seed."""
    boot = Boot(case.image(size=1 * MIB), cmdline="nokaslr efi=debug", rng=True,
                dtb_randomness=False)
    result = case.boot(boot)
    address = check_handover(case, result, boot.cmdline)
    case.equal(address % (2 * MIB), 0, "kernel address modulo 2 MiB")
    case.check("kaslr-seed" not in result.chosen(), "a kaslr-seed despite nokaslr")
    case.check(in_order(result.stub_messages(), ["Decompressing Tarpo Kernel...",
                                                  "KASLR disabled on kernel command line"]),
               f"messages {result.stub_messages()}")


@scenario
def corrupt_payload(case):
    """A damaged frame: the decompression error, and the image returns to the shell."""
    good = case.image()
    with open(good, "rb") as f:
        data = bytearray(f.read())
    offset, length = struct.unpack_from("<II", data, 8)
    case.require(data[4:8] == b"zimg" and offset + length <= len(data), "no zimg header")
    middle = offset + length // 2
    for i in range(middle, middle + 16):
        data[i] ^= 0xA5
    bad = case.path("corrupt.efi")
    with open(bad, "wb") as f:
        f.write(data)
    result = case.boot(Boot(bad, cmdline=""))
    case.check(not result.kernel_ran, "the kernel ran from a damaged payload")
    errors = [m for m in result.stub_messages() if m.startswith("ERROR: ZSTD-decompression")]
    case.check(len(errors) == 1 and re.fullmatch(
        r"ERROR: ZSTD-decompression failed with status [1-9][0-9]*", errors[0]),
        f"decompression error message: {result.stub_messages()}")
    case.check(result.returned_to_shell, "the shell did not go on after the image")


@scenario
def rng_placement(case):
    """With an RNG: a kaslr-seed in /chosen and the kernel at more than one 64 KiB slot."""
    image = case.image(size=256 * KIB)
    results = case.boots([Boot(image, cmdline="rng", rng=True, dtb_randomness=False)
                          for _ in range(4)])
    addresses = []
    seeds = []
    for result in results:
        addresses.append(check_handover(case, result, "rng"))
        seeds.append(result.chosen().get("kaslr-seed"))
        seed = result.field("seed")
        # 32 bytes from the RNG; the firmware has no "RandomSeed" variable nor an earlier table.
        case.check(seed and number(seed["len"]) == 32, f"random-seed table: {seed}")
        check_table_memory(case, result, GUID_SEED, EFI_ACPI_RECLAIM_MEMORY, "random seed")
    case.check(all(s is not None and len(s) == 8 for s in seeds), f"kaslr-seed values {seeds}")
    case.check(len(set(seeds)) == len(seeds), f"kaslr-seed repeats over boots: {seeds}")
    case.check(len(set(addresses)) > 1, f"the kernel landed at one address only: {addresses}")


@scenario
def no_rng_last_slot(case):
    """Without an RNG: no seed, the same last 64 KiB slot every time, and no error."""
    image = case.image(size=256 * KIB)
    results = case.boots([Boot(image, cmdline="plain", dtb_randomness=False) for _ in range(2)])
    addresses = [check_handover(case, r, "plain") for r in results]
    case.equal(len(set(addresses)), 1, f"addresses over two boots {addresses}")
    for result in results:
        case.check("kaslr-seed" not in result.chosen(), "a kaslr-seed without an RNG")
        case.equal(error_messages(result), [], "levelled messages")
        case.check(GUID_SEED not in result.tables(), "a random-seed table without an RNG")
        # Nothing of conventional memory above the kernel could have held it at a higher slot.
        # The final map shows the decompressor's workspace freed, but the placement saw it
        # allocated: from the top of a free region that it may have shared with a slot.
        size = region(result, "self")["pages"] * 4096
        higher = [d for d in descriptors(result) if d["type"] == EFI_CONVENTIONAL_MEMORY and
                  d["phys"] > addresses[0] and
                  (d["phys"] + d["pages"] * 4096) // (64 * KIB) * (64 * KIB) -
                  (-(-d["phys"] // (64 * KIB)) * (64 * KIB)) >= size + WORKSPACE_SIZE]
        case.equal(higher, [], "conventional memory above the kernel that could hold it")


def check_initrd(case, result, what, expected):
    """The initrd table of a boot holds `expected`, in loader data at a 64 KiB boundary."""
    table = result.field("initrd")
    if not case.check(table, f"{what}: no initrd table"):
        return
    case.equal(number(table["len"]), len(expected), f"{what}: initrd length")
    case.equal(number(table["fnv"]), fnv1a(expected), f"{what}: initrd checksum")
    case.equal(number(table["addr"]) % (64 * KIB), 0, f"{what}: initrd address alignment")
    check_table_memory(case, result, GUID_INITRD, EFI_LOADER_DATA, f"{what}: initrd location")
    if expected:  # an empty initrd owns no pages
        case.equal(memory_type_at(result, number(table["addr"])), EFI_LOADER_DATA,
                   f"{what}: memory type of the initrd")


@scenario
def initrd_files(case):
    """"initrd=" names one or two files: the table holds the files joined, checksum and all."""
    first = random.Random(7).randbytes(300 * KIB + 17)
    second = random.Random(8).randbytes(70 * KIB + 3)
    files = {"initrd1.img": first, "boot/initrd2.img": second}
    rows = [("initrd=initrd1.img", first),
            ("initrd=initrd1.img initrd=\\boot\\initrd2.img", first + second),
            ("initrd=/boot/initrd2.img efi=debug", second)]
    image = case.image()
    results = case.boots([Boot(image, cmdline=c, files=files) for c, _ in rows])
    for (cmdline, joined), result in zip(rows, results):
        check_handover(case, result, cmdline)
        check_initrd(case, result, cmdline, joined)
    case.check("Loaded initrd from command line option" in results[2].stub_messages(),
               "no \"Loaded initrd from command line option\" with efi=debug")


def sample_tree_source():
    return """/dts-v1/;
/memreserve/ 0x48000000 0x10000;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    model = "zimg end-to-end tree";
    compatible = "zimg,e2e";
    zk-test-node@1000 {
        reg = <0x0 0x1000 0x0 0x100>;
        zk-bytes = [01 02 03 04 05];
        zk-text = "from a dtb= file";
        inner { zk-flag; };
    };
    chosen {
        bootargs = "from the file";
        zk-chosen-kept = <0x1234>;
    };
};
"""


def compile_tree(case, source):
    out = case.path("test.dtb")
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", out, "-"], input=source.encode(),
                   check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


@scenario
def dtb_file(case):
    """"dtb=" with Secure Boot off: the kernel's tree is the file's, with the stub's /chosen."""
    blob = compile_tree(case, sample_tree_source())
    boot = Boot(case.image(), cmdline="dtb=test.dtb efi=debug", files={"test.dtb": blob})
    result = case.boot(boot)
    check_handover(case, result, boot.cmdline)
    source = fdt.parse(blob)
    check_tree_carries(case, result, source, "dtb= file")
    case.equal(sorted(result.nodes()), sorted(source.nodes), "nodes of the kernel's tree")
    chosen = result.chosen()
    case.equal(chosen.get("zk-chosen-kept"), source.properties[("/chosen", "zk-chosen-kept")],
               "a /chosen property of the file")
    case.check("Using DTB from command line" in result.stub_messages(),
               f"no \"Using DTB from command line\": {result.stub_messages()}")


def signed_launcher(case):
    """The launcher that starts the image under Secure Boot, packed and signed."""
    dummy = case.path("launcher-payload.bin")
    with open(dummy, "wb") as f:
        f.write(bytes(CODE_SIZE))
    packed = case.path("launcher.efi")
    done = subprocess.run([os.environ["ZIMG_TOOL"], "pack", "--kernel", dummy, "-o", packed,
                           "--code-size", hex(CODE_SIZE), "--stub-dir",
                           os.environ["ZIMG_E2E_LAUNCHER_STUB"]], capture_output=True, text=True)
    case.require(done.returncode == 0, f"packing the launcher failed: {done.stderr.strip()}")
    signed = case.path("launcher-signed.efi")
    runner.sign_image(packed, signed, case.firmware)
    return signed


def signed_image(case):
    signed = case.path("signed.efi")
    runner.sign_image(case.image(), signed, case.firmware)
    return signed


@scenario
def secure_boot(case):
    """Secure Boot on: the signed image boots and a "dtb=" is refused with its error."""
    blob = compile_tree(case, sample_tree_source())
    boot = Boot(signed_image(case), cmdline="dtb=test.dtb efi=debug", files={"test.dtb": blob},
                secure_boot=True, launcher=signed_launcher(case))
    result = case.boot(boot)
    check_handover(case, result, boot.cmdline)
    case.check(in_order(result.stub_messages(), ["UEFI Secure Boot is enabled.",
                                                  "ERROR: Ignoring DTB from command line.",
                                                  "Using DTB from configuration table"]),
               f"no refusal of dtb=: {result.stub_messages()}")
    case.check("/zk-test-node@1000" not in result.nodes(), "the dtb= file was used")
    case.check("/chosen" in result.nodes() and len(result.nodes()) > 2,
               "the firmware's tree did not reach the kernel")


@scenario
def unsigned_refused(case):
    """Secure Boot on: the firmware refuses the unsigned image, so nothing of ours runs."""
    result = case.boot(Boot(case.image(), cmdline="", secure_boot=True,
                            launcher=signed_launcher(case)))
    case.check(not result.kernel_ran and not result.stub_messages(),
               "an unsigned image ran under Secure Boot")
    case.check("ZK-LAUNCH-FAILED" in result.serial and result.returned_to_shell,
               "the launcher did not see the image refused")


def tagged_events(result, kind):
    """The tagged events of the copied log ("event") or the final-events table
    ("finalevent"), with their offsets."""
    events = []
    for e in result.fields(kind):
        data = bytes.fromhex(e.get("data", ""))
        if number(e["type"]) != EV_EVENT_TAG or len(data) < 8:
            continue
        tag, size = struct.unpack_from("<II", data)
        events.append({"at": number(e["at"]), "pcr": number(e["pcr"]), "tag": tag,
                       "text": data[8:8 + size],
                       "sha256": e.get(f"digest{TPM_ALG_SHA256}")})
    return events


def check_initrd_event(case, log, later, initrd):
    """The initrd's tagged event, measured after the log was copied: in the firmware's
    final-events table past what the copy holds, with the digest of `initrd`."""
    ramdisk = later.get(TAG_RAMDISK)
    case.check(ramdisk and ramdisk["text"] == b"Tarpo initrd\0",
               f"initrd event in the final-events table: {later}")
    if ramdisk:
        case.equal(ramdisk["sha256"], hashlib.sha256(initrd).hexdigest(), "initrd digest")
        case.check(ramdisk["at"] >= number(log["final"]),
                   f"initrd event at {ramdisk['at']}, inside the copied final events "
                   f"({log['final']} bytes)")


@scenario
def tpm_event_log(case):
    """TPM 2.0: the event-log table holds the log with the load options measured into PCR 9
    as a tagged event; the initrd's tagged event follows in the final-events table, with the
    digest of its bytes."""
    initrd = random.Random(11).randbytes(100 * KIB + 1)
    cmdline = "initrd=ramdisk.img efi=debug"
    # Where the shell image has no TCG2 the TPM boot has no shell: the launcher starts us.
    launcher = signed_launcher(case) if case.firmware.tcg2 else None
    boot = Boot(case.image(), cmdline=cmdline, tpm=True, files={"ramdisk.img": initrd},
                launcher=launcher)
    result = case.boot(boot)
    check_handover(case, result, cmdline)
    case.check(in_order(result.stub_messages(), ["Loaded initrd from command line option",
                                                  "Measured initrd data into PCR 9"]),
               f"messages {result.stub_messages()}")
    log = result.field("evlog")
    case.require(log and GUID_EVENT_LOG in result.tables(), "no event-log table")
    case.equal(number(log["format"]), 2, "event-log format")
    check_table_memory(case, result, GUID_EVENT_LOG, EFI_ACPI_RECLAIM_MEMORY, "event log")
    walked = next(f for f in result.fields("evlog") if "walked" in f)
    case.equal(number(walked["walked"]), number(log["len"]), "events walked against log length")
    # The load options are measured before the log is copied, the initrd after: its event
    # is in the firmware's final-events table, behind what the copy already counted.
    copied = {e["tag"]: e for e in tagged_events(result, "event") if e["pcr"] == 9}
    later = {e["tag"]: e for e in tagged_events(result, "finalevent") if e["pcr"] == 9}
    case.check(TAG_LOAD_OPTIONS in copied and copied[TAG_LOAD_OPTIONS]["text"] ==
               b"LOADED_IMAGE::LoadOptions\0", f"load-options event in the copied log: {copied}")
    check_initrd_event(case, log, later, initrd)
    options = copied.get(TAG_LOAD_OPTIONS)
    if options:
        raw = expected_bootargs(cmdline).encode("utf-16-le")
        case.check(options["sha256"] in (hashlib.sha256(raw).hexdigest(),
                                         hashlib.sha256(raw + b"\0\0").hexdigest()),
                   f"load-options digest {options['sha256']} is not that of {raw!r}")


@scenario
def unicode_cmdline(case):
    """Load options beyond ASCII (two-, three- and four-byte UTF-8, a surrogate pair in UTF-16)
    reach /chosen as UTF-8, and the stub's own options among them still take effect."""
    cmdline = "greeting=Grüße ключ=значение 雪 smile=\U0001F600 nokaslr"
    boot = Boot(case.image(), cmdline=cmdline, rng=True)
    result = case.boot(boot)
    address = check_handover(case, result, cmdline)
    case.equal(address % (2 * MIB), 0, "kernel address modulo 2 MiB (nokaslr)")


@scenario
def file_option_failures(case):
    """Files that cannot serve: a missing or damaged "dtb=" ends the boot with its messages and
    the shell goes on; a missing "initrd=" is reported and the boot goes on without one;
    "noinitrd" loads nothing."""
    blob = compile_tree(case, sample_tree_source())
    files = {"short.dtb": blob[:len(blob) - 40], "bad.dtb": b"\x00not a tree" * 16,
             "initrd1.img": b"initrd bytes" * 100}
    open_error = r"ERROR: Failed to open file: \\?missing\.(dtb|img)"
    closing = "ERROR: Failed to update FDT and exit boot services"
    construct = "ERROR: Unable to construct new device tree."
    # (command line, the kernel runs, expected messages as patterns, in order)
    rows = [("dtb=missing.dtb", False, [open_error, "ERROR: Failed to load device tree!", closing]),
            ("dtb=short.dtb", False, ["ERROR: Truncated device tree! foo!", construct, closing]),
            ("dtb=bad.dtb", False, ["ERROR: Device Tree header not valid!", construct, closing]),
            ("initrd=missing.img", True,
             [open_error, r"ERROR: Failed to load initrd: 0x8[0-9a-f]+"]),
            ("noinitrd initrd=initrd1.img", True, [])]
    image = case.image()
    results = case.boots([Boot(image, cmdline=c, files=files) for c, _, _ in rows])
    for (cmdline, runs, wanted), result in zip(rows, results):
        shown = result.stub_messages()
        matched = len(shown) == len(wanted) and all(
            re.fullmatch(w, m) for w, m in zip(wanted, shown))
        case.check(matched, f"{cmdline}: messages {shown}, expected {wanted}")
        if runs:
            check_handover(case, result, cmdline)
            case.check(GUID_INITRD not in result.tables(), f"{cmdline}: an initrd table")
        else:
            case.check(not result.kernel_ran and result.returned_to_shell,
                       f"{cmdline}: the boot did not fail back to the shell")


def current_mode(result):
    for line in result.lines:
        m = re.match(r"Mode +(\d+) \*(.): Resolution (\d+)x(\d+)-(\w*)", line)
        if m:
            return {"mode": int(m[1]), "width": int(m[3]), "height": int(m[4]), "format": m[5]}
    return None


@scenario
def display_ramfb(case):
    """A linear framebuffer: the mode list, the key prompt answered on the serial line, and a
    display table that matches the current mode."""
    prompt = "Press any key to continue (or wait 10 seconds)"
    boot = Boot(case.image(), cmdline="video=efifb:list", ramfb=True, keys=[(prompt, b"\r")],
                watch=["ZK x0="])
    result = case.boot(boot)
    check_handover(case, result, boot.cmdline)
    # The key ended the wait: the kernel ran well before the ten seconds were up.
    waited = result.seen_at.get("ZK x0=", 99) - result.seen_at.get(prompt, 0)
    case.check(waited < 8, f"{waited:.1f} s from the key prompt to the kernel")
    text = result.serial
    case.check(re.search(r"Available graphics modes are 0-\d+", text), "no mode list header")
    case.check("  * = current mode" in text and "  - = unusable mode" in text, "no legend")
    case.check(prompt in text, "no key prompt")
    mode = current_mode(result)
    display = result.field("display")
    case.require(mode and display, f"mode {mode}, display table {display}")
    d = {k: number(v) for k, v in display.items() if k != "hex"}
    check_table_memory(case, result, GUID_DISPLAY, EFI_ACPI_RECLAIM_MEMORY, "display information")
    case.equal((d["width"], d["height"]), (mode["width"], mode["height"]), "display size")
    case.equal(d["kind"], 0x70, "display kind")
    case.equal(d["bpp"], 32, "bits per pixel")
    case.equal(d["one"], 1, "fixed one")
    case.equal(d["fb_bytes"], d["height"] * d["stride"], "framebuffer bytes")
    case.check(d["stride"] >= 4 * d["width"], f"line length {d['stride']} below the width")
    shifts = {"rgb": (0, 8, 16), "bgr": (16, 8, 0)}.get(mode["format"])
    case.equal((d["red_shift"], d["green_shift"], d["blue_shift"]), shifts, "channel shifts")
    case.equal(d["flags"] & ~2, 1, "display flags")
    case.equal(bool(d["flags"] & 2), d["fb_high"] != 0, "high-base flag")
    case.check(d["fb_low"] or d["fb_high"], "no framebuffer address")

    # A mode number one past the list: refused, the boot goes on in the current mode.
    last = int(re.search(r"Available graphics modes are 0-(\d+)", text)[1])
    request = f"video=efifb:mode={last + 1}"
    refused = case.boot(Boot(case.image(), cmdline=request, ramfb=True))
    check_handover(case, refused, request)
    case.equal(refused.stub_messages(), ["ERROR: Requested mode is invalid"], f"{request} messages")
    again = refused.field("display")
    case.equal(again and (number(again["width"]), number(again["height"])),
               (mode["width"], mode["height"]), f"{request}: display size")


def expected_virtual(runtime):
    """The virtual layout the stub promises for the runtime regions, in map order."""
    next_free = VIRTUAL_MAP_FIRST_ADDRESS
    virt = []
    for d in runtime:
        offset = d["phys"] % (64 * KIB)
        size = d["pages"] * 4096 + offset
        align = 2 * MIB if size >= 2 * MIB and d["phys"] % (2 * MIB) == 0 else 64 * KIB
        base = -(-next_free // align) * align
        virt.append(base + offset)
        next_free = base + size
    return virt


@scenario
def platform_virtual_map(case):
    """A processor the platform check knows: the warning and virtual addresses for the runtime
    services from 0x20000000; "efi=novamap" keeps them identity; "quiet" hides the warning."""
    image = case.image()
    rows = [("", True), ("efi=novamap", False), ("quiet", True)]
    results = case.boots([Boot(image, cmdline=c, smbios_version="eMAG ZK test")
                          for c, _ in rows])
    warning = "WARNING: Working around broken SetVirtualAddressMap()"
    for (cmdline, mapped), result in zip(rows, results):
        check_handover(case, result, cmdline)
        runtime = [d for d in descriptors(result) if d["attr"] & MEMORY_RUNTIME]
        case.require(runtime, f"{cmdline!r}: no runtime descriptors")
        virt = [d["virt"] for d in runtime]
        expected = expected_virtual(runtime) if mapped else [d["phys"] for d in runtime]
        case.equal(virt, expected, f"{cmdline!r}: runtime VirtualStart values")
        # The kernel reached the tables through the system table despite the moved pointers.
        case.check(GUID_MEMORY_MAP in result.tables(), f"{cmdline!r}: tables not reachable")
        shown = result.stub_messages()
        if cmdline == "quiet":
            case.equal(shown, [], "levelled messages under quiet")
        else:
            case.check(warning in shown, f"{cmdline!r}: no platform warning: {shown}")


@scenario
def quiet_hides_errors(case):
    """"quiet" hides levelled errors too: a refused "dtb=" under Secure Boot stays silent."""
    boot = Boot(signed_image(case), cmdline="quiet dtb=none.dtb", secure_boot=True,
                launcher=signed_launcher(case))
    result = case.boot(boot)
    check_handover(case, result, boot.cmdline)
    case.equal(result.stub_messages(), [], "levelled messages under quiet")


@scenario
def pci_dma_quiesce(case):
    """"efi=disable_early_pci_dma" with PCI devices present: the boot still reaches the kernel."""
    boot = Boot(case.image(), cmdline="efi=disable_early_pci_dma", rng=True, ramfb=True)
    result = case.boot(boot)
    check_handover(case, result, boot.cmdline)
    case.equal(error_messages(result), [], "levelled messages")


def processes_naming(text):
    """Process ids whose command line mentions `text`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


# The runner's own timeout and clean-up: one firmware shows them.
@only_on("edk2_2022")
def runner_timeout(case):
    """A machine that never finishes (Secure Boot refuses the shell, the firmware waits for a
    key): the boot is reported as timed out and its QEMU is gone afterwards."""
    work = case.path("hung")
    os.makedirs(work)
    result = Boot(case.image(), secure_boot=True, timeout=4).run(work=work)
    case.check(result.timed_out, "a machine waiting forever was not reported as timed out")
    case.equal(processes_naming(work), [], "processes of the timed-out boot")


# ---------------------------------------------------------------------------------------------

def run(test, name, firmware):
    case = Case(name, firmware)
    try:
        SCENARIOS[name](case)
    except Failed:
        pass
    except runner.BootError as error:  # a machine that could not be started says why
        case.failures.append(str(error))
    except Exception:  # a scenario that breaks is a failure with its traceback
        case.failures.append(traceback.format_exc())
    finally:
        case.close()
    if case.failures:
        print(f"FAIL e2e.{test}")
        for failure in case.failures:
            print(f"  - {failure}")
        for boot, result in case.results:
            print(f"--- serial of the boot with {boot.cmdline!r} (last lines) ---")
            print(result.tail(80))
        return False
    print(f"ok   e2e.{test}")
    return True


def main(argv):
    runner.terminate_on_signal()
    known = {test: (name, firmware) for test, name, firmware in test_names()}
    if argv == ["--list"]:
        print("\n".join(known))
        return 0
    unknown = [n for n in argv if n not in known]
    if unknown or not argv:
        print(f"unknown scenarios {unknown}; known: {' '.join(known)}", file=sys.stderr)
        return 2
    return 0 if all([run(test, *known[test]) for test in argv]) else 1


if __name__ == "__main__":
    # Under its module name, so that the scenarios of the other firmwares, which import this
    # module, join the same table.
    import scenarios  # noqa: E402
    import uboot_scenarios  # noqa: E402,F401
    sys.exit(scenarios.main(sys.argv[1:]))
