// Just enough of the flattened device tree format to read what the stub handed over.
#include "tests/e2e/kernel/kernel.h"

namespace zimg::zk {
namespace {

// Walks a flattened device tree in place, without copying property data. fdt_open fills an FdtView
// from the header, fdt_next moves an FdtCursor forward one token at a time while keeping its path
// current, and the two find functions loop over fdt_next until they match or reach END. Results
// point into the blob, so it must outlive them.
constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t TOKEN_BEGIN_NODE = 1;
constexpr uint32_t TOKEN_END_NODE = 2;
constexpr uint32_t TOKEN_PROP = 3;
constexpr uint32_t TOKEN_NOP = 4;
// Depth can reach this value itself, so path_length is indexed from 0 to 32.
constexpr uint32_t MAX_DEPTH = 32;

uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

uint32_t text_length(const char *text) {
  uint32_t n = 0;
  while (text[n]) n++;
  return n;
}

// A child's path is its parent's plus "/" and its name; the root's is "/".
void path_enter(FdtCursor *c, const char *name) {
  // Children of the root start again at 0, so "soc" becomes "/soc" and not "//soc".
  uint32_t length = c->depth <= 1 ? 0 : c->path_length[c->depth];
  if (c->depth > 0) c->path[length++] = '/';
  for (const char *p = name; *p && length < sizeof c->path - 1; p++) c->path[length++] = *p;
  if (c->depth == 0) c->path[length++] = '/';
  c->path[length] = 0;
  if (c->depth < MAX_DEPTH) c->depth++;
  c->path_length[c->depth] = length;
}

void path_leave(FdtCursor *c) {
  if (c->depth > 0) c->depth--;
  // Cuts the path back to the parent: leaving "/soc" ends the text at length 1, giving "/".
  c->path[c->depth == 0 ? 0 : c->path_length[c->depth]] = 0;
}

}  // namespace

bool fdt_open(const uint8_t *blob, FdtView *view) {
  if (!blob || be32(blob) != FDT_MAGIC) return false;
  view->base = blob;
  view->structure = blob + be32(blob + 8);
  view->strings = reinterpret_cast<const char *>(blob + be32(blob + 12));
  view->structure_size = be32(blob + 36);
  return true;
}

FdtToken fdt_next(const FdtView &view, FdtCursor *c) {
  while (c->offset + 4 <= view.structure_size) {
    const uint8_t *at = view.structure + c->offset;
    uint32_t token = be32(at);
    c->offset += 4;
    if (token == TOKEN_NOP) continue;
    if (token == TOKEN_BEGIN_NODE) {
      const char *name = reinterpret_cast<const char *>(at + 4);
      // The name's NUL counts before padding: "cpus" takes 5 bytes, padded to 8.
      c->offset += align4(text_length(name) + 1);
      path_enter(c, name);
      return FdtToken::NODE_BEGIN;
    }
    if (token == TOKEN_END_NODE) {
      path_leave(c);
      return FdtToken::NODE_END;
    }
    if (token == TOKEN_PROP) {
      c->length = be32(at + 4);
      c->name = view.strings + be32(at + 8);
      c->value = at + 12;
      // Skips the length and name offset words, then the padded value: a length of 5 moves on by 8
      // + 8.
      c->offset += 8 + align4(c->length);
      return FdtToken::PROPERTY;
    }
    // Any other token, the end token included, ends the walk.
    break;
  }
  return FdtToken::END;
}

bool fdt_find_property(const FdtView &view, const char *path, const char *name, FdtProperty *out) {
  FdtCursor cursor;
  for (FdtToken t; (t = fdt_next(view, &cursor)) != FdtToken::END;) {
    if (t == FdtToken::PROPERTY && text_equal(cursor.path, path) && text_equal(cursor.name, name)) {
      out->value = cursor.value;
      out->length = cursor.length;
      return true;
    }
  }
  return false;
}

// "compatible" is a list of NUL-terminated strings; any of them may match.
bool fdt_find_reg_of_compatible(const FdtView &view, const char *compatible, uint64_t *address) {
  FdtCursor cursor;
  bool matched = false;
  for (FdtToken t; (t = fdt_next(view, &cursor)) != FdtToken::END;) {
    // A match holds for one node, and its "compatible" must come before "reg" to count.
    if (t == FdtToken::NODE_BEGIN) matched = false;
    if (t != FdtToken::PROPERTY) continue;
    if (text_equal(cursor.name, "compatible")) {
      for (uint32_t i = 0; i < cursor.length;
           i += text_length(reinterpret_cast<const char *>(cursor.value + i)) + 1)
        if (text_equal(reinterpret_cast<const char *>(cursor.value + i), compatible))
          matched = true;
    }
    // The address is read as 64 bits, so a shorter "reg" is passed over and the search goes on.
    if (matched && text_equal(cursor.name, "reg") && cursor.length >= 8) {
      *address = be64(cursor.value);
      return true;
    }
  }
  return false;
}

}  // namespace zimg::zk
