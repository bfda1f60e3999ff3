#include "tools/zimg/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tools/zimg/interrupt.h"

extern char **environ;

namespace zimg {

namespace {

std::string first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) return line;
  return "";
}

// zimg's environment with TMPDIR replaced.
std::vector<std::string> tool_environment(const std::string &tmpdir) {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
  env.push_back("TMPDIR=" + tmpdir);
  return env;
}

std::vector<char *> pointers(const std::vector<std::string> &words) {
  std::vector<char *> out;
  for (const std::string &w : words) out.push_back(const_cast<char *>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

// The tool starts with zimg's own signal mask, in a process group of its own, reading nothing
// (a group that is not the terminal's must not wait for it) and writing to its log.
int spawn_tool(pid_t *pid, const std::vector<char *> &args, const std::vector<char *> &env,
               const std::string &log, const sigset_t &mask) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setpgroup(&attributes, 0);
  int rc = posix_spawnp(pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

Spawned::~Spawned() {
  if (pid_ <= 0) return;
  InterruptHold hold;
  tool_stop(pid_);
  interrupt_forget_tool(pid_);
}

bool Spawned::start(const std::vector<std::string> &argv, const ToolPlace &place,
                    std::string *error) {
  const std::vector<std::string> env = tool_environment(place.tmpdir);
  InterruptHold hold;
  int rc = spawn_tool(&pid_, pointers(argv), pointers(env), place.log, hold.previous());
  if (rc != 0) {
    pid_ = 0;
    *error = argv[0] + " cannot be run: " + std::strerror(rc);
    return false;
  }
  program_ = argv[0];
  log_ = place.log;
  if (!interrupt_track_tool(pid_)) {
    *error = argv[0] + " cannot be run: too many tools at once";
    return false;  // the destructor stops it
  }
  return true;
}

bool Spawned::finish(std::string *error) {
  // Wait without reaping, so that an interruption meanwhile still finds the tool to stop; the
  // reaping and the forgetting then happen together.
  siginfo_t info;
  while (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) < 0)
    if (errno != EINTR) {
      *error = program_ + ": lost track of the process: " + std::strerror(errno);
      return false;
    }
  int status = 0;
  {
    InterruptHold hold;
    tool_reap(pid_, &status);
    interrupt_forget_tool(pid_);
    pid_ = 0;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status)) + ", " +
                                            strsignal(WTERMSIG(status));
  std::string said = first_line(log_);
  *error = program_ + " failed (" + how + ")" + (said.empty() ? "" : ": " + said);
  return false;
}

bool spawn_run(const std::vector<std::string> &argv, const ToolPlace &place, std::string *error) {
  Spawned tool;
  return tool.start(argv, place, error) && tool.finish(error);
}

}  // namespace zimg
