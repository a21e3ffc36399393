// Signed reference lists ("refs" objects) and segment-ID objects ("segs"
// objects): what a point needs from the storage, readable and checkable
// with nothing but the public key of a key version. A segment-ID object is
// a sorted list of block IDs named by its SHA-256; it is not the same thing
// as a block-entry segment of a stream, which is a meta block.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "imagerepo/backend.h"
#include "imagerepo/keys.h"
#include "internal/base/json.h"

namespace quorvane::imagerepo {

// The signed record of a reference list.
struct Refs {
  int Format = 1;
  std::string Point;
  std::string Device;
  uint32_t KeyVersion = 0;
  std::string Created;
  bool Partial = false;  // written while the backup still ran
  int64_t Seq = 0;       // number of a partial list, from 1
  std::vector<std::string> SegIDs;  // "segments": base names of segment-ID objects
};
inline auto JsonFieldsOf(const Refs*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"format", &Refs::Format},
                    JsonField{"point", &Refs::Point},
                    JsonField{"device", &Refs::Device},
                    JsonField{"keyVersion", &Refs::KeyVersion},
                    JsonField{"created", &Refs::Created},
                    JsonField{"partial", &Refs::Partial, FieldRule::OmitEmpty},
                    JsonField{"seq", &Refs::Seq, FieldRule::OmitZero},
                    JsonField{"segments", &Refs::SegIDs, FieldRule::NullIfEmpty}};
}

// The Ed25519 public key of a key version; empty when there is none.
using PublicKeyFunc = std::function<Bytes(uint32_t version)>;
// The public key of one key set's version (and none for other versions).
PublicKeyFunc publicKeyOf(std::shared_ptr<const Keys> keys);

// "QVR1", the JSON's length, the compact JSON, and the Ed25519 signature of
// all that by the key set's signing key.
[[nodiscard]] Result<Bytes> signRefs(const Keys& keys, const Refs& r);
// Checks and decodes a refs object into `out` (filled with whatever the
// JSON gave, also on failure). Wrong form: ErrDamaged; with a key function,
// no key or a bad signature: ErrNotSigned. Without one only the form is checked.
[[nodiscard]] Status parseRefs(std::span<const uint8_t> data, const PublicKeyFunc& key, Refs& out);

// A new object name: "refs/<point>.<8 hex>", or "refs/<point>.p<seq, 6
// digits at least>.<8 hex>" for a partial list.
std::string refsName(std::string_view point, bool partial, int64_t seq);

struct RefsFile {
  imagerepo::Entry Entry;
  std::string Point;
  bool Partial = false;
  int64_t Seq = 0;
};
// The refs object an entry names, if its name has the shape of one.
std::optional<RefsFile> parseRefsName(const Entry& e);

// "QVS1" and the distinct IDs in ascending byte order; sorts `ids` in place.
Bytes encodeSegIDs(std::vector<ID>& ids);
// Whether a name is a segment-ID object's base name: 64 hexadecimal
// digits, optionally followed by "." and 8 more.
bool validSegIDsName(std::string_view name);
// "segs/" + the name's first two characters + "/" + the name.
std::string segIDsPath(std::string_view name);
// Whether bytes are an intact segment-ID object under that base name: the
// hexadecimal SHA-256 of the content is the name's first 64 digits, and the
// content is "QVS1" followed by whole IDs.
bool segIDsIntact(std::string_view name, std::span<const uint8_t> data);
// Stores the segment-ID object of these IDs (sorting them) unless an
// intact one exists; returns its base name. An unusable object under the
// content name is never replaced: a suffixed name is used instead, and
// after the plain and four suffixed names ErrDamaged.
[[nodiscard]] Result<std::string> writeSegIDs(Backend& b, std::vector<ID>& ids);
// The IDs of a segment-ID object, in stored order.
[[nodiscard]] Result<std::vector<ID>> readSegIDs(Backend& b, std::string_view name);

}  // namespace quorvane::imagerepo
