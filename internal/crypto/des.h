// Single DES, only where a protocol fixes it (the VNC authentication's
// challenge and response), never to protect our own data.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorvane::crypto {

// Encrypts whole 8-byte blocks one by one (ECB) under a 56-bit DES key
// given as 8 bytes. `data` must be a multiple of 8 bytes long.
void DesEncryptEcb(std::span<const uint8_t, 8> key, std::span<uint8_t> data);

}  // namespace quorvane::crypto
