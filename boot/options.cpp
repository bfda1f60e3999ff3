// The stub's own options, read from a private copy of the command line: the kernel gets the
// line untouched, options and all. Unknown arguments are none of the stub's business and are
// passed over in silence.
#include "boot/options.h"

#include "firmware/console.h"
#include "firmware/firmware.h"
#include "lib/text.h"

namespace zimg {

// Splits a command line into arguments and records the recognised ones in globals that code such
// as the kernel placement reads. cmdline_apply_options makes the copy, apply_arguments walks it by
// letting cmdline_split_arg cut off one name and value at a time, and apply_argument sets a flag
// or passes the value to that option's handler. The integer, integer-list and size parsers touch
// no globals.
constinit uint8_t kaslr_off = 0;
constinit uint8_t soft_reserve_ignored = 0;
constinit uint8_t initrd_off = 0;
// 1 after mem_encrypt=on, -1 after mem_encrypt=off, 0 while neither was seen.
constinit int32_t mem_encrypt_request = 0;
constinit uint8_t chunking_off = 0;
constinit uint8_t virtual_map_off = 0;
constinit uint8_t pci_quiesce_wanted = 0;

namespace {

bool is_blank(char c) { return char_is(static_cast<uint8_t>(c), CLASS_SPACE); }

void apply_efi_list(const char *list) {
  chunking_off = cmdline_list_has(list, "nochunk") ? 1 : 0;
  // Only ever raised: the platform checks may have turned the virtual map off already.
  virtual_map_off |= cmdline_list_has(list, "novamap") ? 1 : 0;
  soft_reserve_ignored = cmdline_list_has(list, "nosoftreserve") ? 1 : 0;
  if (cmdline_list_has(list, "disable_early_pci_dma")) pci_quiesce_wanted = 1;
  // Tested second, so the no_ form wins when one list holds both, whatever their order.
  if (cmdline_list_has(list, "no_disable_early_pci_dma")) pci_quiesce_wanted = 0;
  if (cmdline_list_has(list, "debug")) log_threshold = THRESHOLD_DEBUG;
}

// A value with both words counts as on; one with neither leaves the request as it was.
void apply_mem_encrypt(const char *list) {
  if (cmdline_list_has(list, "on")) mem_encrypt_request = 1;
  else if (cmdline_list_has(list, "off")) mem_encrypt_request = -1;
}

void apply_video(const char *value) {
  constexpr char PREFIX[] = "efifb:";
  constexpr size_t PREFIX_LENGTH = sizeof PREFIX - 1;
  if (strncmp(value, PREFIX, PREFIX_LENGTH) == 0) gfx_parse_request(value + PREFIX_LENGTH);
}

void apply_argument(const char *param, const char *value) {
  if (strcmp(param, "nokaslr") == 0) kaslr_off = 1;
  else if (strcmp(param, "quiet") == 0) log_threshold = THRESHOLD_QUIET;
  else if (strcmp(param, "noinitrd") == 0) initrd_off = 1;
  else if (!value) return;
  else if (strcmp(param, "mem_encrypt") == 0) apply_mem_encrypt(value);
  else if (strcmp(param, "efi") == 0) apply_efi_list(value);
  else if (strcmp(param, "video") == 0) apply_video(value);
}

void apply_arguments(char *copy) {
  char *cursor = cmdline_skip_blanks(copy);
  while (*cursor != '\0') {
    char *param = nullptr;
    char *value = nullptr;
    cursor = cmdline_split_arg(cursor, &param, &value);
    if (!value && strcmp(param, "--") == 0) return;  // the rest belongs to the kernel's init
    apply_argument(param, value);
  }
}

// Where the scan of cmdline_split_arg stopped, and the first '=' it passed.
struct ArgumentExtent {
  char *end;
  char *equals;
};

ArgumentExtent find_argument_end(char *start, bool quoted) {
  ArgumentExtent extent = {start, nullptr};
  char *p = start;
  for (; *p != '\0'; ++p) {
    if (!quoted && is_blank(*p)) break;
    if (*p == '"') quoted = !quoted;
    // Only the first '=' splits, and not one at the very start: a=b=c gives a and b=c, while =x is
    // a name without a value.
    if (*p == '=' && !extent.equals && p != start) extent.equals = p;
  }
  extent.end = p;
  return extent;
}

bool last_is_quote(const char *start, const char *end) { return end > start && end[-1] == '"'; }

}  // namespace

EFI_STATUS cmdline_apply_options(const char *line) {
  if (!line) return EFI_SUCCESS;
  // One byte of the limit is kept for the NUL, so a longer line is cut to 2047 bytes.
  size_t n = strnlen(line, CMDLINE_BYTE_LIMIT - 1);
  char *copy = nullptr;
  EFI_STATUS status =
      boot_services()->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<void **>(&copy));
  if (status != EFI_SUCCESS) return status;
  memmove(copy, line, n);
  copy[n] = '\0';
  apply_arguments(copy);
  // Names and values point into the copy, so a handler must not keep them past this call.
  boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}

char *cmdline_skip_blanks(char *text) {
  while (is_blank(*text)) ++text;
  return text;
}

// Cuts text in place and returns the start of the next argument, or the final NUL. For
// video="efifb:a b" quiet, the scan passes over the quoted blank, the value becomes efifb:a b and
// the result points at quiet.
char *cmdline_split_arg(char *text, char **param, char **value) {
  bool quoted = *text == '"';
  char *start = quoted ? text + 1 : text;
  ArgumentExtent extent = find_argument_end(start, quoted);
  char *val = nullptr;
  if (extent.equals) {
    *extent.equals = '\0';
    val = extent.equals + 1;
    if (*val == '"') {
      ++val;
      if (last_is_quote(start, extent.end)) extent.end[-1] = '\0';
    }
  }
  // Fails once the value's closing quote has become a NUL, so at most one quote is taken off the
  // end.
  if (quoted && last_is_quote(start, extent.end)) extent.end[-1] = '\0';
  *param = start;
  *value = val;
  if (*extent.end == '\0') return extent.end;
  *extent.end = '\0';
  return cmdline_skip_blanks(extent.end + 1);
}

int cmdline_list_has(const char *list, const char *word) {
  if (*list == '\0') return 0;
  size_t length = strlen(word);
  const char *item = list;
  for (;;) {
    // The byte after the match must end the item, so nochunk is not found in nochunks.
    if (strncmp(item, word, length) == 0 && (item[length] == '\0' || item[length] == ','))
      return 1;
    while (*item != '\0' && *item != ',') ++item;
    if (*item == '\0') return 0;
    ++item;
  }
}

// Moves the cursor past a comma but leaves it on a '-': for 3-5 the caller gets 3 and must step
// over the '-' itself.
int cmdline_take_int(char **cursor, int32_t *out) {
  char *text = *cursor;
  if (!text || *text == '\0') return TAKE_INT_NONE;
  bool negative = *text == '-';
  if (negative) ++text;
  const char *end = text;
  uint32_t low = static_cast<uint32_t>(text_parse_u64(text, &end, 0));
  if (negative) low = 0u - low;
  if (out) *out = static_cast<int32_t>(low);
  *cursor = const_cast<char *>(end);
  if (end == text) return TAKE_INT_NONE;
  if (*end == '-') return TAKE_INT_RANGE;
  if (*end == ',') {
    *cursor = const_cast<char *>(end + 1);
    return TAKE_INT_COMMA;
  }
  return TAKE_INT_LAST;
}

namespace {

// The values of the range s-e after s itself, into the slots from `next` on, never past the
// array. Returns how many slots the range takes; a range that runs past the array takes only
// the slots that remain.
int64_t fill_range(int32_t *ints, int32_t count, int64_t next, int64_t start, int64_t end) {
  int64_t span = end - start;
  if (count == 0) return span;
  int64_t room = count - next;
  if (span > room) span = room;
  for (int64_t i = 0; i < span; ++i) ints[next + i] = static_cast<int32_t>(start + i);
  return span;
}

}  // namespace

// ints[0] receives the number of values, which follow from ints[1]. For 1-3 with enough room,
// fill_range writes 1 and 2, then the 3 is read as the next value, leaving 3, 1, 2, 3. With count
// 0, ints[0] is scratch space and values are only counted.
char *cmdline_take_int_list(char *text, int32_t count, int32_t *ints) {
  if (count == 1 || count < 0) {
    ints[0] = 0;
    return text;
  }
  int64_t n = 1;
  for (;;) {
    int32_t *slot = count == 0 ? &ints[0] : &ints[n];
    int kind = cmdline_take_int(&text, slot);
    if (kind == TAKE_INT_NONE) break;
    if (kind == TAKE_INT_LAST) {
      ++n;
      break;
    }
    if (kind == TAKE_INT_RANGE) {
      int64_t start = *slot;
      ++text;  // the '-'; the end number is read again as the next value
      int64_t end = static_cast<int32_t>(text_parse_s64(text, nullptr, 0));
      // A falling range such as 5-3 ends the list, and its start is not counted.
      if (end < start) break;
      n += fill_range(ints, count, n, start, end);
    } else {
      ++n;
    }
    if (count != 0 && n >= count) break;
  }
  ints[0] = static_cast<int32_t>(n - 1);
  return text;
}

namespace {

unsigned size_shift(char c) {
  switch (c) {
    case 'K': case 'k': return 10;
    case 'M': case 'm': return 20;
    case 'G': case 'g': return 30;
    case 'T': case 't': return 40;
    case 'P': case 'p': return 50;
    case 'E': case 'e': return 60;
    default: return 0;
  }
}

}  // namespace

uint64_t cmdline_parse_size(const char *text, char **end) {
  const char *stop = text;
  uint64_t value = text_parse_u64(text, &stop, 0);
  unsigned shift = stop != text ? size_shift(*stop) : 0;
  if (shift != 0) {
    uint64_t scaled = value << shift;
    // Shifting back exposes lost high bits: 64M gives 67108864, but 16E would need 2^64 and
    // becomes the largest uint64_t.
    value = (scaled >> shift) == value ? scaled : ~uint64_t{0};
    ++stop;
  }
  if (end) *end = const_cast<char *>(stop);
  return value;
}

}  // namespace zimg
