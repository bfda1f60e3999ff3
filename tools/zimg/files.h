// File helpers of the zimg tool: inputs sized before they are read, a private temporary
// directory, and output that appears complete or not at all.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zimg {

// An input opened and sized first, so that a size the caller refuses costs no reading.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  // False with *error set ("cannot read FILE: reason") unless it is a readable regular file;
  // a FIFO without a writer is refused at once instead of waiting for one.
  bool open(const std::string &path, std::string *error);
  uint64_t size() const { return size_; }
  // Reads to the end; a file that grows meanwhile past `limit` bytes is refused.
  bool read(std::vector<uint8_t> *out, uint64_t limit, std::string *error);

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole file, whatever its size.
bool file_read(const std::string &path, std::vector<uint8_t> *out, std::string *error);
// A file made of several pieces (address and size), written one after another.
bool file_write(const std::string &path,
                std::initializer_list<std::pair<const uint8_t *, size_t>> pieces,
                std::string *error);
// True when both names lead to one existing file (a hard link or a symbolic link counts).
bool file_same(const std::string &a, const std::string &b);

// An output written under a temporary name beside its own and renamed into place once whole.
// It is opened before the work, so that an output that cannot be written fails at once; until
// placed, failing or being interrupted leaves nothing of it, and a file already there under
// the output's name stays as it was. The file's mode follows the umask.
// As for a linker's output, the name is judged by what it leads to: a regular file or nothing
// gets the temporary file and the rename (a symbolic link to a file is replaced, not followed);
// a device, a FIFO or a socket is opened and written straight into (a socket cannot be opened,
// so that fails), never replaced; a directory is refused.
class PendingOutput {
 public:
  PendingOutput() = default;
  ~PendingOutput();
  PendingOutput(const PendingOutput &) = delete;
  PendingOutput &operator=(const PendingOutput &) = delete;
  bool open(const std::string &path, std::string *error);
  // The whole content, written but not yet in place: what can still fail then is the rename.
  bool write(const std::vector<uint8_t> &data, std::string *error);
  // Puts what write() wrote in place under the output's name.
  bool place(std::string *error);
  bool commit(const std::vector<uint8_t> &data, std::string *error) {
    return write(data, error) && place(error);
  }

 private:
  bool open_direct(const std::string &path, std::string *error);
  void discard();
  std::string path_, temp_;
  int fd_ = -1;
  bool direct_ = false;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction or
// when zimg is interrupted.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  bool ok() const { return !path_.empty(); }
  // Unless ok(): "cannot create a temporary directory in BASE: reason".
  const std::string &error() const { return error_; }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_, error_;
};

}  // namespace zimg
