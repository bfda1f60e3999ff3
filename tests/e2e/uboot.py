"""Boots a zimg image under QEMU and U-Boot's UEFI (Debian bookworm's u-boot-qemu 2023.01,
qemu_arm64).

U-Boot has no UEFI shell: the runner stops its autoboot with a key and types the commands at
its prompt. The image and its files go on a FAT image without a partition table (U-Boot reads
it as the whole disk) on a virtio block device. Three ways in:
- `bootefi`: the image is loaded from the disk into memory and started there; the command line
  is U-Boot's "bootargs" variable, which U-Boot passes as the load options;
- the same with the image from QEMU's -kernel (`qfw load`), so that it comes from no volume;
- the boot manager (`loadfile2` given): a Boot0001 load option, written here as an
  EFI_LOAD_OPTION file and set from the prompt (this build has no `efidebug`), names the image
  and, as its second device path, the initrd file that U-Boot then serves through LoadFile2 on
  the initrd media path; its optional data is the command line.

Process handling, the timeout and the result are runner.Boot's.
"""

import os
import shutil
import struct
import subprocess
import uuid

import runner

# Debian bookworm's u-boot-qemu, unpacked by scripts/setup.
UBOOT = runner.Family("uboot-2023", "u-boot-qemu", "2023.01")
UBOOT_BINARY = ("usr", "lib", "u-boot", "qemu_arm64", "u-boot.bin")

AUTOBOOT = "Hit any key to stop autoboot"
PROMPT = "=> "
LOAD_OPTION_FILE = "boot0001.opt"
PROVIDER_FILE = "provided.img"

INITRD_MEDIA_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
# U-Boot's own vendor nodes: the root of its device tree, and a virtio block device (whose
# node carries one byte more, the device number).
UBOOT_ROOT_GUID = "e61d73b9-a384-4acc-aeab-82e828f3628b"
UBOOT_VIRTIO_BLK_GUID = "63293792-adf5-9325-b99f-4e0e455c1b1e"

LOAD_OPTION_ACTIVE = 1
DEVICE_PATH_HARDWARE, HARDWARE_VENDOR = 1, 4
DEVICE_PATH_MEDIA, MEDIA_VENDOR, MEDIA_FILE_PATH = 4, 3, 4
DEVICE_PATH_END, END_ENTIRE = 0x7F, 0xFF

# The FAT image holds what the scenario put there with room to spare; mkfs.vfat counts KiB.
MIN_DISK_KIB = 8 * 1024


def _node(kind, subtype, data=b""):
    return struct.pack("<BBH", kind, subtype, 4 + len(data)) + data


def _guid(text):
    return uuid.UUID(text).bytes_le


def _utf16z(text):
    return (text + "\0").encode("utf-16-le")


def file_path_node(path):
    return _node(DEVICE_PATH_MEDIA, MEDIA_FILE_PATH, _utf16z(path))


END_NODE = _node(DEVICE_PATH_END, END_ENTIRE)


def initrd_device_path(path, device=0):
    """The initrd's path as U-Boot's boot manager wants it: the initrd media node, then the
    file on virtio block device `device`."""
    return (_node(DEVICE_PATH_MEDIA, MEDIA_VENDOR, _guid(INITRD_MEDIA_GUID)) +
            _node(DEVICE_PATH_HARDWARE, HARDWARE_VENDOR, _guid(UBOOT_ROOT_GUID)) +
            _node(DEVICE_PATH_HARDWARE, HARDWARE_VENDOR,
                  _guid(UBOOT_VIRTIO_BLK_GUID) + bytes([device])) +
            file_path_node(path) + END_NODE)


def load_option(image_path, initrd_path, cmdline, description="zimg"):
    """An EFI_LOAD_OPTION: active, its description, the image's file path, the initrd's
    device path, and the UTF-16 command line (with its NUL) as the optional data."""
    paths = file_path_node(image_path) + END_NODE + initrd_device_path(initrd_path)
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(paths)) + _utf16z(description) + paths +
            _utf16z(cmdline))


def _tool(name):
    """mkfs.vfat lives in sbin, which a plain user's PATH may lack."""
    found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not found:
        raise runner.BootError(f"{name} not found")
    return found


def variable_commands(name, guid, file_name):
    """U-Boot commands that set a volatile UEFI variable (boot and runtime access) to the
    bytes of a file on the disk."""
    return [f"load virtio 0 ${{loadaddr}} {file_name}",
            f"setenv -e -guid {guid} -bs -rt -i ${{loadaddr}}:${{filesize}} {name}"]


# Characters that U-Boot's command shell would take for itself in `setenv bootargs`.
_SHELL_SPECIAL = set("$;'\"\\#{}|&<>`")


class UbootBoot(runner.Boot):
    """One boot under U-Boot. `loadfile2`: the bytes that U-Boot's boot manager serves as the
    initrd through LoadFile2 (None: `bootefi` from memory, no provider). `setup`: commands
    typed after the disk scan, before the image is started. `from_fw_cfg`: `bootefi` takes
    the image from QEMU's -kernel (`qfw load`) instead of the disk, so that it comes from
    no volume at all."""

    def __init__(self, image, cmdline="", loadfile2=None, setup=(), from_fw_cfg=False,
                 **kwargs):
        super().__init__(image, cmdline=cmdline, **kwargs)
        self.loadfile2 = loadfile2
        self.setup = list(setup)
        self.from_fw_cfg = from_fw_cfg
        if loadfile2 is None and _SHELL_SPECIAL & set(cmdline):
            raise ValueError(f"U-Boot's shell would change {cmdline!r}")

    def family(self):
        return UBOOT

    def _firmware_args(self, work):
        return ["-bios", UBOOT.path(*UBOOT_BINARY)]

    def _disk(self, fat):
        return fat + ".img"

    def _disk_args(self, fat):
        return ["-drive", f"if=none,id=disk0,format=raw,readonly=on,file={self._disk(fat)}",
                "-device", "virtio-blk-pci,drive=disk0"]

    def _write_fat(self, fat):
        if self.loadfile2 is not None:
            self.files[PROVIDER_FILE] = self.loadfile2
            self.files[LOAD_OPTION_FILE] = load_option(
                "\\" + runner.IMAGE_NAME, "\\" + PROVIDER_FILE, self.cmdline)
        super()._write_fat(fat)  # its startup.nsh rides along unread
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, names in os.walk(fat)
                   for f in names)
        disk = self._disk(fat)
        kib = max(MIN_DISK_KIB, size * 2 // 1024)
        subprocess.run([_tool("mkfs.vfat"), "-C", disk, str(kib)], check=True,
                       capture_output=True)
        entries = [os.path.join(fat, name) for name in sorted(os.listdir(fat))]
        subprocess.run([_tool("mcopy"), "-s", "-Q", "-i", disk] + entries + ["::/"],
                       check=True, capture_output=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))

    def qemu_args(self, work, fat):
        args = super().qemu_args(work, fat)
        return args + ["-kernel", self.image] if self.from_fw_cfg else args

    def _commands(self):
        start = ["virtio scan"] + self.setup
        bootargs = f"setenv bootargs {self.cmdline}".rstrip()
        if self.from_fw_cfg:
            # qfw refuses a load without a place for an initrd, though none was given.
            return start + ["qfw load ${kernel_addr_r} ${ramdisk_addr_r}", bootargs,
                            "bootefi ${kernel_addr_r}:${filesize}"]
        if self.loadfile2 is None:
            return start + [f"load virtio 0 ${{kernel_addr_r}} {runner.IMAGE_NAME}", bootargs,
                            "bootefi ${kernel_addr_r}"]
        return start + [f"load virtio 0 ${{loadaddr}} {LOAD_OPTION_FILE}",
                        "setenv -e -bs -rt -i ${loadaddr}:${filesize} Boot0001",
                        "setenv -e -bs -rt BootOrder =0x0001",
                        "bootefi bootmgr"]

    def _dialogue(self):
        # Each command waits for the prompt; a prompt after the boot command means the image
        # returned: the marker, then the machine goes off.
        commands = self._commands() + [f"echo {runner.SHELL_BACK}; poweroff"]
        return [(AUTOBOOT, b" ")] + [(PROMPT, (c + "\n").encode()) for c in commands]
