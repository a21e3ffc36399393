// Tiny bootable disks for the tests that start virtual machines: a BIOS
// boot sector that paints a known many-coloured picture in VGA mode 13h
// and halts, and one that halts at once and leaves the firmware's text.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace quorvane::testing {

// The boot sector's code, assembled by hand (16-bit real mode at 0x7c00).
inline std::vector<uint8_t> PaintingBootCode() {
  return {
      0xB8, 0x13, 0x00,  // mov ax, 0x0013     ; VGA 320x200, 256 colours
      0xCD, 0x10,        // int 0x10
      0x68, 0x00, 0xA0,  // push 0xa000
      0x07,              // pop es
      0xFC,              // cld
      0x31, 0xFF,        // xor di, di
      0xB9, 0x00, 0xFA,  // mov cx, 64000
      0x89, 0xF8,        // L: mov ax, di
      0x30, 0xE0,        //    xor al, ah      ; colour from the place
      0xAA,              //    stosb
      0xE2, 0xF9,        //    loop L
      0xFA,              // cli
      0xF4,              // H: hlt
      0xEB, 0xFD,        //    jmp H
  };
}
inline std::vector<uint8_t> HaltingBootCode() { return {0xFA, 0xF4, 0xEB, 0xFD}; }

// A disk image of `size` bytes whose first sector holds the code and the
// boot signature; the rest is zeros.
inline std::vector<uint8_t> BootDisk(const std::vector<uint8_t>& code, size_t size = 1 << 20) {
  std::vector<uint8_t> d(size, 0);
  for (size_t i = 0; i < code.size(); ++i) d[i] = code[i];
  d[510] = 0x55;
  d[511] = 0xAA;
  return d;
}

inline void WriteBootDisk(const std::string& path, const std::vector<uint8_t>& code, size_t size = 1 << 20) {
  auto d = BootDisk(code, size);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

}  // namespace quorvane::testing
