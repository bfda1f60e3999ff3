// What an output's name leads to decides how zimg writes it, for the image of a pack and the
// kernel of an extraction alike: a regular file or nothing gets a whole new file put in place
// (a symbolic link to a file is replaced, as a linker replaces it); a device or a FIFO is
// written into and stays what it is; a directory is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/image/image_tools.h"

namespace {

using namespace imagetest;
namespace fs = std::filesystem;

const std::string ZIMG = ZIMG_TOOL;
const std::vector<uint8_t> OLD = {'o', 'l', 'd'};

enum class Leads { File, Nothing, LinkToFile, Fifo, NullDevice, Directory };

struct Kind {
  const char *name;
  Leads leads;
};
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

// Reads a FIFO to its end on a thread of its own while the command writes into it. It is open
// before the command runs, without waiting for a writer: poll reports neither data nor a hang-up
// on it until a writer has come, so a command that never opens the FIFO leaves it waiting until
// release() stops it.
class FifoReader {
 public:
  explicit FifoReader(const fs::path &fifo)
      : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        thread_([this] { read_all(); }) {}
  ~FifoReader() { release(); }
  const std::vector<uint8_t> &release() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return bytes_;
  }

 private:
  void read_all() {
    uint8_t buffer[65536];
    while (fd_ >= 0) {
      pollfd ready = {fd_, POLLIN, 0};
      int n = ::poll(&ready, 1, 50);
      if (n == 0 && stop_) return;  // nothing came, and the command has ended
      if (n <= 0) continue;
      ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;  // writer gone
      if (got > 0) bytes_.insert(bytes_.end(), buffer, buffer + got);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<uint8_t> bytes_;
  std::thread thread_;
};

// Makes what `out` leads to; false (the row is skipped) when that needs root and this is not.
bool make(const Kind &k, const fs::path &dir, const fs::path &out) {
  switch (k.leads) {
    case Leads::File:
      write_bytes(out, OLD);
      break;
    case Leads::Nothing:
      break;
    case Leads::LinkToFile:
      write_bytes(dir / "target", OLD);
      fs::create_symlink(dir / "target", out);
      break;
    case Leads::Fifo:
      EXPECT_EQ(::mkfifo(out.c_str(), 0600), 0) << std::strerror(errno);
      break;
    case Leads::NullDevice:
      if (::geteuid() != 0) return false;
      EXPECT_EQ(::mknod(out.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << std::strerror(errno);
      break;
    case Leads::Directory:
      fs::create_directory(out);
      break;
  }
  return true;
}

// What is there afterwards, when the command wrote `want` through `out` (what a FIFO's reader
// got is `read`).
void expect_written(const Kind &k, const Outcome &r, const fs::path &dir, const fs::path &out,
                    const std::vector<uint8_t> &want, const std::vector<uint8_t> &read) {
  if (k.leads == Leads::Directory) {
    expect_refusal(r, 1, "is a directory");
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(fs::is_empty(out));
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  if (k.leads == Leads::Fifo) {
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(read, want);
  } else if (k.leads == Leads::NullDevice) {
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
  }
  if (k.leads == Leads::Fifo || k.leads == Leads::NullDevice) {
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "its mode is not the command's to change";
  } else {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_bytes(out), want);
  }
  if (k.leads == Leads::LinkToFile) EXPECT_EQ(read_bytes(dir / "target"), OLD);
}

class Output : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    kernel_ = test_kernel(0x30000 + 5);
    write_bytes(inputs_ / "kernel", kernel_);
    Outcome r = run(pack_to(inputs_ / "image.efi"));
    ASSERT_EQ(r.status, 0) << r.err;
    image_ = read_bytes(inputs_ / "image.efi");
  }
  std::vector<std::string> pack_to(const fs::path &out) const {
    return {ZIMG, "pack", "--kernel", (inputs_ / "kernel").string(), "-o", out.string(),
            "--code-size", "0x10000", "--stub-dir", ZIMG_TEST_STUB_DIR};
  }
  // Runs the command that writes `want` to DIR/out, with `out` made as the row says.
  void check(const std::function<std::vector<std::string>(const fs::path &)> &command,
             const std::vector<uint8_t> &want) {
    const Kind &k = GetParam();
    TempDir dir;
    const fs::path out = dir / "out";
    if (!make(k, dir.path(), out)) GTEST_SKIP() << "making a device node needs root";
    std::vector<uint8_t> read;
    Outcome r;
    if (k.leads == Leads::Fifo) {
      FifoReader reader(out);
      r = run(command(out), {}, {.seconds = 60});
      read = reader.release();
    } else {
      r = run(command(out), {}, {.seconds = 60});
    }
    expect_written(k, r, dir.path(), out, want, read);
    std::vector<std::string> names = {"out"};
    if (k.leads == Leads::LinkToFile) names.push_back("target");
    EXPECT_EQ(entries(dir.path()), names) << "nothing else is left beside the output";
  }
  TempDir inputs_;
  std::vector<uint8_t> kernel_, image_;
};

TEST_P(Output, OfAPack) {
  check([this](const fs::path &out) { return pack_to(out); }, image_);
}

TEST_P(Output, OfAnExtraction) {
  check(
      [this](const fs::path &out) {
        return std::vector<std::string>{ZIMG, "inspect", (inputs_ / "image.efi").string(),
                                        "--extract", out.string()};
      },
      kernel_);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Output,
                         ::testing::Values(Kind{"File", Leads::File},
                                           Kind{"Nothing", Leads::Nothing},
                                           Kind{"LinkToFile", Leads::LinkToFile},
                                           Kind{"FifoWithAReader", Leads::Fifo},
                                           Kind{"NullDevice", Leads::NullDevice},
                                           Kind{"Directory", Leads::Directory}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
