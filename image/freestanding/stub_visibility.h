/* Included ahead of every C++ source of the stub. The stub is one static image that nobody
 * relocates, so no symbol may be reached through the GOT: a GOT slot holds a link-time address
 * that would be wrong wherever the firmware loads the image. -fvisibility=hidden only marks
 * definitions; this marks every declaration too (extern globals, functions whose address is
 * taken), so the compiler addresses them PC-relatively. */
#pragma GCC visibility push(hidden)
