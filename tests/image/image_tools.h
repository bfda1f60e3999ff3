// Shared by the image tests: running the zimg command and other tools as processes, private
// temporary directories and test kernels.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace imagetest {

namespace fs = std::filesystem;

// Runs a child process to its end and hands back its exit status and both output streams, with
// whole-file helpers around it. run() points the child's stdout and stderr at files in a TempDir
// of its own, waits, then slurps them into an Outcome, so a child that writes a lot cannot block
// on a full pipe. Byte vectors pass between tests and files in binary mode, unchanged.
struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller may
// poll for output that does not exist yet.
inline std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<uint8_t> read_bytes(const fs::path &p) {
  std::string s = slurp(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline void write_bytes(const fs::path &p, const std::vector<uint8_t> &bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zimg-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place. An empty path_ marks failure and keeps
    // the destructor from removing anything.
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string &name) const { return path_ / name; }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// Starts argv with `env` added to (or replacing entries of) the environment, its standard
// output and error going to the files `out` and `err`, and the signals that zimg catches at
// their defaults whatever the test runner ignores. The process id, or -1.
inline pid_t start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &out, const std::string &err) {
  std::vector<std::string> environment;
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string &mine : env)
      replaced |= entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigemptyset(&none);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Where run() sends the standard output instead of capturing it (it is not read back then), and
// how long the command may take before it is killed and counts as not having exited (0: no
// limit), so that a command that hangs fails its test instead of stopping it.
struct RunWith {
  std::string stdout_to;
  int seconds = 0;
};

// Runs argv as start() does and waits for it; output captured.
inline Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                   const RunWith &with = {}) {
  TempDir tmp;
  std::string out = with.stdout_to.empty() ? (tmp / "out").string() : with.stdout_to;
  std::string err = (tmp / "err").string();
  Outcome r;
  pid_t pid = start(argv, env, out, err);
  if (pid < 0) return r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(with.seconds);
  while (waitpid(pid, &status, with.seconds ? WNOHANG : 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (with.stdout_to.empty()) r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Compressible runs and incompressible noise in turn, so the frame has blocks of both kinds.
inline std::vector<uint8_t> test_kernel(size_t size, unsigned seed = 1) {
  std::vector<uint8_t> k(size);
  std::mt19937 rng(seed);
  // Bytes 0 to 8191 are 1 KiB runs of the values 0 to 7, the next 8192 are noise, and runs resume
  // at 16384 with the value 16.
  for (size_t i = 0; i < size; i++) k[i] = (i / 8192) % 2 ? uint8_t(rng()) : uint8_t(i / 1024);
  return k;
}

inline size_t count_lines(const std::string &s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// How zimg refuses: `status` (2 for a command line it cannot use, 1 for work that failed),
// nothing on standard output, and one line on standard error that begins "zimg: error: " and
// says `says`.
inline void expect_refusal(const Outcome &r, int status, const std::string &says) {
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("zimg: error: ", 0), 0u) << r.err;
  EXPECT_EQ(count_lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
}

inline void expect_command_line_error(const Outcome &r, const std::string &says) {
  expect_refusal(r, 2, says);
}

// The names in a folder, sorted.
inline std::vector<std::string> entries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace imagetest
