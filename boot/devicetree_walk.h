// A bounded walk over a tree's structure block, for trees that come from outside the stub.
#pragma once

namespace zimg {

// Whether the structure block reads tag by tag from its start to FDT_END, every step moving
// forward inside the block and every node closed. The tree's header must already have passed
// fdt_check_header.
bool dt_structure_walkable(const void *tree);

}  // namespace zimg
