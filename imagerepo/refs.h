// Signed reference lists ("refs" objects) and segment-ID objects ("segs"
// objects): what a point needs from the storage, readable with nothing but
// the public key of a key version.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "imagerepo/backend.h"

namespace quorvane::imagerepo {

// Whether a name is a segment-ID object's base name: 64 hexadecimal
// digits, optionally followed by "." and 8 more.
bool validSegName(std::string_view name);
// Whether bytes are an intact segment-ID object under that base name: the
// hexadecimal SHA-256 of the content is the name's first 64 digits, and the
// content is "QVS1" followed by whole IDs.
bool segmentIntact(std::string_view name, std::span<const uint8_t> data);

}  // namespace quorvane::imagerepo
