// zimg's exit statuses, the same for every command, as build tools have them.
#pragma once

namespace zimg {

constexpr int EXIT_DONE = 0;
// The work failed: a file that cannot be read or written, a tool, the link check, a bad image,
// too little memory.
constexpr int EXIT_FAILED = 1;
// The command line is wrong.
constexpr int EXIT_USAGE = 2;

}  // namespace zimg
