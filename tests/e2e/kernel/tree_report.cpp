// The device tree as the kernel received it: header facts, root cells, every property by a
// checksum (so the runner can compare the tree with its source), /chosen in full.
#include "tests/e2e/kernel/kernel.h"

namespace zimg::zk {
namespace {

uint32_t reservation_count(const FdtView &view) {
  const uint8_t *entry = view.base + be32(view.base + 16);
  uint32_t count = 0;
  while (count < 1024 && (be64(entry) || be64(entry + 8))) entry += 16, count++;
  return count;
}

void report_cells(const FdtView &view, const char *name) {
  FdtProperty p;
  out_str(" ");
  out_str(name);
  out_str("=");
  if (fdt_find_property(view, "/", name, &p) && p.length == 4)
    out_dec(be32(p.value));
  else
    out_str("none");
}

void report_property(const FdtCursor &c) {
  out_line_start("prop ");
  out_str(c.path);
  out_str(" ");
  out_str(c.name);
  out_str(" len=");
  out_dec(c.length);
  out_str(" fnv=");
  out_hex(fnv1a(FNV_OFFSET, c.value, c.length));
  out_line_end();
  if (!text_equal(c.path, "/chosen")) return;
  out_line_start("chosen ");
  out_str(c.name);
  out_str(" len=");
  out_dec(c.length);
  out_str(" hex=");
  out_bytes_hex(c.value, c.length);
  if (text_equal(c.name, "bootargs")) {
    // Text last on the line: it may hold blanks.
    out_str(" text=");
    for (uint32_t i = 0; i < c.length && c.value[i]; i++) out_char(static_cast<char>(c.value[i]));
  }
  out_line_end();
}

}  // namespace

void report_tree(const FdtView &view) {
  out_line_start("fdt totalsize=");
  out_dec(be32(view.base + 4));
  out_str(" version=");
  out_dec(be32(view.base + 20));
  out_str(" rsv=");
  out_dec(reservation_count(view));
  out_line_end();
  out_line_start("root");
  report_cells(view, "#address-cells");
  report_cells(view, "#size-cells");
  out_line_end();
  FdtCursor cursor;
  for (FdtToken t; (t = fdt_next(view, &cursor)) != FdtToken::END;) {
    if (t == FdtToken::NODE_BEGIN) {
      out_line_start("node ");
      out_str(cursor.path);
      out_line_end();
    } else if (t == FdtToken::PROPERTY) {
      report_property(cursor);
    }
  }
}

}  // namespace zimg::zk
