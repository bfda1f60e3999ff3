// The command line: the first line of the image's UTF-16 load options as UTF-8, measured
// before anything is made of it and cut at a blank when it would not fit the kernel's limit.
#include "boot/cmdline_fetch.h"

#include "boot/options.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/format.h"
#include "firmware/measure.h"
#include "lib/text.h"

namespace zimg {

constinit const char BUILTIN_COMMAND_LINE[] = "";

namespace {

bool is_high_surrogate(CHAR16 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(CHAR16 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-8 bytes of units[i] (with its partner when a pair starts there) and the units used.
// A high surrogate that ends the options never reaches the line; other lone surrogates
// become U+FFFD.
uint32_t unit_width(const CHAR16 *units, uint32_t count, uint32_t i, uint32_t *used) {
  CHAR16 u = units[i];
  *used = 1;
  if (u <= 0x7F) return 1;
  if (u <= 0x7FF) return 2;
  if (!is_high_surrogate(u)) return 3;
  if (i + 1 == count) return 0;
  if (!is_low_surrogate(units[i + 1])) return 3;
  *used = 2;
  return 4;
}

// The UTF-8 length of the first line, cut after the last blank outside double quotes when
// the whole would reach the limit; the kernel would refuse a longer one.
uint32_t first_line_length(const CHAR16 *units, uint32_t count) {
  uint32_t total = 0, cut = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < count;) {
    CHAR16 u = units[i];
    if (u == 0 || u == '\n') return total;
    if (u == '"') quoted = !quoted;
    else if (u <= 0x7F && !quoted && char_is(static_cast<uint8_t>(u), CLASS_SPACE)) cut = total;
    uint32_t used = 1;
    total += unit_width(units, count, i, &used);
    i += used;
    if (total >= CMDLINE_BYTE_LIMIT) {
      log_emit(SEVERITY_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
               static_cast<int>(cut));
      return cut;
    }
  }
  return total;
}

EFI_STATUS fail_with(const char *message, EFI_STATUS status, char *line) {
  log_emit(message);
  boot_services()->FreePool(line);
  return status;
}

}  // namespace

char *cmdline_from_load_options(EFI_LOADED_IMAGE_PROTOCOL *image) {
  uint32_t size = image->LoadOptionsSize;
  const CHAR16 *units = static_cast<const CHAR16 *>(image->LoadOptions);
  // Every raw byte as the firmware gave it, before any of it is interpreted.
  if (size != 0 && units) measure_buffer(units, size, MEASURE_EVENT_LOAD_OPTIONS);
  uint32_t length = units ? first_line_length(units, size / 2) : 0;
  char *line = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, length + 1,
                                    reinterpret_cast<void **>(&line)) != EFI_SUCCESS)
    return nullptr;
  fmt_render(line, length + 1, "%.*ls", static_cast<int32_t>(length), units);
  return line;
}

EFI_STATUS cmdline_fetch(EFI_LOADED_IMAGE_PROTOCOL *image, char **out) {
  char *line = cmdline_from_load_options(image);
  if (!line) {
    log_emit(SEVERITY_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = cmdline_apply_options(line);
  if (status != EFI_SUCCESS)
    return fail_with(SEVERITY_ERROR "ERROR: Failed to parse EFI load options\n", status, line);
  if (line[0] == '\0') {
    status = cmdline_apply_options(BUILTIN_COMMAND_LINE);
    if (status != EFI_SUCCESS)
      return fail_with(SEVERITY_ERROR "ERROR: Failed to parse built-in command line\n", status,
                       line);
  }
  *out = line;
  return EFI_SUCCESS;
}

}  // namespace zimg
