// What zimg pack leaves behind when it cannot finish: nothing. Interrupted at any point, it stops
// its tools, removes its temporary folder and its temporary output, and dies of the signal, soon;
// a signal it was started with ignored changes nothing. Short of memory, given a kernel larger
// than the format holds, or stopped by a limit on file sizes, it says so in one line; what its
// tools leave in their temporary folder goes with its own. Either way an existing output stays
// as it was.
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/image/image_tools.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIMG_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZIMG_UNDER_ASAN 1
#endif

namespace {

using namespace imagetest;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string ZIMG = ZIMG_TOOL;
const std::vector<uint8_t> OLD_OUTPUT = {'o', 'l', 'd'};

// Polls for up to `limit` until `ready` holds.
template <typename Ready>
bool wait_until(Ready ready, milliseconds limit = milliseconds(20000)) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return ready();
}

// A process that has ended, reaped or not, counts as gone.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

bool has_temporary_output(const fs::path &dir) {
  for (const std::string &name : entries(dir))
    if (name.rfind("out.efi.zimg-", 0) == 0) return true;
  return false;
}

struct Interruption {
  const char *when;
  int sig;
};
void PrintTo(const Interruption &i, std::ostream *os) { *os << "SIG" << i.when; }

// A pack under way, in folders of its own, with its TMPDIR in work_/tmp.
class PackUnderWay : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(work_ / "tmp");
    fs::create_directory(work_ / "logs");
    fs::create_directory(work_ / "bin");
    write_bytes(dir_ / "out.efi", OLD_OUTPUT);
  }
  // Starts the pack of a kernel of `size` bytes with `env`, behind the words of `before` (a
  // shell that sets something up and execs it, say); its process id.
  pid_t start_pack(size_t size, const std::vector<std::string> &env,
                   const std::vector<std::string> &before = {}) {
    write_bytes(dir_ / "kernel", test_kernel(size, 7));
    std::vector<std::string> all = env;
    all.push_back("TMPDIR=" + (work_ / "tmp").string());
    std::vector<std::string> argv = before;
    argv.insert(argv.end(), {ZIMG, "pack", "--kernel", (dir_ / "kernel").string(), "-o",
                             (dir_ / "out.efi").string(), "--code-size", "0x10000",
                             "--stub-dir", ZIMG_TEST_STUB_DIR});
    return start(argv, all, work_ / "logs" / "out", work_ / "logs" / "err");
  }
  TempDir dir_, work_;
};

class Leftovers : public PackUnderWay, public ::testing::WithParamInterface<Interruption> {
 protected:
  // The pack of a kernel of `size` bytes, with `env`; the interruption comes once `ready`, and
  // zimg is gone a few seconds later at the most, whatever its tools were doing.
  template <typename Ready>
  void interrupt(size_t size, const std::vector<std::string> &env, Ready ready) {
    pid_t pid = start_pack(size, env);
    ASSERT_GT(pid, 0);
    const bool reached = wait_until(ready);
    const auto sent = steady_clock::now();
    kill(pid, GetParam().sig);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - sent);
    ASSERT_TRUE(reached) << "the pack never got there: " << slurp(work_ / "logs" / "err");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().sig)
        << "status " << status << ": " << slurp(work_ / "logs" / "err");
    EXPECT_LT(took, milliseconds(5000)) << "from the signal to zimg's end";
  }
  void expect_nothing_left() {
    EXPECT_EQ(entries(work_ / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"kernel", "out.efi"}));
    EXPECT_EQ(read_bytes(dir_ / "out.efi"), OLD_OUTPUT);
  }
};

// Compressing a few MiB of noise at the default level takes seconds; the output's temporary
// file is there from the start.
TEST_P(Leftovers, WhileCompressing) {
  interrupt(4 << 20, {}, [this] { return has_temporary_output(dir_.path()); });
  expect_nothing_left();
}

// The process group a process is in, or 0.
pid_t group_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream after(stat.substr(stat.rfind(')') + 1));
  char state = 0;
  pid_t parent = 0, group = 0;
  after >> state >> parent >> group;
  return group;
}

// A linker that starts a process of its own and waits: both must be stopped, the linker leading
// a process group of its own so that one kill reaches both.
TEST_P(Leftovers, WhileLinking) {
  const fs::path pids = work_ / "pids";
  std::ofstream(work_ / "bin" / "ld.lld")
      << "#!/bin/sh\nsleep 60 &\necho $$ $! > " << pids.string() << ".new\nmv " << pids.string()
      << ".new " << pids.string() << "\nwait\n";
  fs::permissions(work_ / "bin" / "ld.lld", fs::perms::owner_all);
  const char *path = std::getenv("PATH");
  pid_t linker = 0, sleeper = 0, linker_group = 0;
  interrupt(0x20000, {"PATH=" + (work_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            [&] {
              if (!fs::exists(pids)) return false;
              std::ifstream(pids) >> linker >> sleeper;
              linker_group = group_of(linker);
              return true;
            });
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(linker_group, linker);
  fs::remove(pids);
  EXPECT_TRUE(wait_until([&] { return !alive(linker) && !alive(sleeper); }, milliseconds(5000)))
      << "the linker or what it started still runs";
  for (pid_t p : {linker, sleeper})
    if (alive(p)) kill(p, SIGKILL);  // leave no process behind, whatever the outcome
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Signals, Leftovers,
                         ::testing::Values(Interruption{"INT", SIGINT},
                                           Interruption{"TERM", SIGTERM},
                                           Interruption{"HUP", SIGHUP},
                                           Interruption{"QUIT", SIGQUIT}),
                         [](const auto &info) { return std::string(info.param.when); });

// Started with SIGHUP ignored (under nohup, say), zimg keeps it ignored: a hang-up mid-pack
// changes nothing, and the pack completes.
TEST_F(PackUnderWay, ASignalIgnoredFromTheStartStaysIgnored) {
  pid_t pid = start_pack(4 << 20, {}, {"/bin/sh", "-c", "trap '' HUP && exec \"$@\"", "sh"});
  ASSERT_GT(pid, 0);
  const bool reached = wait_until([this] { return has_temporary_output(dir_.path()); });
  kill(pid, SIGHUP);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << "the pack never got there: " << slurp(work_ / "logs" / "err");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << ": " << slurp(work_ / "logs" / "err");
  EXPECT_EQ(entries(work_ / "tmp"), std::vector<std::string>{});
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"kernel", "out.efi"}));
  EXPECT_EQ(run({ZIMG, "inspect", (dir_ / "out.efi").string()}).status, 0);
}

// zimg run under a limit on its address space, in KiB: the sanitizers' runtimes reserve far
// more than any such limit and cannot start under one.
Outcome pack_limited(const fs::path &dir, const fs::path &tmp, long limit_kib) {
  std::vector<std::string> argv = {ZIMG,         "pack", "--kernel", (dir / "kernel").string(),
                                   "-o",         (dir / "out.efi").string(), "--code-size",
                                   "0x10000",    "--stub-dir", ZIMG_TEST_STUB_DIR};
#ifndef ZIMG_UNDER_ASAN
  argv.insert(argv.begin(), {"/bin/sh", "-c",
                             "ulimit -v " + std::to_string(limit_kib) + " && exec \"$@\"", "sh"});
#else
  (void)limit_kib;
#endif
  return run(argv, {"TMPDIR=" + tmp.string()});
}

TEST(LeftoversOfAFailure, TooLittleMemoryOrTooLargeAKernelIsOneLine) {
  struct Case {
    const char *name;
    uint64_t kernel_size;  // a sparse file: nothing of it is stored
    long limit_kib;
    const char *says;
  };
  const Case cases[] = {
      {"a kernel too large to read in", 768ull << 20, 500000, "not enough memory to pack"},
      {"a kernel larger than the format holds", (4ull << 30) + 1, 2000000,
       "4294967297 bytes does not fit the 32-bit unpacked_size"},
      {"a kernel just larger than the format holds", 4ull << 30, 2000000,
       "4294967296 bytes does not fit the 32-bit unpacked_size"},
      // Its size is allowed, so what stops it is the memory to read it in.
      {"the largest kernel the format holds", (4ull << 30) - 1, 900000,
       "not enough memory to pack"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
#ifdef ZIMG_UNDER_ASAN
    if (c.limit_kib < 1000000) continue;  // only the refusal by size runs without the limit
#endif
    TempDir dir, tmp;
    write_bytes(dir / "out.efi", OLD_OUTPUT);
    { std::ofstream(dir / "kernel"); }
    fs::resize_file(dir / "kernel", c.kernel_size);
    expect_refusal(pack_limited(dir.path(), tmp.path(), c.limit_kib), 1, c.says);
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"kernel", "out.efi"}));
    EXPECT_EQ(read_bytes(dir / "out.efi"), OLD_OUTPUT);
  }
}

// Beyond a limit on file sizes a write fails (zimg does not die of SIGXFSZ), and the failure takes
// the usual way out: one line, and nothing left beside the output or in TMPDIR.
TEST(LeftoversOfAFailure, AFileSizeLimitIsOneLine) {
  TempDir dir, tmp;
  write_bytes(dir / "out.efi", OLD_OUTPUT);
  write_bytes(dir / "kernel", test_kernel(1 << 20, 3));  // noise: its image is as large
  write_bytes(dir / "zeros", std::vector<uint8_t>(2 << 20, 0));  // a small image of a large kernel
  ASSERT_EQ(run({ZIMG, "pack", "--kernel", (dir / "zeros").string(), "-o",
                 (dir / "zeros.efi").string(), "--code-size", "0x10000", "--stub-dir",
                 ZIMG_TEST_STUB_DIR})
                .status,
            0);
  const std::vector<std::vector<std::string>> commands = {
      {"pack", "--kernel", (dir / "kernel").string(), "-o", (dir / "out.efi").string(),
       "--code-size", "0x10000", "--stub-dir", ZIMG_TEST_STUB_DIR},
      {"inspect", (dir / "zeros.efi").string(), "--extract", (dir / "out.efi").string()},
  };
  for (const auto &command : commands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 256 && exec \"$@\"", "sh", ZIMG};
    argv.insert(argv.end(), command.begin(), command.end());
    expect_refusal(run(argv, {"TMPDIR=" + tmp.path().string()}), 1, "File too large");
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{"kernel", "out.efi", "zeros", "zeros.efi"}));
    EXPECT_EQ(read_bytes(dir / "out.efi"), OLD_OUTPUT);
  }
}

// The tools get zimg's own temporary folder as their TMPDIR: what a linker that crashes leaves
// there goes with it, and the user's TMPDIR stays clean.
TEST(LeftoversOfAFailure, WhatAToolLeavesInItsTemporaryFolderGoesWithThePack) {
  TempDir dir, tmp, bin;
  write_bytes(dir / "kernel", test_kernel(0x20000));
  std::ofstream(bin / "ld.lld") << "#!/bin/sh\nulimit -c 0\necho report > \"${TMPDIR:-/tmp}/"
                                   "ld.lld-crash\"\nkill -ABRT $$\n";
  fs::permissions(bin / "ld.lld", fs::perms::owner_all);
  const char *path = std::getenv("PATH");
  Outcome r = run({ZIMG, "pack", "--kernel", (dir / "kernel").string(), "-o",
                   (dir / "out.efi").string(), "--code-size", "0x10000", "--stub-dir",
                   ZIMG_TEST_STUB_DIR},
                  {"TMPDIR=" + tmp.path().string(),
                   "PATH=" + bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")});
  expect_refusal(r, 1, "ld.lld failed (signal 6, Aborted)");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"kernel"});
}

}  // namespace
