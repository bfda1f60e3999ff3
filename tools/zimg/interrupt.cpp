#include "tools/zimg/interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace zimg {

namespace {

constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handler may run at any instruction of the command, so what it reads lives in fixed
// storage that it never has to allocate or lock: one temporary folder and one temporary
// output at a time in practice, two tools at once.
struct TrackedPath {
  bool used;
  Leftover kind;
  char text[PATH_MAX];
};
constinit TrackedPath tracked_paths[4] = {};
constinit pid_t tracked_tools[4] = {};

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : CAUGHT) sigaddset(&set, sig);
  return set;
}

// Only async-signal-safe calls from here on: the command stopped wherever it was.
void on_signal(int sig) {
  for (pid_t group : tracked_tools)
    if (group > 0) tool_stop(group);
  // The tools are gone, so nothing writes into the folders any more.
  for (const TrackedPath &p : tracked_paths)
    if (p.used) {
      if (p.kind == Leftover::Folder)
        folder_remove(p.text);
      else
        unlink(p.text);
    }
  signal(sig, SIG_DFL);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  sigprocmask(SIG_UNBLOCK, &self, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// One pass over the folder; unlinking while reading may hide entries, so the caller repeats.
void unlink_entries(int dir) {
  alignas(8) char buffer[4096];
  ssize_t n;
  while ((n = getdents64(dir, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
      const char *name = entry->d_name;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) unlinkat(dir, name, 0);
      at += entry->d_reclen;
    }
  }
}

}  // namespace

void interrupt_install() {
  // A write past the file-size limit then fails with EFBIG and takes the usual way out, which
  // cleans up, instead of killing zimg where it stands; the tools inherit this.
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = on_signal;
  action.sa_mask = caught_set();  // one cleanup, whatever arrives while it runs
  for (int sig : CAUGHT) {
    struct sigaction before = {};
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

InterruptHold::InterruptHold() {
  sigset_t set = caught_set();
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

InterruptHold::~InterruptHold() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool interrupt_track(Leftover kind, const char *path) {
  if (std::strlen(path) >= PATH_MAX) return false;
  for (TrackedPath &p : tracked_paths)
    if (!p.used) {
      std::strcpy(p.text, path);
      p.kind = kind;
      p.used = true;
      return true;
    }
  return false;
}

void interrupt_forget(const char *path) {
  for (TrackedPath &p : tracked_paths)
    if (p.used && std::strcmp(p.text, path) == 0) {
      p.used = false;
      return;
    }
}

bool interrupt_track_tool(pid_t group) {
  for (pid_t &slot : tracked_tools)
    if (slot == 0) {
      slot = group;
      return true;
    }
  return false;
}

void interrupt_forget_tool(pid_t group) {
  for (pid_t &slot : tracked_tools)
    if (slot == group) slot = 0;
}

void tool_reap(pid_t pid, int *status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

void tool_stop(pid_t group) {
  kill(-group, SIGKILL);
  tool_reap(group, nullptr);
}

void folder_remove(const char *path) {
  for (int pass = 0; pass < 4; pass++) {
    if (rmdir(path) == 0 || errno != ENOTEMPTY) return;
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    unlink_entries(dir);
    close(dir);
  }
  rmdir(path);
}

}  // namespace zimg
