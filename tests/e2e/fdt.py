"""A reader of flattened device trees for the end-to-end checks: nodes by full path and
properties by (path, name), as the test kernel reports them."""

import struct

MAGIC = 0xD00DFEED
BEGIN_NODE, END_NODE, PROP, NOP, END = 1, 2, 3, 4, 9


class Tree:
    def __init__(self):
        self.nodes = []
        self.properties = {}
        self.reservations = []


def _text(blob, offset):
    return blob[offset:blob.index(b"\0", offset)].decode()


def parse(blob):
    magic, _total, structure, strings, reservations = struct.unpack_from(">5I", blob)
    if magic != MAGIC:
        raise ValueError("not a flattened device tree")
    tree = Tree()
    at = reservations
    while True:
        address, size = struct.unpack_from(">QQ", blob, at)
        if not (address or size):
            break
        tree.reservations.append((address, size))
        at += 16
    at, path = structure, []
    while True:
        (token,) = struct.unpack_from(">I", blob, at)
        at += 4
        if token == BEGIN_NODE:
            name = _text(blob, at)
            at += (len(name) + 4) & ~3
            path.append(name)
            tree.nodes.append("/" + "/".join(path[1:]))
        elif token == END_NODE:
            path.pop()
        elif token == PROP:
            length, name_offset = struct.unpack_from(">II", blob, at)
            value = blob[at + 8:at + 8 + length]
            at += 8 + ((length + 3) & ~3)
            tree.properties[("/" + "/".join(path[1:]), _text(blob, strings + name_offset))] = value
        elif token == NOP:
            continue
        else:
            break
    return tree
