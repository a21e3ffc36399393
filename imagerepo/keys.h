// The key set of one key version, keyed block IDs and sealed blocks.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "imagerepo/backend.h"
#include "imagerepo/crypto.h"

namespace quorvane::imagerepo {

// Block kinds: a piece of a stream's bytes, or structured data of a point.
inline constexpr uint8_t KindData = 1;
inline constexpr uint8_t KindMeta = 2;

inline constexpr size_t kMaxBlock = 16 * 1024 * 1024;
inline constexpr size_t kSealHeader = 18;  // kind, codec, version, nonce
inline constexpr size_t kSealOverhead = kSealHeader + kTagSize;
inline constexpr size_t kBodyUnit = 4096;

// A block's keyed HMAC-SHA256; its text form is 64 lower-case hex digits.
struct ID {
  std::array<uint8_t, 32> b{};
  std::string String() const;
  auto operator<=>(const ID&) const = default;
  bool operator==(const ID&) const = default;
  std::span<const uint8_t, 32> bytes() const { return b; }
};

struct IDHash {
  size_t operator()(const ID& id) const {
    size_t h;
    static_assert(sizeof h <= sizeof id.b);
    __builtin_memcpy(&h, id.b.data(), sizeof h);
    return h;
  }
};

// Upper and lower case digits; anything but 64 of them fails with
// "repo: invalid block id <text>".
[[nodiscard]] Result<ID> ParseID(std::string_view text);

// A sealed block of a codec this build lacks: it authenticates, so its
// bytes are sound; another build may read it.
inline constexpr base::Sentinel ErrUnknownCodec{"repo: this build cannot read blocks compressed that way"};

// The length of the sealed block for a stored payload of this length.
inline size_t sealedLength(size_t stored) {
  return kSealOverhead + (8 + stored + kBodyUnit - 1) / kBodyUnit * kBodyUnit;
}

// Whether a sealed length is one that a block can have: at least the seal
// of an empty block, at most that of the largest block. Lengths come from
// unauthenticated index objects and footers, so anything else is damage
// and is never allocated.
inline bool validSealedLength(uint64_t length) {
  return length >= sealedLength(0) && length <= sealedLength(kMaxBlock);
}

struct Opened {
  uint8_t Kind = 0;
  Bytes Plain;
};

// The buffers a task that opens many blocks keeps between them, so that
// opening a block allocates (and clears) nothing once they have grown.
struct OpenScratch {
  Bytes body;   // the decrypted body after its 8 header bytes
  Bytes plain;  // a decompressed payload
};

// An opened block's plain bytes inside an OpenScratch: valid until the
// scratch is used again.
struct OpenedView {
  uint8_t Kind = 0;
  std::span<const uint8_t> Plain;
};

// The key set of one key version; never changed after derivation, shared
// by pointer and used from many tasks at once.
class Keys {
 public:
  uint32_t Version = 0;
  Key32 idData{}, idMeta{}, data{}, meta{};
  std::array<uint8_t, 64> sign{};  // Ed25519: seed, then public key

  std::span<const uint8_t, 32> SignPublic() const { return std::span<const uint8_t, 32>(sign.data() + 32, 32); }

  ID BlockID(uint8_t kind, std::span<const uint8_t> plain) const;
  // Seals a block under its ID (the caller's BlockID of kind and plain).
  [[nodiscard]] Result<Bytes> Seal(uint8_t kind, std::span<const uint8_t> plain, const ID& id) const;
  // The same, appending the sealed block to `out` (whose capacity is reused).
  [[nodiscard]] Status SealAppend(uint8_t kind, std::span<const uint8_t> plain, const ID& id, Bytes& out) const;
  // Opens a sealed block found under `id`: ErrDamaged, ErrKeyVersion, or the
  // kind and plain bytes.
  [[nodiscard]] Result<Opened> Open(std::span<const uint8_t> sealed, const ID& id) const;
  // The same, into the caller's scratch buffers.
  [[nodiscard]] Result<OpenedView> OpenInto(std::span<const uint8_t> sealed, const ID& id, OpenScratch& s) const;

  // The key material of blocks of a kind.
  const Key32& blockMaterial(uint8_t kind) const { return kind == KindMeta ? meta : data; }

 private:
  friend Result<std::shared_ptr<const Keys>> DeriveKeys(std::span<const uint8_t> master, uint32_t version);
  std::shared_ptr<const HmacKey> macData_, macMeta_;
  // The per-block key derivations under the data and meta material.
  std::shared_ptr<const crypto::HkdfKey> kdfData_, kdfMeta_;
  Key32 blockKey(uint8_t kind, const ID& id) const;
};

// Fewer than 32 bytes of master key: "repo: the master key needs 32 bytes".
[[nodiscard]] Result<std::shared_ptr<const Keys>> DeriveKeys(std::span<const uint8_t> master, uint32_t version);

class KeyRing {
 public:
  virtual ~KeyRing() = default;
  // The key set of a version, or nullptr.
  virtual std::shared_ptr<const Keys> Get(uint32_t version) const = 0;
};

class Ring : public KeyRing {
 public:
  std::map<uint32_t, std::shared_ptr<const Keys>> keys;
  Ring() = default;
  explicit Ring(std::shared_ptr<const Keys> k) { keys[k->Version] = std::move(k); }
  std::shared_ptr<const Keys> Get(uint32_t version) const override {
    auto it = keys.find(version);
    return it == keys.end() ? nullptr : it->second;
  }
};

}  // namespace quorvane::imagerepo
