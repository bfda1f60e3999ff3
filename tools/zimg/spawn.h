// Running the link tools: an argument vector, a PATH lookup, no shell.
#pragma once

#include <string>
#include <vector>

namespace zimg {

// Runs argv[0] (looked up in PATH unless it holds a '/') with its output going to `log`.
// True when it exited with status 0; otherwise *error says which tool failed and how, with
// the first line of what it printed.
bool spawn_run(const std::vector<std::string> &argv, const std::string &log, std::string *error);

}  // namespace zimg
