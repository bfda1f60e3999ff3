#include "tools/zimg/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>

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

}  // namespace

bool spawn_start(const std::vector<std::string> &argv, const std::string &log, Spawned *tool,
                 std::string *error) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&tool->pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = argv[0] + " cannot be run: " + std::strerror(rc);
    return false;
  }
  tool->program = argv[0];
  tool->log = log;
  return true;
}

bool spawn_finish(const Spawned &tool, std::string *error) {
  int status = 0;
  while (waitpid(tool.pid, &status, 0) < 0)
    if (errno != EINTR) {
      *error = tool.program + ": lost track of the process: " + std::strerror(errno);
      return false;
    }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  std::string said = first_line(tool.log);
  *error = tool.program + " failed (" + how + ")" + (said.empty() ? "" : ": " + said);
  return false;
}

bool spawn_run(const std::vector<std::string> &argv, const std::string &log, std::string *error) {
  Spawned tool;
  return spawn_start(argv, log, &tool, error) && spawn_finish(tool, error);
}

}  // namespace zimg
