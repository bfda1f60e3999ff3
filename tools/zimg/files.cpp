#include "tools/zimg/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zimg {

namespace {

std::string reason() { return std::strerror(errno); }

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

void remove_tree(const std::string &path) {
  if (DIR *dir = opendir(path.c_str())) {
    while (dirent *e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink((path + "/" + name).c_str());
    }
    closedir(dir);
  }
  ::rmdir(path.c_str());
}

}  // namespace

bool file_read(const std::string &path, std::vector<uint8_t> *out, std::string *error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + reason();
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
    ::close(fd);
    return false;
  }
  // Read in place at the size the file has now; a file that grows meanwhile is read to its end.
  out->resize(size_t(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == out->size()) out->resize(out->size() * 2);
    ssize_t n = ::read(fd, out->data() + have, out->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + reason();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    have += size_t(n);
  }
  ::close(fd);
  out->resize(have);
  return true;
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
  if (::close(fd) != 0) {
    *error = "cannot write " + path + ": " + reason();
    return false;
  }
  return true;
}

bool file_write_atomic(const std::string &path, const std::vector<uint8_t> &data,
                       std::string *error) {
  std::string temp = path + ".zimg-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    *error = "cannot write " + path + ": " + reason();
    return false;
  }
  bool ok = write_all(fd, data.data(), data.size()) && ::fchmod(fd, 0644) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  *error = "cannot write " + path + ": " + reason();
  ::unlink(temp.c_str());
  return false;
}

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zimg-XXXXXX";
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

}  // namespace zimg
