// The device-tree library trusts a tree's structure block once its header is sound: a property
// length that carries an offset round past 2^31 sends its tag walk back to where it began, so
// any lookup in such a tree never ends. A "dtb=" file or a firmware table is walked here first,
// with 64-bit offsets, in the very steps the library takes.
#include "boot/devicetree_walk.h"

#include <libfdt.h>

#include "lib/text.h"

namespace zimg {

namespace {

constexpr uint64_t TAG_SIZE = 4;
constexpr uint64_t PROPERTY_HEAD = 8;  // value length and name offset after the tag
constexpr uint32_t FIRST_VERSION_WITHOUT_PADDING = 16;

uint32_t read_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

struct Block {
  const uint8_t *bytes;
  uint64_t length;
  uint32_t version;
};

// The offset past a property's value, or 0 when the value leaves the block.
uint64_t skip_property(const Block &block, uint64_t at) {
  if (block.length - at < PROPERTY_HEAD) return 0;
  uint64_t length = read_be32(block.bytes + at);
  at += PROPERTY_HEAD;
  if (length > block.length - at) return 0;
  at += length;
  // Old trees align values of 8 bytes or more to 8, as the library reads them.
  if (block.version < FIRST_VERSION_WITHOUT_PADDING && length >= 8 && (at - length) % 8 != 0)
    at += 4;
  return at;
}

// The offset past a node's NUL-terminated name, or 0 when the name does not end in the block.
uint64_t skip_name(const Block &block, uint64_t at) {
  const void *nul = memchr(block.bytes + at, 0, block.length - at);
  if (nul == nullptr) return 0;
  return uint64_t(static_cast<const uint8_t *>(nul) - block.bytes) + 1;
}

bool walk(const Block &block) {
  uint64_t at = 0;
  uint64_t depth = 0;
  while (block.length >= TAG_SIZE && at <= block.length - TAG_SIZE) {
    uint32_t tag = read_be32(block.bytes + at);
    at += TAG_SIZE;
    switch (tag) {
      case FDT_BEGIN_NODE:
        at = skip_name(block, at);
        ++depth;
        break;
      case FDT_END_NODE:
        if (depth == 0) return false;
        --depth;
        break;
      case FDT_PROP:
        at = skip_property(block, at);
        break;
      case FDT_NOP:
        break;
      case FDT_END:
        return depth == 0;
      default:
        return false;
    }
    if (at == 0) return false;
    at = (at + TAG_SIZE - 1) & ~(TAG_SIZE - 1);
  }
  return false;  // the block ended before FDT_END
}

}  // namespace

bool dt_structure_walkable(const void *tree) {
  uint64_t total = fdt_totalsize(tree);
  uint64_t start = fdt_off_dt_struct(tree);
  uint32_t version = fdt_version(tree);
  // Before version 17 the header gives no block size: the block may run to the tree's end.
  uint64_t end = version >= 17 ? start + fdt_size_dt_struct(tree) : total;
  if (start > total || end > total) return false;
  return walk(Block{static_cast<const uint8_t *>(tree) + start, end - start, version});
}

}  // namespace zimg
