// Real firmware (QEMU's AArch64 UEFI) loads a packed image and enters it: the headers are
// accepted, the entry point is right, .data is loaded and .bss zeroed, and the payload marks
// hold at the address the firmware chose. Uses the minimal stand-in stub, so it tests the
// image format alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/image/image_tools.h"
#include "tools/zimg/image_format.h"

namespace {

using namespace imagetest;

const char *const QEMU = "qemu-system-aarch64";
const char *const FIRMWARE = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd";

bool on_path(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Boots the firmware with `esp` as its first disk until `marker` shows on the serial line or
// the time is up; the QEMU process is always killed and reaped. Returns the serial output.
std::string boot_until(const fs::path &esp, const fs::path &serial, const std::string &marker) {
  std::vector<std::string> argv = {QEMU,
                                   "-M",
                                   "virt",
                                   "-cpu",
                                   "cortex-a57",
                                   "-m",
                                   "256",
                                   "-bios",
                                   FIRMWARE,
                                   "-drive",
                                   "file=fat:" + esp.string() + ",format=raw,readonly=on",
                                   "-boot",
                                   "menu=on,splash-time=0",
                                   "-net",
                                   "none",
                                   "-display",
                                   "none",
                                   "-monitor",
                                   "none",
                                   "-serial",
                                   "file:" + serial.string()};
  std::vector<char *> args;
  for (std::string &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, QEMU, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "";
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    text = slurp(serial);
    if (text.find(marker) != std::string::npos &&
        text.find('\n', text.find(marker)) != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return slurp(serial);
}

TEST(RealFirmware, LoadsAndEntersThePackedImage) {
  if (!on_path(QEMU) || ::access(FIRMWARE, R_OK) != 0)
    GTEST_SKIP() << "needs " << QEMU << " and " << FIRMWARE;
  TempDir dir;
  std::vector<uint8_t> kernel = test_kernel(0x30000 + 9, 11);
  write_bytes(dir / "kernel", kernel);
  Outcome p = run({ZIMG_TOOL, "pack", "--kernel", (dir / "kernel").string(), "-o",
                   (dir / "zimg.efi").string(), "--code-size", "0x20000", "--stub-dir",
                   ZIMG_TEST_STUB_DIR});
  ASSERT_EQ(p.status, 0) << p.err;
  const std::vector<uint8_t> packed = read_bytes(dir / "zimg.efi");
  char expect[160];
  std::snprintf(expect, sizeof expect,
                "zimg mini stub: frame 0x%x, trailer 0x%zx, code size 0x20000, data 0x25\r\n",
                zimg::get_u32(packed.data() + 0x0c), kernel.size());
  // The stub finds its payload by its own link-time position: whatever the header fields
  // between the two that the firmware reads ("MZ" and e_lfanew) hold, it boots the same.
  for (bool header_wiped : {false, true}) {
    SCOPED_TRACE(header_wiped ? "header fields wiped" : "as packed");
    std::vector<uint8_t> image = packed;
    if (header_wiped) std::fill(image.begin() + 0x04, image.begin() + 0x3c, 0xee);
    fs::path esp = dir / (header_wiped ? "esp-wiped" : "esp");
    fs::create_directories(esp / "EFI/BOOT");
    write_bytes(esp / "EFI/BOOT/BOOTAA64.EFI", image);
    std::string serial = boot_until(esp, esp.string() + ".serial", "zimg mini stub:");
    EXPECT_NE(serial.find(expect), std::string::npos) << "expected: " << expect << "serial:\n"
                                                      << serial.substr(0, 4000);
  }
}

}  // namespace
