// What an interrupted zimg leaves behind: nothing. Its temporary folders, its temporary outputs
// and its running tools are tracked here; on SIGINT, SIGTERM, SIGHUP or SIGQUIT the tools (with
// whatever they started) are killed, the files removed, and zimg dies of the same signal, so
// whoever ran it sees why it stopped.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace zimg {

// Catches the four signals, except any that zimg was started with ignored (under nohup, say),
// which stay ignored as they do for compilers; and ignores SIGXFSZ, as build tools do.
void interrupt_install();

// Holds the signals off while something and its tracking change together, so that the handler
// finds each thing either wholly there and tracked or wholly gone. `previous()` is the mask
// from before, the one a tool must start with.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold &) = delete;
  InterruptHold &operator=(const InterruptHold &) = delete;
  const sigset_t &previous() const { return previous_; }

 private:
  sigset_t previous_;
};

enum class Leftover { Folder, File };

// Called with the signals held. False when the path is too long for the handler's copy or
// there is no room left; nothing is tracked then.
bool interrupt_track(Leftover kind, const char *path);
void interrupt_forget(const char *path);
// A running tool, the leader of its own process group.
bool interrupt_track_tool(pid_t group);
void interrupt_forget_tool(pid_t group);

// Waits for a tool to end and reaps it, through interruptions of the wait.
void tool_reap(pid_t pid, int *status);
// Kills a tool's whole process group and reaps the tool. Both are safe in a signal handler, so
// the handler and a pack that gives up on a tool share them.
void tool_stop(pid_t group);

// Removes a folder of plain files and the folder itself. It is safe in a signal handler, so the
// handler and the normal way out share it.
void folder_remove(const char *path);

}  // namespace zimg
