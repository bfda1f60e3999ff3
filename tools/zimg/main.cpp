// The zimg command: "pack" builds an image around a kernel, "inspect" checks one and can
// unpack its kernel again.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tools/zimg/exit_status.h"
#include "tools/zimg/files.h"
#include "tools/zimg/inspect.h"
#include "tools/zimg/interrupt.h"
#include "tools/zimg/pack.h"

#ifndef ZIMG_DEFAULT_STUB_DIR
#define ZIMG_DEFAULT_STUB_DIR "build/target/stub"
#endif

namespace zimg {
namespace {

const char USAGE[] =
    "usage: zimg pack --kernel FILE -o OUT [--code-size BYTES] [--level N] [--stub-dir DIR]\n"
    "       zimg inspect FILE [--extract OUT]\n"
    "       zimg [pack | inspect] --help\n"
    "\n"
    "pack compresses the kernel FILE into one zstd frame and links the stub around it into the\n"
    "UEFI application OUT.\n"
    "  --kernel FILE      a raw kernel image, entered at its first byte with x0 holding the\n"
    "                     address of the device tree\n"
    "  -o OUT             the image to write\n"
    "  --code-size BYTES  the length of the kernel's code region, from its first byte, a\n"
    "                     multiple of 64 KiB (0x10000); default 0x36a0000, with a warning\n"
    "  --level N          the zstd level, 1 to 22; default 19\n"
    "  --stub-dir DIR     the stub directory; default $ZIMG_STUB_DIR, else\n"
    "                     " ZIMG_DEFAULT_STUB_DIR "\n"
    "inspect checks the image FILE and describes it; --extract OUT writes its kernel to OUT.\n"
    "Exit status: 0 done, 1 the work failed, 2 a wrong command line.\n";

// The options that take a value, which is theirs whatever it looks like.
const char *const PACK_OPTIONS[] = {"--kernel", "-o", "--stub-dir", "--code-size", "--level"};
const char *const INSPECT_OPTIONS[] = {"--extract"};

bool asks_for_help(const char *arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

template <size_t N>
bool one_of(const std::string &arg, const char *const (&names)[N]) {
  for (const char *name : names)
    if (arg == name) return true;
  return false;
}

// Asked for help anywhere among the words, except as an option's value.
bool help_requested(const std::string &command, int argc, char **argv) {
  for (int i = 0; i < argc; i++) {
    if (asks_for_help(argv[i])) return true;
    if (command == "pack" ? one_of(argv[i], PACK_OPTIONS) : one_of(argv[i], INSPECT_OPTIONS)) i++;
  }
  return false;
}

int fail(int status, const std::string &message) {
  std::fprintf(stderr, "zimg: error: %s\n", message.c_str());
  return status;
}

// Standard output that cannot take all of it (a full disk, a closed pipe's reader gone) is a
// failure like any other write: the flush is where a buffered write shows that it failed.
bool write_stdout(const std::string &text, std::string *error) {
  errno = 0;
  const bool written = std::fputs(text.c_str(), stdout) >= 0;
  if (std::fflush(stdout) == 0 && written && !std::ferror(stdout)) return true;
  *error = std::string("cannot write the standard output: ") +
           (errno ? std::strerror(errno) : "write error");
  return false;
}

int print(const std::string &text) {
  std::string error;
  return write_stdout(text, &error) ? EXIT_DONE : fail(EXIT_FAILED, error);
}

// Whole-string unsigned numbers: in C notation (0x... hexadecimal, 0... octal), or decimal only.
bool parse_number(const char *text, int base, unsigned long long *out) {
  if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
  if (base == 10)
    for (const char *c = text; *c; c++)
      if (*c < '0' || *c > '9') return false;
  char *end = nullptr;
  errno = 0;
  *out = std::strtoull(text, &end, base);
  return errno == 0 && *end == 0;
}

// A word that is not a known option: named as unknown when it looks like an option at all.
std::string not_an_option(const std::string &arg) {
  return (arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ") + arg;
}

bool parse_pack_value(const std::string &arg, const char *value, PackOptions *o,
                      std::string *error) {
  unsigned long long n = 0;
  if (arg == "--kernel") {
    o->kernel = value;
  } else if (arg == "-o") {
    o->output = value;
  } else if (arg == "--stub-dir") {
    o->stub_dir = value;
  } else if (arg == "--code-size") {
    if (!parse_number(value, 0, &n) || n == 0 || n % CODE_SIZE_GRANULE || n > UINT32_MAX) {
      *error = std::string("--code-size ") + value + " is not a non-zero multiple of 64 KiB";
      return false;
    }
    o->code_size = uint32_t(n);
    o->code_size_given = true;
  } else {
    if (!parse_number(value, 10, &n) || n < 1 || n > 22) {
      *error = std::string("--level ") + value + " is not a zstd level from 1 to 22";
      return false;
    }
    o->level = int(n);
  }
  return true;
}

bool parse_pack(int argc, char **argv, PackOptions *o, std::string *error) {
  const char *env = std::getenv("ZIMG_STUB_DIR");
  o->stub_dir = env && *env ? env : ZIMG_DEFAULT_STUB_DIR;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (!one_of(arg, PACK_OPTIONS)) {
      *error = not_an_option(arg);
      return false;
    }
    if (i + 1 >= argc || !*argv[i + 1]) {
      *error = arg + " needs a value";
      return false;
    }
    if (!parse_pack_value(arg, argv[++i], o, error)) return false;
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
  if (!parse_pack(argc, argv, &options, &error)) return fail(EXIT_USAGE, error);
  int status = pack_run(options, &error);
  return status ? fail(status, error) : EXIT_DONE;
}

int run_inspect(int argc, char **argv) {
  std::string path, extract, error;
  for (int i = 0; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--extract") {
      if (i + 1 >= argc || !*argv[i + 1]) return fail(EXIT_USAGE, "--extract needs a value");
      extract = argv[++i];
    } else if (path.empty() && (arg.size() < 2 || arg[0] != '-')) {
      path = arg;
    } else {
      return fail(EXIT_USAGE, not_an_option(arg));
    }
  }
  if (path.empty()) return fail(EXIT_USAGE, "inspect needs an image FILE");
  if (!extract.empty() && file_same(path, extract))
    return fail(EXIT_USAGE,
                "--extract " + extract + " is the image itself: extracting would replace it");
  int status = inspect_run(path, extract, write_stdout, &error);
  return status ? fail(status, error) : EXIT_DONE;
}

int run(int argc, char **argv) {
  if (argc < 2) return fail(EXIT_USAGE, "no command: pack or inspect (--help shows the usage)");
  const std::string command = argv[1];
  if (asks_for_help(argv[1])) return print(USAGE);
  if (command != "pack" && command != "inspect")
    return fail(EXIT_USAGE, "unknown command " + command + " (--help shows the usage)");
  if (help_requested(command, argc - 2, argv + 2)) return print(USAGE);
  interrupt_install();
  try {
    return command == "pack" ? run_pack(argc - 2, argv + 2) : run_inspect(argc - 2, argv + 2);
  } catch (const std::bad_alloc &) {
    // Unwinding has removed whatever the command had made so far. No new string: memory is
    // what is short.
    std::fprintf(stderr, "zimg: error: not enough memory to %s\n", argv[1]);
    return EXIT_FAILED;
  }
}

}  // namespace
}  // namespace zimg

int main(int argc, char **argv) { return zimg::run(argc, argv); }
