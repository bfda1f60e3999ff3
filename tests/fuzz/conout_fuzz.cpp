// The console writer with arbitrary bytes: every OutputString piece is non-empty,
// NUL-terminated within 128 units, at most 127 units long, never splits a surrogate pair or a
// CR LF, and nothing of the text is lost (each input byte shows up as at least one unit).
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/firmware.h"

namespace {

std::vector<std::u16string> pieces;

zimg::EFI_STATUS record_piece(zimg::EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const char16_t *s) {
  // The writer's buffer holds 128 units: a missing NUL shows as a read past it.
  size_t n = 0;
  while (s[n] != 0) ++n;
  if (n == 0 || n > 127) std::abort();
  pieces.emplace_back(s, n);
  return 0;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static zimg::EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conout{};
  static zimg::EFI_SYSTEM_TABLE table{};
  conout.OutputString = record_piece;
  table.ConOut = &conout;
  zimg::firmware_system_table = &table;

  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();
  pieces.clear();
  zimg::conout_write_utf8(text.c_str());

  if (text.empty() != pieces.empty()) std::abort();
  size_t units = 0, line_feeds = 0;
  for (char c : text) line_feeds += c == '\n';
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::u16string &p = pieces[i];
    units += p.size();
    // Only the last piece may be short of the 126 units that trigger a flush.
    if (i + 1 < pieces.size() && p.size() < 126) std::abort();
    if (is_high_surrogate(p.back()) && i + 1 < pieces.size() && pieces[i + 1][0] >= 0xDC00 &&
        pieces[i + 1][0] <= 0xDFFF)
      std::abort();
    if (p.back() == u'\r' && i + 1 < pieces.size() && pieces[i + 1][0] == u'\n') std::abort();
  }
  // A character of n bytes gives at most n units, and a line feed one more.
  if (units > text.size() + line_feeds) std::abort();
  // Nothing is dropped: even the densest sequence (3 bytes for one unit) leaves a unit.
  if (units * 3 < text.size()) std::abort();
  return 0;
}
