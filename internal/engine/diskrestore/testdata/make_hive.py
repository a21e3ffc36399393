#!/usr/bin/env python3
# Writes an empty registry hive (a root key and its security cell) to the
# path given, for tests that fill it with the hive tools.
import struct, sys
def cell(body):
    size = (4 + len(body) + 7) // 8 * 8
    return struct.pack('<i', -size) + body + b'\0' * (size - 4 - len(body))
root_off = 0x20
name = b'ROOT'
def nkof(sk_off):
  return b'nk' + struct.pack('<HqIIIIIIIIIIHHIIIIHH', 0x2C, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF,
                         sk_off, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, len(name), 0) + name
sk_off = 0x20 + len(cell(nkof(0)))
nk = nkof(sk_off)
desc = struct.pack('<BBHIIII', 1, 0, 0x8004, 0, 0, 0, 0)
sk = b'sk' + struct.pack('<HIIII', 0, sk_off, sk_off, 1, len(desc)) + desc
cells = cell(nk)
cells += cell(sk)
free = 0x1000 - 0x20 - len(cells)
cells += struct.pack('<i', free) + b'\0' * (free - 4)
hbin = b'hbin' + struct.pack('<III', 0, 0x1000, 0) + b'\0' * 16 + cells
hdr = bytearray(4096)
struct.pack_into('<4sIIqIIIIIII', hdr, 0, b'regf', 1, 1, 0, 1, 3, 0, 1, root_off, 0x1000, 1)
x = 0
for i in range(127):
    x ^= struct.unpack_from('<I', hdr, i * 4)[0]
struct.pack_into('<I', hdr, 0x1FC, x)
open(sys.argv[1], 'wb').write(bytes(hdr) + hbin)
