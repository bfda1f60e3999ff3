// File helpers of the zimg tool: whole-file reads, a private temporary directory, and output
// that appears complete or not at all.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zimg {

// False with *error set ("cannot read FILE: reason") when the file cannot be read.
bool file_read(const std::string &path, std::vector<uint8_t> *out, std::string *error);
// A file made of several pieces (address and size), written one after another.
bool file_write(const std::string &path,
                std::initializer_list<std::pair<const uint8_t *, size_t>> pieces,
                std::string *error);
// Writes to a temporary name beside `path` and renames it into place; on failure nothing of
// it is left behind.
bool file_write_atomic(const std::string &path, const std::vector<uint8_t> &data,
                       std::string *error);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zimg
