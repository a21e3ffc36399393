#include "imagerepo/refs.h"

#include <algorithm>
#include <cstring>

#include "imagerepo/sha256_tmp.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"

namespace quorvane::imagerepo {
namespace {

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

bool validSegName(std::string_view name) {
  if (name.size() == 64) return isHex(name);
  return name.size() == 73 && name[64] == '.' && isHex(name.substr(0, 64)) && isHex(name.substr(65));
}

bool segmentIntact(std::string_view name, std::span<const uint8_t> data) {
  if (!validSegName(name)) return false;
  if (data.size() < 4 || std::memcmp(data.data(), "QVS1", 4) != 0 || (data.size() - 4) % 32 != 0) return false;
  return base::HexEncode(tmpdigest::sha256(data)) == base::AsciiLower(name.substr(0, 64));
}

}  // namespace quorvane::imagerepo
