// zimg's own conventions: asked for help it prints the usage on standard output and succeeds;
// a command line it cannot use is one line on standard error and status 2, work that fails is
// status 1, and no output ever replaces the input it is made from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "tests/image/image_tools.h"

namespace {

using namespace imagetest;

TEST(Command, HelpIsTheUsageOnStandardOutput) {
  // The rows put the help request first, after a command, and behind arguments that could not be
  // used as they stand: a level of 99 is above zstd's range, and `k` and `image.efi` are files
  // this test never makes. Help has to win before any of that is judged.
  const std::vector<std::vector<std::string>> asks = {
      {"--help"},
      {"-h"},
      {"pack", "--help"},
      {"inspect", "-h"},
      {"pack", "--kernel", "k", "-o", "x", "--help"},
      {"pack", "--level", "99", "-h"},
      {"inspect", "image.efi", "--extract", "out", "--help"}};
  for (const auto &ask : asks) {
    SCOPED_TRACE(ask.back() + " after " + std::to_string(ask.size() - 1) + " words");
    std::vector<std::string> argv = {ZIMG_TOOL};
    argv.insert(argv.end(), ask.begin(), ask.end());
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind from position 0 can match only at the very start, so it gives 0 for a usage that opens
    // the output and npos for one with anything before it.
    EXPECT_EQ(r.out.rfind("usage: zimg pack --kernel FILE -o OUT", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n       zimg inspect FILE [--extract OUT]\n"), std::string::npos);
    // What the kernel must be and what is assumed when nothing is said.
    for (const char *says : {"raw kernel image, entered at its first byte with x0", "code region",
                             "multiple of 64 KiB", "default 0x36a0000", "default 19",
                             "$ZIMG_STUB_DIR"})
      EXPECT_NE(r.out.find(says), std::string::npos) << says;
  }
}

// A value belongs to its option, whatever it looks like: `-o --help` names a file, as it does
// for a linker.
TEST(Command, AnOptionsValueIsNeverAHelpRequest) {
  TempDir dir;
  write_bytes(dir / "kernel", test_kernel(0x20000));
  // The shell takes the folder as `$0` and the tool with its arguments as `"$@"`, so bare names
  // such as `-h` resolve inside the folder. exec puts the tool in the shell's place, so its exit
  // status is the one seen. A relative tool or stub path would be resolved after the cd.
  const std::vector<std::string> in_dir = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                           dir.path().string(), ZIMG_TOOL};
  auto zimg = [&](const std::vector<std::string> &args) {
    std::vector<std::string> argv = in_dir;
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  };
  const std::vector<std::string> stub = {"--code-size", "0x10000", "--stub-dir",
                                         ZIMG_TEST_STUB_DIR};
  // The stub options go behind the caller's words, so args must end with a complete option; a
  // trailing option without its value would swallow `--code-size`.
  auto pack = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "pack");
    args.insert(args.end(), stub.begin(), stub.end());
    return zimg(args);
  };
  // This must run before the extraction below, which creates a file named `-h`; until then the
  // name leads nowhere and the read fails.
  expect_refusal(pack({"--kernel", "-h", "-o", "out"}), 1, "cannot read -h");
  Outcome packed = pack({"--kernel", "kernel", "-o", "--help"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out, "");
  EXPECT_TRUE(fs::is_regular_file(dir / "--help"));
  // The image is given as `./--help` because it is a positional argument here, where a bare
  // `--help` would ask for the usage.
  Outcome extracted = zimg({"inspect", "./--help", "--extract", "-h"});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(read_bytes(dir / "-h"), test_kernel(0x20000));
  expect_command_line_error(pack({"--kernel", "kernel", "-o", "out", "--level", "-h"}),
                            "--level -h is not a zstd level");
}

TEST(Command, AnUnusableCommandLineIsOneLineAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  };
  // An empty value counts as a missing one, and the first word is taken as the command even when
  // it looks like an option. The files named are never created, so these mistakes must be found
  // before any file is opened: an unreadable kernel would give status 1, not 2.
  const Case cases[] = {
      {{}, "no command"},
      {{"unpack"}, "unknown command unpack"},
      {{"--kernel", "k"}, "unknown command --kernel"},
      {{"pack", "--kernel"}, "--kernel needs a value"},
      {{"pack", "--kernel", "k", "-o", ""}, "-o needs a value"},
      {{"inspect", "image.efi", "--extract", ""}, "--extract needs a value"},
      {{"inspect"}, "needs an image"},
      {{"pack", "--kernel", "k", "-o", "x", "--fast"}, "unknown option --fast"},
      {{"pack", "--kernel", "k", "stray", "-o", "x"}, "unexpected argument stray"},
      {{"inspect", "image.efi", "--fast"}, "unknown option --fast"},
      {{"inspect", "image.efi", "other.efi"}, "unexpected argument other.efi"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {ZIMG_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    expect_command_line_error(run(argv), c.says);
  }
}

TEST(Command, WorkThatFailsIsOneLineAndStatus1) {
  TempDir dir;
  // Two bytes can be read but are too short for an image, so this refusal comes from the contents
  // and names the file, unlike the missing file's.
  write_bytes(dir / "junk.efi", {'M', 'Z'});
  const std::string missing = (dir / "none").string(), junk = (dir / "junk.efi").string();
  expect_refusal(run({ZIMG_TOOL, "inspect", missing}), 1, "cannot read");
  expect_refusal(run({ZIMG_TOOL, "inspect", junk}), 1, junk);
  expect_refusal(run({ZIMG_TOOL, "pack", "--kernel", missing, "-o", (dir / "out").string(),
                      "--code-size", "0x10000", "--stub-dir", ZIMG_TEST_STUB_DIR}),
                 1, "cannot read");
  write_bytes(dir / "kernel", test_kernel(0x20000));
  // The kernel is usable this time, so the one thing left to fail is the temporary directory,
  // which TMPDIR places under a path that does not exist.
  expect_refusal(run({ZIMG_TOOL, "pack", "--kernel", (dir / "kernel").string(), "-o",
                      (dir / "out").string(), "--code-size", "0x10000", "--stub-dir",
                      ZIMG_TEST_STUB_DIR},
                     {"TMPDIR=" + missing}),
                 1, "cannot create a temporary directory in " + missing + ": No such file");
  // No failed pack may leave an `out` behind, not even a partial one.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"junk.efi", "kernel"}));
}

// Standard output is written like any file: a report or a usage that does not get there is a
// failure, not a success.
TEST(Command, AStandardOutputThatCannotBeWrittenIsAFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  TempDir dir;
  const fs::path full = dir / "full";
  // On Linux, character device 1:7 is the one whose writes fail with ENOSPC, the source of the
  // message expected below. A private node keeps the system's own out of reach should the tool
  // replace its output.
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0) << std::strerror(errno);
  write_bytes(dir / "kernel", test_kernel(0x20000));
  const std::string image = (dir / "image.efi").string();
  ASSERT_EQ(run({ZIMG_TOOL, "pack", "--kernel", (dir / "kernel").string(), "-o", image,
                 "--code-size", "0x10000", "--stub-dir", ZIMG_TEST_STUB_DIR})
                .status,
            0);
  // A report that cannot be delivered leaves no extracted kernel behind either.
  const std::string extracted = (dir / "extracted").string();
  // The first element spells out its type because the list's element type is deduced from it; the
  // plain braces after it convert to that type.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"},
        {"pack", "-h"},
        {"inspect", image},
        {"inspect", image, "--extract", extracted}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> argv = {ZIMG_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    expect_refusal(run(argv, {}, {.stdout_to = full.string()}), 1,
                   "cannot write the standard output: No space left on device");
  }
  // The tool must have written to the node, not put a regular file in its place.
  EXPECT_TRUE(fs::is_character_file(full));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"full", "image.efi", "kernel"}));
}

// Packing a kernel onto itself or onto a file of the stub directory, or extracting an image onto
// itself, would lose a file the command reads, under any name that leads to it; and the stub
// directory must still pack afterwards.
TEST(Command, AnOutputThatIsItsOwnInputIsRefused) {
  TempDir dir;
  const std::vector<uint8_t> original = test_kernel(0x20000);
  write_bytes(dir / "input", original);
  // Both names reach the kernel by another path, one sharing its inode and one through a link, so
  // comparing path strings would miss them.
  fs::create_hard_link(dir / "input", dir / "hard");
  fs::create_symlink(dir / "input", dir / "soft");
  const fs::path stub = dir / "stub";
  fs::copy(ZIMG_TEST_STUB_DIR, stub, fs::copy_options::recursive);
  // The archive signature alone is a valid empty archive: it gives the `libfdt.a` row a file to
  // aim at, and the closing pack can still succeed with it in place.
  write_bytes(stub / "libfdt.a", {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'});  // no members
  fs::create_symlink(stub / "header.o", dir / "header-link");
  // The iterator does not descend, hence one loop per folder. is_regular_file follows links, so
  // `soft` and `header-link` are recorded too, with the bytes of their targets.
  std::map<std::string, std::vector<uint8_t>> before;
  for (const auto &e : fs::directory_iterator(dir.path()))
    if (fs::is_regular_file(e.path())) before[e.path().string()] = read_bytes(e.path());
  for (const auto &e : fs::directory_iterator(stub))
    if (fs::is_regular_file(e.path())) before[e.path().string()] = read_bytes(e.path());

  struct Case {
    const char *output;  // below the test's folder
    const char *says;
  };
  const Case cases[] = {
      {"input", "is the kernel itself"},
      {"hard", "is the kernel itself"},
      {"soft", "is the kernel itself"},
      {"stub/zimg.ld", "is zimg.ld of the stub directory"},
      {"stub/header.o", "is header.o of the stub directory"},
      {"header-link", "is header.o of the stub directory"},
      {"stub/libzimg_stub.a", "is libzimg_stub.a of the stub directory"},
      {"stub/check-link", "is check-link of the stub directory"},
      {"stub/libfdt.a", "is libfdt.a of the stub directory"},
  };
  const std::string input = (dir / "input").string();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    const std::string out = (dir / c.output).string();
    expect_command_line_error(run({ZIMG_TOOL, "pack", "--kernel", input, "-o", out, "--code-size",
                                   "0x10000", "--stub-dir", stub.string()}),
                              c.says);
  }
  // The input is a raw kernel rather than a packed image, so the clash of names has to be noticed
  // before the contents are judged.
  for (const char *name : {"input", "hard", "soft"})
    expect_command_line_error(
        run({ZIMG_TOOL, "inspect", input, "--extract", (dir / name).string()}),
        "is the image itself");
  for (const auto &[path, bytes] : before) EXPECT_EQ(read_bytes(path), bytes) << path;
  // Reading through a link gives the same bytes even if a copy had replaced it, so the links are
  // checked separately.
  EXPECT_TRUE(fs::is_symlink(dir / "soft"));
  EXPECT_TRUE(fs::is_symlink(dir / "header-link"));
  // The same command with a harmless output succeeds, which shows that the output alone caused the
  // refusals above.
  Outcome r = run({ZIMG_TOOL, "pack", "--kernel", input, "-o", (dir / "out.efi").string(),
                   "--code-size", "0x10000", "--stub-dir", stub.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"hard", "header-link", "input", "out.efi", "soft", "stub"}));
}

}  // namespace
