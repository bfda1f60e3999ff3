// What zimg pack leaves behind when it cannot finish: nothing. Interrupted at any point, it stops
// its tools, removes its temporary folder and its temporary output, and dies of the signal;
// short of memory, or given a kernel larger than the format holds, it says so in one line.
// Either way an existing output stays as it was.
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

class Leftovers : public ::testing::TestWithParam<Interruption> {
 protected:
  void SetUp() override {
    fs::create_directory(work_ / "tmp");
    fs::create_directory(work_ / "logs");
    fs::create_directory(work_ / "bin");
    write_bytes(dir_ / "out.efi", OLD_OUTPUT);
  }
  // The pack of a kernel of `size` bytes, with `env`; the interruption comes once `ready`.
  template <typename Ready>
  void interrupt(size_t size, const std::vector<std::string> &env, Ready ready) {
    write_bytes(dir_ / "kernel", test_kernel(size, 7));
    std::vector<std::string> all = env;
    all.push_back("TMPDIR=" + (work_ / "tmp").string());
    pid_t pid = start({ZIMG, "pack", "--kernel", (dir_ / "kernel").string(), "-o",
                       (dir_ / "out.efi").string(), "--code-size", "0x10000", "--stub-dir",
                       ZIMG_TEST_STUB_DIR},
                      all, work_ / "logs" / "out", work_ / "logs" / "err");
    ASSERT_GT(pid, 0);
    const bool reached = wait_until(ready);
    kill(pid, GetParam().sig);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << "the pack never got there: " << slurp(work_ / "logs" / "err");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().sig)
        << "status " << status << ": " << slurp(work_ / "logs" / "err");
  }
  void expect_nothing_left() {
    EXPECT_EQ(entries(work_ / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"kernel", "out.efi"}));
    EXPECT_EQ(read_bytes(dir_ / "out.efi"), OLD_OUTPUT);
  }
  TempDir dir_, work_;
};

// Compressing a few MiB of noise at the default level takes seconds; the output's temporary
// file is there from the start.
TEST_P(Leftovers, WhileCompressing) {
  interrupt(4 << 20, {}, [this] { return has_temporary_output(dir_.path()); });
  expect_nothing_left();
}

// A linker that starts a process of its own and waits: both must be stopped.
TEST_P(Leftovers, WhileLinking) {
  const fs::path pids = work_ / "pids";
  std::ofstream(work_ / "bin" / "ld.lld")
      << "#!/bin/sh\nsleep 60 &\necho $$ $! > " << pids.string() << ".new\nmv " << pids.string()
      << ".new " << pids.string() << "\nwait\n";
  fs::permissions(work_ / "bin" / "ld.lld", fs::perms::owner_all);
  const char *path = std::getenv("PATH");
  interrupt(0x20000, {"PATH=" + (work_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            [&] { return fs::exists(pids); });
  pid_t linker = 0, sleeper = 0;
  std::ifstream(pids) >> linker >> sleeper;
  ASSERT_GT(sleeper, 0);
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
                                           Interruption{"HUP", SIGHUP}),
                         [](const auto &info) { return std::string(info.param.when); });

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

}  // namespace
