// The zimg command: "pack" builds an image around a kernel, "inspect" checks one and can
// unpack its kernel again.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/zimg/inspect.h"
#include "tools/zimg/pack.h"

#ifndef ZIMG_DEFAULT_STUB_DIR
#define ZIMG_DEFAULT_STUB_DIR "build/target/stub"
#endif

namespace zimg {
namespace {

constexpr int EXIT_BAD_IMAGE = 1;
constexpr int EXIT_USAGE = 2;

const char USAGE[] =
    "usage: zimg pack --kernel FILE -o OUT [--code-size BYTES] [--level N] [--stub-dir DIR]\n"
    "       zimg inspect FILE [--extract OUT]\n"
    "       zimg [pack | inspect] --help\n";

bool asks_for_help(const char *arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

int help() {
  std::fputs(USAGE, stdout);
  return 0;
}

int fail(int status, const std::string &message) {
  std::fprintf(stderr, "zimg: error: %s\n", message.c_str());
  return status;
}

// Whole-string unsigned numbers in C notation (0x... hexadecimal, 0... octal).
bool parse_number(const char *text, unsigned long long *out) {
  if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
  char *end = nullptr;
  errno = 0;
  *out = std::strtoull(text, &end, 0);
  return errno == 0 && *end == 0;
}

bool parse_pack(int argc, char **argv, PackOptions *o, std::string *error) {
  const char *env = std::getenv("ZIMG_STUB_DIR");
  o->stub_dir = env && *env ? env : ZIMG_DEFAULT_STUB_DIR;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      *error = arg.rfind("--", 0) == 0 || arg == "-o" ? arg + " needs a value"
                                                      : "unexpected argument " + arg;
      return false;
    }
    const char *value = argv[++i];
    unsigned long long n = 0;
    if (arg == "--kernel") {
      o->kernel = value;
    } else if (arg == "-o") {
      o->output = value;
    } else if (arg == "--stub-dir") {
      o->stub_dir = value;
    } else if (arg == "--code-size") {
      if (!parse_number(value, &n) || n == 0 || n % CODE_SIZE_GRANULE || n > UINT32_MAX) {
        *error = std::string("--code-size ") + value + " is not a non-zero multiple of 64 KiB";
        return false;
      }
      o->code_size = uint32_t(n);
    } else if (arg == "--level") {
      if (!parse_number(value, &n) || n < 1 || n > 22) {
        *error = std::string("--level ") + value + " is not a zstd level from 1 to 22";
        return false;
      }
      o->level = int(n);
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  if (o->kernel.empty() || o->output.empty()) {
    *error = o->kernel.empty() ? "--kernel FILE is required" : "-o OUT is required";
    return false;
  }
  return true;
}

int run_pack(int argc, char **argv) {
  PackOptions options;
  std::string error;
  if (!parse_pack(argc, argv, &options, &error) || !pack_run(options, &error))
    return fail(EXIT_USAGE, error);
  return 0;
}

int run_inspect(int argc, char **argv) {
  std::string path, extract, report, error;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--extract") {
      if (i + 1 >= argc) return fail(EXIT_USAGE, "--extract needs a value");
      extract = argv[++i];
    } else if (path.empty() && arg.rfind("--", 0) != 0) {
      path = arg;
    } else {
      return fail(EXIT_USAGE, "unexpected argument " + arg);
    }
  }
  if (path.empty()) return fail(EXIT_USAGE, "inspect needs an image FILE");
  int status = inspect_run(path, extract, &report, &error);
  if (status) return fail(EXIT_BAD_IMAGE, error);
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace zimg

int main(int argc, char **argv) {
  using namespace zimg;
  if (argc < 2) return fail(EXIT_USAGE, "no command: pack or inspect (--help shows the usage)");
  const std::string command = argv[1];
  if (asks_for_help(argv[1]) || (argc >= 3 && asks_for_help(argv[2]) &&
                                 (command == "pack" || command == "inspect")))
    return help();
  if (command == "pack") return run_pack(argc - 2, argv + 2);
  if (command == "inspect") return run_inspect(argc - 2, argv + 2);
  return fail(EXIT_USAGE, "unknown command " + command + " (--help shows the usage)");
}
