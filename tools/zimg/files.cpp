/*
 * Reads whole regular files, writes files piece by piece, and builds outputs under a temporary
 * name that a rename puts in place. A PendingOutput goes through open, write and place; a failure
 * on the way, or destruction, ends in discard(), which does nothing once the output is placed.
 * Temporary names are registered with interrupt_track as soon as they exist and forgotten once
 * renamed or removed, with an InterruptHold around each such change. Errors are texts built from
 * errno, so the order of calls before a message matters.
 */
#include "tools/zimg/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/zimg/interrupt.h"

namespace zimg {

namespace {

std::string reason() { return std::strerror(errno); }

// write(2) may take fewer bytes than asked, so the loop goes on from where it stopped. A result of
// 0 counts as failure, since repeating it could go on for ever.
bool write_all(int fd, const uint8_t *data, size_t size) {
  while (size) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// What a new file gets from open(2) with 0666: the umask's say, as for a compiler's output.
mode_t creation_mode() {
  // The mask can only be learnt by setting it, hence the 0 that is replaced at once. A umask of
  // 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::open(const std::string &path, std::string *error) {
  path_ = path;
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; what is not a
  // regular file is refused anyway, and for one that is the flag is dropped again.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    *error = "cannot read " + path + ": " + reason();
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
    return false;
  }
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = "cannot read " + path + ": " + reason();
    return false;
  }
  size_ = uint64_t(st.st_size);
  return true;
}

bool InputFile::read(std::vector<uint8_t> *out, uint64_t limit, std::string *error) {
  // Read in place at the size the file has now; a file that grows meanwhile is read to its end.
  out->resize(size_t(size_ < limit ? size_ : limit) + 1);
  size_t have = 0;
  for (;;) {
    // The buffer has one byte more than expected, so a 100-byte file gets 101 and its end shows as
    // a read of 0 without growing. With a limit of 100, filling all 101 proves the file too long;
    // below the limit the buffer doubles.
    if (have == out->size()) {
      if (have > limit) break;
      out->resize(out->size() * 2);
    }
    ssize_t n = ::read(fd_, out->data() + have, out->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path_ + ": " + reason();
      return false;
    }
    if (n == 0) break;
    have += size_t(n);
  }
  if (have > limit) {
    *error = path_ + " grew past " + std::to_string(limit) + " bytes while it was read";
    return false;
  }
  out->resize(have);
  return true;
}

bool file_read(const std::string &path, std::vector<uint8_t> *out, std::string *error) {
  InputFile in;
  // One below the maximum, so that the spare byte read() adds to its limit cannot wrap to 0.
  return in.open(path, error) && in.read(out, UINT64_MAX - 1, error);
}

bool file_write(const std::string &path,
                std::initializer_list<std::pair<const uint8_t *, size_t>> pieces,
                std::string *error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  for (const auto &[data, size] : pieces) ok = ok && write_all(fd, data, size);
  if (!ok) {
    *error = "cannot write " + path + ": " + reason();
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    *error = "cannot write " + path + ": " + reason();
    return false;
  }
  return true;
}

bool file_same(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

PendingOutput::~PendingOutput() { discard(); }

bool PendingOutput::open(const std::string &path, std::string *error) {
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *error = "cannot write " + path + ": it is a directory";
    return false;
  }
  path_ = path;
  if (exists && !S_ISREG(st.st_mode)) return open_direct(path, error);
  temp_ = path + ".zimg-XXXXXX";
  InterruptHold hold;
  fd_ = ::mkstemp(temp_.data());
  if (fd_ < 0) {
    *error = "cannot write " + path + ": " + reason();
    // mkstemp created nothing, so discard() must find no name to unlink.
    temp_.clear();
    return false;
  }
  if (!interrupt_track(Leftover::File, temp_.c_str())) {
    discard();
    *error = "cannot write " + path + ": " + std::strerror(ENAMETOOLONG);
    return false;
  }
  return true;
}

// A device, FIFO or socket is not ours to replace or to chmod: the output goes into it as it is.
// A FIFO waits here for its reader, as it would for any writer.
bool PendingOutput::open_direct(const std::string &path, std::string *error) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    *error = "cannot write " + path + ": " + reason();
    return false;
  }
  direct_ = true;
  return true;
}

bool PendingOutput::write(const std::vector<uint8_t> &data, std::string *error) {
  // mkstemp creates the file with mode 0600, so the usual mode is set here, while the descriptor
  // is still open.
  bool ok = write_all(fd_, data.data(), data.size()) &&
            (direct_ || ::fchmod(fd_, creation_mode()) == 0);
  ok = (::close(fd_) == 0) && ok;
  fd_ = -1;
  if (ok) return true;
  *error = "cannot write " + path_ + ": " + reason();
  discard();
  return false;
}

bool PendingOutput::place(std::string *error) {
  if (direct_) return true;
  InterruptHold hold;
  if (::rename(temp_.c_str(), path_.c_str()) == 0) {
    interrupt_forget(temp_.c_str());
    // The file now belongs to the output's name; with temp_ empty the destructor leaves it alone.
    temp_.clear();
    return true;
  }
  *error = "cannot write " + path_ + ": " + reason();
  // Comes after the message, because the calls in discard() can change errno.
  discard();
  return false;
}

void PendingOutput::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (temp_.empty()) return;
  InterruptHold hold;
  ::unlink(temp_.c_str());
  // Forgotten only after the unlink, so the name stays registered as long as the file may exist.
  interrupt_forget(temp_.c_str());
  temp_.clear();
}

TempDir::TempDir() {
  const char *env = std::getenv("TMPDIR");
  const std::string base = env && *env ? env : "/tmp";
  std::string pattern = base + "/zimg-XXXXXX";
  InterruptHold hold;
  if (!::mkdtemp(pattern.data())) {
    error_ = "cannot create a temporary directory in " + base + ": " + reason();
  } else if (interrupt_track(Leftover::Folder, pattern.c_str())) {
    // Set only on full success: ok() and the destructor both go by path_ being non-empty.
    path_ = pattern;
  } else {
    ::rmdir(pattern.c_str());
    error_ = "cannot create a temporary directory in " + base + ": " + std::strerror(ENAMETOOLONG);
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  InterruptHold hold;
  folder_remove(path_.c_str());
  interrupt_forget(path_.c_str());
}

}  // namespace zimg
