// Running the link tools: an argument vector, a PATH lookup, no shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zimg {

// Runs argv[0] (looked up in PATH unless it holds a '/') with its output going to `log`.
// True when it exited with status 0; otherwise *error says which tool failed and how, with
// the first line of what it printed.
bool spawn_run(const std::vector<std::string> &argv, const std::string &log, std::string *error);

// The same in two halves, so that other work runs while the tool does: every started tool
// must be finished, which waits for it and judges it as spawn_run does.
struct Spawned {
  pid_t pid = 0;
  std::string program, log;
};
bool spawn_start(const std::vector<std::string> &argv, const std::string &log, Spawned *tool,
                 std::string *error);
bool spawn_finish(const Spawned &tool, std::string *error);

}  // namespace zimg
