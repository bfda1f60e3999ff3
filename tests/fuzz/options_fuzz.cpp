// The option parser and its toolkit on arbitrary 8-bit lines. Checked: the caller's line is
// never changed and never read past its NUL (it sits in an exactly-sized heap block), the
// working copy is always freed, every option value stays in its range, and the toolkit's
// results stay inside the text and the array they were given.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot/options.h"
#include "firmware/console.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace zimg;
using fuzz::check;
using fuzz::exact_copy;
using fuzz::firmware;

// Expects size to be the line's length without its NUL. The loader options are globals that
// outlive an input, so they are reset first; otherwise values left by an earlier line would be
// checked here.
void check_options(const char *line, size_t size) {
  fakefw::reset_loader_options();
  std::unique_ptr<char[]> before = exact_copy(reinterpret_cast<const uint8_t *>(line), size);
  check(cmdline_apply_options(line) == EFI_SUCCESS, "the parse succeeds");
  // The extra byte compares the NUL too, so a line of 5 characters is compared over 6 bytes.
  check(memcmp(before.get(), line, size + 1) == 0, "the line stays as it was");
  check(firmware().outstanding().empty(), "the working copy is freed");
  check(kaslr_off <= 1 && initrd_off <= 1 && chunking_off <= 1 && soft_reserve_ignored <= 1 &&
            virtual_map_off <= 1 && pci_quiesce_wanted <= 1,
        "flags are 0 or 1");
  check(mem_encrypt_request >= -1 && mem_encrypt_request <= 1, "mem_encrypt is -1, 0 or 1");
  check(log_threshold == THRESHOLD_DEFAULT || log_threshold == THRESHOLD_QUIET ||
            log_threshold == THRESHOLD_DEBUG,
        "the threshold is one of the three");
  check(gfx_request.request_kind <= GFX_REQUEST_LIST, "a known graphics request");
}

// Walks the text as a caller of the splitter would, feeding each returned rest back in as the next
// cursor until it reaches the NUL.
void check_split(char *text, size_t size) {
  char *end = text + size;
  char *cursor = cmdline_skip_blanks(text);
  while (*cursor != '\0') {
    char *param = nullptr, *value = nullptr;
    char *rest = cmdline_split_arg(cursor, &param, &value);
    // Strict progress is also what ends this loop: a rest equal to the cursor would repeat the
    // same argument forever.
    check(rest > cursor && rest <= end, "each argument moves the cursor on");
    check(param >= cursor && param <= end, "the parameter lies in the text");
    check(!value || (value > param && value <= end), "the value lies after the parameter");
    cursor = rest;
  }
}

// The list call is told of 8 slots out of 9: slot 0 takes the count, slots 1 to 7 the numbers, and
// slot 8 keeps the guard value.
void check_numbers(char *text, size_t size) {
  constexpr int32_t GUARD = 0x13572468;
  int32_t ints[9];
  for (int32_t &i : ints) i = GUARD;
  char *rest = cmdline_take_int_list(text, 8, ints);
  check(rest >= text && rest <= text + size, "the list's rest lies in the text");
  check(ints[0] >= 0 && ints[0] <= 7, "the count fits the array");
  check(ints[8] == GUARD, "nothing is written past the array");
  // A size of 0 is tried with a single int behind the pointer; its value is not checked.
  int32_t counted = 0;
  cmdline_take_int_list(text, 0, &counted);
  // Starting from null makes the range check fail if the parser never sets the end.
  char *end = nullptr;
  cmdline_parse_size(text, &end);
  check(end >= text && end <= text + size, "the size's end lies in the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  firmware();
  if (size > 4096) return 0;
  // The input need not hold a NUL, so the search is bounded; bytes a, b, NUL, c give a length of
  // 2.
  size_t length = strnlen(reinterpret_cast<const char *>(data), size);
  std::unique_ptr<char[]> line = exact_copy(data, length);
  check_options(line.get(), length);
  check_split(line.get(), length);
  // Copied afresh from the input, since check_split passes the first copy to the splitter as
  // writable text.
  std::unique_ptr<char[]> numbers = exact_copy(data, length);
  check_numbers(numbers.get(), length);
  for (const char *list : {"debug", "novamap", ""})
    check(cmdline_list_has(line.get(), list) <= 1, "list_has answers 0 or 1");
  // The fake firmware is shared by the whole run, so console text would otherwise pile up from
  // input to input.
  firmware().clear_conout();
  return 0;
}
