// The secure random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorvane::base {

// Fills the buffer from the system's secure random source; aborts the
// process if the source fails, since no key or name may be made without it.
void SecureRandom(std::span<uint8_t> out);

// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(size_t n);

}  // namespace quorvane::base
