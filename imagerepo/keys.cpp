#include "imagerepo/keys.h"

#include <cstring>

#include "imagerepo/bigendian.h"
#include "imagerepo/codec.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"

namespace quorvane::imagerepo {
namespace {

Key32 derive(std::span<const uint8_t> master, uint32_t version, std::string_view label) {
  uint8_t info[4 + 16];
  putU32(info, version);
  std::memcpy(info + 4, label.data(), label.size());
  return hkdf(master, std::span<const uint8_t>(info, 4 + label.size()));
}


// "QVB1", kind, codec byte, key version, the ID.
std::array<uint8_t, 42> blockAAD(const uint8_t* header6, const ID& id) {
  std::array<uint8_t, 42> aad;
  std::memcpy(aad.data(), "QVB1", 4);
  std::memcpy(aad.data() + 4, header6, 6);
  std::memcpy(aad.data() + 10, id.b.data(), 32);
  return aad;
}

struct Wipe {
  Key32& k;
  ~Wipe() { crypto::Wipe(k); }
};

}  // namespace

// The block's own key: HKDF of its kind's material with "block" and the ID.
Key32 Keys::blockKey(uint8_t kind, const ID& id) const {
  uint8_t info[5 + 32];
  std::memcpy(info, "block", 5);
  std::memcpy(info + 5, id.b.data(), 32);
  return (kind == KindMeta ? kdfMeta_ : kdfData_)->Derive(info);
}

std::string ID::String() const { return base::HexEncode(b); }

Result<ID> ParseID(std::string_view text) {
  auto fail = [&] { return base::Failf("repo: invalid block id " + std::string(text)); };
  if (text.size() != 64) return fail();
  auto d = base::HexDecode(text);
  if (!d || d->size() != 32) return fail();
  ID id;
  std::memcpy(id.b.data(), d->data(), 32);
  return id;
}

Result<std::shared_ptr<const Keys>> DeriveKeys(std::span<const uint8_t> master, uint32_t version) {
  if (master.size() < 32) return base::Failf("repo: the master key needs 32 bytes");
  auto k = std::make_shared<Keys>();
  k->Version = version;
  k->idData = derive(master, version, "id-data");
  k->idMeta = derive(master, version, "id-meta");
  k->data = derive(master, version, "data");
  k->meta = derive(master, version, "meta");
  Key32 seed = derive(master, version, "sign");
  Wipe w{seed};
  k->sign = crypto::Ed25519FromSeed(seed);
  k->macData_ = std::make_shared<HmacKey>(k->idData);
  k->macMeta_ = std::make_shared<HmacKey>(k->idMeta);
  k->kdfData_ = hkdfKey(k->data);
  k->kdfMeta_ = hkdfKey(k->meta);
  return std::shared_ptr<const Keys>(std::move(k));
}

ID Keys::BlockID(uint8_t kind, std::span<const uint8_t> plain) const {
  ID id;
  id.b = (kind == KindMeta ? macMeta_ : macData_)->Sum({plain});
  return id;
}

Result<Bytes> Keys::Seal(uint8_t kind, std::span<const uint8_t> plain, const ID& id) const {
  Bytes out;
  QV_TRY(SealAppend(kind, plain, id, out));
  return out;
}

Status Keys::SealAppend(uint8_t kind, std::span<const uint8_t> plain, const ID& id, Bytes& out) const {
  if (plain.size() > kMaxBlock) return base::Failf("repo: block too large");
  // One buffer of the raw size; a compressed payload is written straight
  // into its place in the body and everything is encrypted in place.
  const size_t start = out.size();
  out.resize(start + sealedLength(plain.size()));
  uint8_t* h = out.data() + start;
  uint8_t* body = h + kSealHeader;
  uint8_t* payload = body + 8;

  uint8_t codecByte = kCodecRaw;
  size_t stored = plain.size();
  const uint8_t dflt = defaultCodec();
  if (const Codec* c = codecFor(dflt); c && !plain.empty()) {
    // Kept only when strictly shorter than 97 % of the plain length.
    size_t limit = plain.size() * 97 / 100;
    if (limit > 0) {
      auto n = c->compress(plain, std::span<uint8_t>(payload, limit - 1));
      if (n && *n < limit) {
        codecByte = dflt;
        stored = *n;
      }
    }
  }
  const size_t total = sealedLength(stored);
  const size_t bodyLen = total - kSealOverhead;
  const size_t pad = bodyLen - 8 - stored;
  putU32(body, static_cast<uint32_t>(plain.size()));
  putU32(body + 4, static_cast<uint32_t>(stored));
  // A raw payload is encrypted straight from the caller's bytes; a
  // compressed one where the codec wrote it.
  static constexpr uint8_t zeros[kBodyUnit] = {};
  const std::span<const uint8_t> payloadIn =
      codecByte == kCodecRaw ? plain : std::span<const uint8_t>(payload, stored);

  h[0] = kind;
  h[1] = codecByte;
  putU32(h + 2, Version);
  base::SecureRandom(std::span<uint8_t>(h + 6, kNonceSize));
  Key32 key = blockKey(kind, id);
  Wipe w{key};
  auto aad = blockAAD(h, id);
  Status s = crypto::GcmSeal(key, std::span<const uint8_t, kNonceSize>(h + 6, kNonceSize), aad,
                             {std::span<const uint8_t>(body, 8), payloadIn, std::span<const uint8_t>(zeros, pad)}, body,
                             std::span<uint8_t, kTagSize>(body + bodyLen, kTagSize));
  if (!s) {
    out.resize(start);
    return s;
  }
  out.resize(start + total);
  return base::Ok();
}

Result<Opened> Keys::Open(std::span<const uint8_t> sealed, const ID& id) const {
  // The plain bytes are handed over in the buffer that holds them, without
  // a copy: a raw block's body is that buffer. A compressed block's body is
  // decrypted into a buffer this task keeps from block to block, so that
  // each block allocates (and clears) only the buffer it hands over.
  thread_local Bytes keptBody;
  const bool raw = sealed.size() > 1 && sealed[1] == kCodecRaw;
  OpenScratch s;
  if (!raw) s.body = std::move(keptBody);
  auto v = OpenInto(sealed, id, s);
  Opened o;
  if (v) {
    o.Kind = v->Kind;
    if (v->Plain.data() == s.body.data()) {
      s.body.resize(v->Plain.size());
      o.Plain = std::move(s.body);
    } else {
      s.plain.resize(v->Plain.size());
      o.Plain = std::move(s.plain);
    }
  }
  if (!raw) keptBody = std::move(s.body);
  if (!v) return base::Fail(v.error());
  return o;
}

namespace {

// Grows a scratch buffer to at least n bytes; what it held is overwritten.
std::span<uint8_t> room(Bytes& b, size_t n) {
  if (b.size() < n) b.resize(n);
  return std::span<uint8_t>(b.data(), n);
}

}  // namespace

Result<OpenedView> Keys::OpenInto(std::span<const uint8_t> sealed, const ID& id, OpenScratch& s) const {
  if (sealed.size() < kSealOverhead) return base::Fail(ErrDamaged);
  const uint8_t* h = sealed.data();
  const uint8_t kind = h[0];
  if (kind != KindData && kind != KindMeta) return base::Fail(ErrDamaged);
  if (getU32(h + 2) != Version) return base::Fail(ErrKeyVersion);

  const size_t bodyLen = sealed.size() - kSealOverhead;
  Key32 key = blockKey(kind, id);
  Wipe w{key};
  auto aad = blockAAD(h, id);
  auto nonce = std::span<const uint8_t, kNonceSize>(h + 6, kNonceSize);
  auto tag = std::span<const uint8_t, kTagSize>(h + kSealHeader + bodyLen, kTagSize);
  // Either check failing is damage, so a body too short for its own
  // header needs no decryption.
  if (bodyLen < 8) return base::Fail(ErrDamaged);
  // The body's 8 header bytes are decrypted apart, so that a raw payload
  // lands at the start of the body buffer, where it is used as it is.
  std::span<uint8_t> buf = room(s.body, bodyLen - 8);
  uint8_t head[8];
  if (!crypto::GcmOpenSplit(key, nonce, aad, sealed.subspan(kSealHeader, bodyLen), head, buf.data(), tag))
    return base::Fail(ErrDamaged);
  const uint32_t plainLen = getU32(head), stored = getU32(head + 4);
  if (plainLen > kMaxBlock || stored > bodyLen - 8) return base::Fail(ErrDamaged);

  OpenedView o;
  o.Kind = kind;
  if (h[1] == kCodecRaw) {
    if (stored != plainLen) return base::Fail(ErrDamaged);
    o.Plain = buf.first(plainLen);
  } else {
    const Codec* c = codecFor(h[1]);
    if (!c) return base::Fail(ErrUnknownCodec);
    std::span<uint8_t> plain = room(s.plain, plainLen);
    auto d = c->decompress(buf.first(stored), plainLen, plain);
    if (!d) return base::Fail(ErrDamaged);
    o.Plain = plain;
  }
  if (BlockID(kind, o.Plain) != id) return base::Fail(ErrDamaged);
  return o;
}

}  // namespace quorvane::imagerepo
