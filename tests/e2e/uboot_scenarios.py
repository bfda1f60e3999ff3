"""End-to-end scenarios under U-Boot's UEFI (see uboot.py): its tree, its LoadFile2 initrd,
"initrd=" files, its RNG, a "RandomSeed" variable, its TPM, "dtb=", its runtime-properties
table and its lack of PCI I/O. They join the table of scenarios.py as `uboot.<name>` (CTest:
e2e.uboot.<name>) and run through it.
"""

import hashlib
import random

import fdt
import runner
import scenarios
from runner import number
from scenarios import (EFI_ACPI_RECLAIM_MEMORY, GUID_EVENT_LOG, GUID_INITRD, GUID_SEED, KIB,
                       TAG_LOAD_OPTIONS, check_handover, check_initrd, check_initrd_event,
                       check_runtime_physical, check_table_memory, check_tree_carries,
                       compile_tree, error_messages, firmware_tree, in_order,
                       sample_tree_source, tagged_events)
from uboot import UbootBoot, variable_commands

GUID_RT_PROPERTIES = "eb66918a-7eef-402a-842e-931d21c38ae9"
RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80
# U-Boot's descriptors are EFI_MEMORY_DESCRIPTOR's own size, where EDK2's carry padding.
DESCRIPTOR_SIZE = 40

FROM_PROVIDER = "Loaded initrd from TARPO_EFI_INITRD_MEDIA_GUID device path"
FROM_OPTION = "Loaded initrd from command line option"


def uboot_scenario(function):
    """Registers a U-Boot scenario once, under the default family, whose test names carry no
    family prefix: its boots bring their own firmware, whatever the case's family."""
    name = f"uboot.{function.__name__}"
    scenarios.SCENARIOS[name] = function
    scenarios.FAMILIES[name] = (runner.DEFAULT_FIRMWARE.name,)
    return function


def check_uboot_handover(case, result, boot):
    """What every U-Boot boot that reached the kernel shows: the entry contract, with the
    command line as the load options (U-Boot puts no program name before it), and U-Boot's
    descriptor size."""
    address = check_handover(case, result, boot.cmdline, bootargs=boot.cmdline)
    record = result.field("mmaptable")
    case.equal(number(record["descsize"]), DESCRIPTOR_SIZE, f"{boot.cmdline!r}: descriptor size")
    return address


@uboot_scenario
def loadfile2_initrd(case):
    """The boot manager's LoadFile2 initrd: the table holds the provider's file; with
    "initrd=" also named only the provider's file is used; an empty file gives a table of
    length 0; "noinitrd" loads nothing."""
    provided = random.Random(21).randbytes(200 * KIB + 5)
    named = random.Random(22).randbytes(30 * KIB + 1)
    files = {"named.img": named}
    # (what, command line, the provider's file, whether the stub loads it)
    rows = [("provider", "efi=debug", provided, True),
            ("provider and initrd=", "initrd=named.img efi=debug", provided, True),
            ("empty provider", "efi=debug", b"", True),
            ("noinitrd", "noinitrd initrd=named.img efi=debug", provided, False)]
    image = case.image()
    boots = [UbootBoot(image, cmdline=c, loadfile2=p, files=files) for _, c, p, _ in rows]
    results = case.boots(boots)
    for (what, _, content, loaded), boot, result in zip(rows, boots, results):
        check_uboot_handover(case, result, boot)
        shown = result.stub_messages()
        if loaded:
            check_initrd(case, result, what, content)
            case.check(FROM_PROVIDER in shown and FROM_OPTION not in shown,
                       f"{what}: messages {shown}")
        else:
            case.check(GUID_INITRD not in result.tables(), f"{what}: an initrd table")
            case.check(FROM_PROVIDER not in shown and FROM_OPTION not in shown,
                       f"{what}: messages {shown}")
        case.equal(error_messages(result), [], f"{what}: levelled messages")


@uboot_scenario
def firmware_tree_boot(case):
    """Without "dtb=" the kernel gets U-Boot's tree, QEMU's own as U-Boot passes it on, with
    U-Boot's /chosen entry kept beside the stub's."""
    boot = UbootBoot(case.image(), cmdline="efi=debug", dtb_randomness=False)
    result = case.boot(boot)
    check_uboot_handover(case, result, boot)
    # The machine that dumps QEMU's tree is given an empty disk of its own.
    open(case.path("dumpdtb-fat") + ".img", "wb").close()
    check_tree_carries(case, result, firmware_tree(case, boot), "U-Boot's tree")
    chosen = result.chosen()
    case.check("u-boot,version" in chosen, f"U-Boot's /chosen entry missing: {sorted(chosen)}")
    case.check("Using DTB from configuration table" in result.stub_messages(),
               f"messages {result.stub_messages()}")


@uboot_scenario
def initrd_files(case):
    """"initrd=" files on the volume U-Boot loaded the image from, joined in order; an image
    that came from no volume (QEMU's -kernel) finds no file system for them, says so, and
    boots without an initrd."""
    first = random.Random(23).randbytes(120 * KIB + 7)
    second = random.Random(24).randbytes(10 * KIB + 3)
    cmdline = "initrd=first.img initrd=/boot/second.img efi=debug"
    files = {"first.img": first, "boot/second.img": second}
    image = case.image()
    boots = [UbootBoot(image, cmdline=cmdline, files=files, from_fw_cfg=f) for f in (False, True)]
    from_disk, from_memory = case.boots(boots)
    check_uboot_handover(case, from_disk, boots[0])
    check_initrd(case, from_disk, cmdline, first + second)
    case.check(FROM_OPTION in from_disk.stub_messages(), f"messages {from_disk.stub_messages()}")
    case.equal(error_messages(from_disk), [], "levelled messages")

    check_uboot_handover(case, from_memory, boots[1])
    case.check(GUID_INITRD not in from_memory.tables(), "an initrd table without a volume")
    case.equal(error_messages(from_memory), ["ERROR: Failed to handle fs_proto"],
               "levelled messages without a volume")


@uboot_scenario
def rng_seed(case):
    """With virtio-rng U-Boot offers an RNG: a kaslr-seed that differs between boots and a
    32-byte seed table; without it, neither, and the missing protocol is only reported."""
    image = case.image()
    boots = [UbootBoot(image, cmdline="efi=debug", rng=rng, dtb_randomness=False)
             for rng in (True, True, False)]
    results = case.boots(boots)
    seeds = []
    for boot, result in zip(boots, results):
        check_uboot_handover(case, result, boot)
        case.equal(error_messages(result), [], f"rng={boot.rng}: levelled messages")
        seed = result.field("seed")
        kaslr = result.chosen().get("kaslr-seed")
        if boot.rng:
            seeds.append(kaslr)
            case.check(kaslr is not None and len(kaslr) == 8, f"kaslr-seed {kaslr}")
            case.check(seed and number(seed["len"]) == 32, f"random-seed table: {seed}")
            check_table_memory(case, result, GUID_SEED, EFI_ACPI_RECLAIM_MEMORY, "random seed")
        else:
            case.equal(kaslr, None, "kaslr-seed without an RNG")
            case.check(GUID_SEED not in result.tables(), "a random-seed table without an RNG")
            case.check("EFI_RNG_PROTOCOL unavailable" in result.stub_messages(),
                       f"messages without an RNG: {result.stub_messages()}")
    case.check(len(set(seeds)) == len(seeds), f"kaslr-seed repeats over boots: {seeds}")


@uboot_scenario
def seed_variable(case):
    """A "RandomSeed" variable set at U-Boot's prompt joins the seed table behind the RNG's
    32 bytes, and makes a table on its own without an RNG; it is read and deleted, else its
    bytes would not count."""
    variable = random.Random(26).randbytes(64)
    setup = variable_commands("RandomSeed", GUID_SEED, "seed.bin")
    image = case.image()
    boots = [UbootBoot(image, cmdline="efi=debug", rng=rng, setup=setup,
                       files={"seed.bin": variable}) for rng in (True, False)]
    for boot, result in zip(boots, case.boots(boots)):
        check_uboot_handover(case, result, boot)
        seed = result.field("seed")
        expected = len(variable) + (32 if boot.rng else 0)
        case.check(seed and number(seed["len"]) == expected,
                   f"rng={boot.rng}: random-seed table {seed}, expected {expected} bytes")
        check_table_memory(case, result, GUID_SEED, EFI_ACPI_RECLAIM_MEMORY, "random seed")
        case.equal(error_messages(result), [], f"rng={boot.rng}: levelled messages")


@uboot_scenario
def tpm_initrd_event(case):
    """U-Boot's TCG2 with swtpm: the load options measured into the copied log, and the
    LoadFile2 initrd's event, with the SHA-256 of its bytes, in the final-events table."""
    provided = random.Random(25).randbytes(64 * KIB + 9)
    boot = UbootBoot(case.image(), cmdline="efi=debug tpm", loadfile2=provided, tpm=True)
    result = case.boot(boot)
    check_uboot_handover(case, result, boot)
    check_initrd(case, result, "tpm", provided)
    case.check(in_order(result.stub_messages(), [FROM_PROVIDER, "Measured initrd data into PCR 9"]),
               f"messages {result.stub_messages()}")
    log = result.field("evlog")
    case.require(log and number(log["format"]) == 2, f"no crypto-agile event-log table: {log}")
    check_table_memory(case, result, GUID_EVENT_LOG, EFI_ACPI_RECLAIM_MEMORY,
                       "event log")
    copied = {e["tag"]: e for e in tagged_events(result, "event") if e["pcr"] == 9}
    later = {e["tag"]: e for e in tagged_events(result, "finalevent") if e["pcr"] == 9}
    options = copied.get(TAG_LOAD_OPTIONS)
    raw = (boot.cmdline + "\0").encode("utf-16-le")
    case.check(options and options["sha256"] == hashlib.sha256(raw).hexdigest(),
               f"load-options event in the copied log: {options}, expected the digest of {raw!r}")
    check_initrd_event(case, log, later, provided)


@uboot_scenario
def dtb_file(case):
    """"dtb=" with U-Boot (no Secure Boot keys): the kernel's tree is the file's; a file that
    is not there ends the boot, and the image returns to U-Boot's prompt."""
    blob = compile_tree(case, sample_tree_source())
    image = case.image()
    boots = [UbootBoot(image, cmdline=f"dtb={name} efi=debug", files={"test.dtb": blob})
             for name in ("test.dtb", "missing.dtb")]
    good, missing = case.boots(boots)
    check_uboot_handover(case, good, boots[0])
    source = fdt.parse(blob)
    check_tree_carries(case, good, source, "dtb= file")
    case.equal(sorted(good.nodes()), sorted(source.nodes), "nodes of the kernel's tree")
    case.check("Using DTB from command line" in good.stub_messages(),
               f"no \"Using DTB from command line\": {good.stub_messages()}")
    case.check(not missing.kernel_ran and missing.returned_to_shell,
               "a missing dtb= file did not fail back to U-Boot")
    case.check("ERROR: Failed to load device tree!" in missing.stub_messages(),
               f"missing dtb= file: messages {missing.stub_messages()}")


@uboot_scenario
def runtime_properties(case):
    """U-Boot's runtime-properties table allows SetVirtualAddressMap, but without an SMBIOS
    protocol no processor is recognised, even one QEMU names as listed: the boot goes on with
    the runtime services at their physical addresses and no platform warning."""
    boot = UbootBoot(case.image(), cmdline="efi=debug", smbios_version="eMAG ZK test")
    result = case.boot(boot)
    check_uboot_handover(case, result, boot)
    case.check(GUID_RT_PROPERTIES in result.tables(), "no runtime-properties table")
    properties = result.field("rtprops")
    case.check(properties and number(properties["supported"]) &
               RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP,
               f"the runtime-properties table rules out SetVirtualAddressMap: {properties}")
    case.equal(error_messages(result), [], "levelled messages")
    check_runtime_physical(case, result)


@uboot_scenario
def pci_dma_quiesce(case):
    """U-Boot offers no PCI I/O protocol, even with PCI devices present: "efi=
    disable_early_pci_dma" finds no handle to quiesce, says so, and the boot goes on."""
    boot = UbootBoot(case.image(), cmdline="efi=disable_early_pci_dma", rng=True)
    result = case.boot(boot)
    check_uboot_handover(case, result, boot)
    case.equal(result.stub_messages(), ["ERROR: Failed to locate PCI I/O handles"],
               "levelled messages")
