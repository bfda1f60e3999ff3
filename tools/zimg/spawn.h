// Running the link tools: an argument vector, a PATH lookup, no shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zimg {

// Where a tool runs: its TMPDIR is zimg's private folder, so that whatever it leaves there (a
// linker that crashes leaves files of its own) goes with that folder; its output goes to `log`.
struct ToolPlace {
  std::string tmpdir, log;
};

// Runs argv[0] (looked up in PATH unless it holds a '/'). True when it exited with status 0;
// otherwise *error says which tool failed and how ("exit status 1", "signal 6, Aborted"), with
// the first line of what it printed.
bool spawn_run(const std::vector<std::string> &argv, const ToolPlace &place, std::string *error);

// The same in two halves, so that other work runs while the tool does. Each tool leads a
// process group of its own, so that stopping it stops what it started too; one that is not
// finished when this goes away (the pack failed, or ran out of memory) is stopped then.
class Spawned {
 public:
  Spawned() = default;
  ~Spawned();
  Spawned(const Spawned &) = delete;
  Spawned &operator=(const Spawned &) = delete;
  bool start(const std::vector<std::string> &argv, const ToolPlace &place, std::string *error);
  // Waits for the tool and judges it as spawn_run does.
  bool finish(std::string *error);

 private:
  pid_t pid_ = 0;
  std::string program_, log_;
};

}  // namespace zimg
