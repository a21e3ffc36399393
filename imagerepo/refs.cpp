/*
 * Encodes, signs, names and checks two kinds of repository object: refs objects, which are signed
 * JSON, and segment-ID objects, which are binary lists named by their own SHA-256. A refs object
 * lists segment-ID objects by name in SegIDs, and parseRefs checks the form of those names without
 * loading the objects. Segment lists go through encodeSegIDs and writeSegIDs into a Backend, and
 * readSegIDs accepts them only if the content still hashes to the name.
 */
#include "imagerepo/refs.h"

#include <algorithm>
#include <cstring>

#include "imagerepo/bigendian.h"
#include "imagerepo/crypto.h"
#include "imagerepo/lock.h"
#include "imagerepo/manifest.h"
#include "imagerepo/pack.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace quorvane::imagerepo {
namespace {

constexpr size_t kRefsHead = 8;
constexpr size_t kSigSize = 64;

Status decodeRefsJson(std::string_view text, Refs& r) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return base::Fail(ErrDamaged);
  Status s = base::DecodeFields(*j, r);
  if (!s) return base::Fail(ErrDamaged);
  return base::Ok();
}

constexpr size_t kSegMagic = 4;

}  // namespace

// The returned function shares ownership of the keys, so it may outlive the caller. Null keys or
// another version give empty Bytes, which parseRefs reports as ErrNotSigned.
PublicKeyFunc publicKeyOf(std::shared_ptr<const Keys> keys) {
  return [keys = std::move(keys)](uint32_t version) -> Bytes {
    if (!keys || keys->Version != version) return {};
    auto pub = keys->SignPublic();
    return Bytes(pub.begin(), pub.end());
  };
}

// --- refs objects ---

Result<Bytes> signRefs(const Keys& keys, const Refs& r) {
  std::string json;
  try {
    json = base::JsonLine(base::EncodeFields(r));
  } catch (const std::exception& e) {
    return base::Failf(std::string("repo: encoding references: ") + e.what());
  }
  Bytes out;
  out.reserve(kRefsHead + json.size() + kSigSize);
  out.insert(out.end(), {'Q', 'V', 'R', '1'});
  appendU32(out, static_cast<uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  // The signature covers everything written so far, magic and length included, so it must be
  // computed before it is appended.
  auto sig = crypto::Ed25519Sign(keys.sign, out);
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

// Fills out before the signature and field checks run, so its contents count only when the result
// is Ok. An empty key function skips signature checking altogether.
Status parseRefs(std::span<const uint8_t> data, const PublicKeyFunc& key, Refs& out) {
  if (data.size() < kRefsHead + kSigSize || std::memcmp(data.data(), "QVR1", 4) != 0) return base::Fail(ErrDamaged);
  // Held in 64 bits so that adding the head and signature sizes cannot wrap. A length of 100
  // demands exactly 8 + 100 + 64 = 172 bytes, with no trailing data.
  uint64_t j = getU32(data.data() + 4);
  if (data.size() != j + kRefsHead + kSigSize) return base::Fail(ErrDamaged);
  QV_TRY(decodeRefsJson(base::AsText(data.subspan(kRefsHead, j)), out));
  if (key) {
    // KeyVersion is still unverified here and serves only to select the key.
    Bytes pub = key(out.KeyVersion);
    if (pub.size() != 32) return base::Fail(ErrNotSigned);
    auto signedPart = data.first(kRefsHead + j);
    auto sig = data.subspan(kRefsHead + j);
    if (!crypto::Ed25519Verify(std::span<const uint8_t, 32>(pub.data(), 32), signedPart, sig)) {
      return base::Fail(ErrNotSigned);
    }
  }
  if (out.Format != 1 || !validPointName(out.Point)) return base::Fail(ErrDamaged);
  for (const auto& s : out.SegIDs) {
    if (!validSegIDsName(s)) return base::Fail(ErrDamaged);
  }
  return base::Ok();
}

std::string refsName(std::string_view point, bool partial, int64_t seq) {
  std::string name = "refs/" + std::string(point);
  if (partial) name += ".p" + pad(seq, 6);
  return name + "." + newName().substr(0, 8);
}

// Reverses refsName: the middle part "p000012" gives Partial and Seq 12, while two parts mean a
// full one. Names of any other shape yield nullopt.
std::optional<RefsFile> parseRefsName(const Entry& e) {
  std::vector<std::string> parts = base::Split(baseName(e.Name), ".");
  RefsFile f{e, "", false, 0};
  if (parts.size() == 2) {
    f.Point = parts[0];
  } else if (parts.size() == 3) {
    const std::string& mid = parts[1];
    if (mid.size() != 7 || mid[0] != 'p') return std::nullopt;
    if (!std::all_of(mid.begin() + 1, mid.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    f.Point = parts[0];
    f.Partial = true;
    // Cannot throw, as exactly six digits were checked above.
    f.Seq = std::stoll(mid.substr(1));
  } else {
    return std::nullopt;
  }
  if (!validPointName(f.Point) || !isHex(parts.back(), 8)) return std::nullopt;
  return f;
}

// --- segment-ID objects ---

Bytes encodeSegIDs(std::vector<ID>& ids) {
  std::sort(ids.begin(), ids.end());
  size_t n = 0;
  for (size_t i = 0; i < ids.size(); ++i) n += (i == 0 || ids[i] != ids[i - 1]);
  Bytes out(kSegMagic + 32 * n);
  std::memcpy(out.data(), "QVS1", kSegMagic);
  uint8_t* p = out.data() + kSegMagic;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0 && ids[i] == ids[i - 1]) continue;
    std::memcpy(p, ids[i].b.data(), 32);
    p += 32;
  }
  return out;
}

// Accepts a bare 64-digit hash, or that hash with a dot and eight more hex digits, 73 characters
// in all, as writeSegIDs builds when the plain name is unusable.
bool validSegIDsName(std::string_view name) {
  if (name.size() == 64) return isHex(name, 64);
  return name.size() == 73 && name[64] == '.' && isHex(name.substr(0, 64), 64) && isHex(name.substr(65), 8);
}

std::string segIDsPath(std::string_view name) {
  return fannedPath("segs", name);
}

bool segIDsIntact(std::string_view name, std::span<const uint8_t> data) {
  if (!validSegIDsName(name)) return false;
  if (data.size() < kSegMagic || std::memcmp(data.data(), "QVS1", 4) != 0 || (data.size() - kSegMagic) % 32 != 0) {
    return false;
  }
  // Only the hash part is compared, so a suffixed name verifies the same content.
  return base::HexEncode(Sha256(data)) == base::AsciiLower(name.substr(0, 64));
}

// Returns the name under which the list is stored, reusing an existing object when it is intact.
// Existing objects are never overwritten.
Result<std::string> writeSegIDs(Backend& b, std::vector<ID>& ids) {
  Bytes data = encodeSegIDs(ids);
  const std::string hash = base::HexEncode(Sha256(data));
  std::string name = hash;
  int tries = 0;
  for (;;) {
    auto st = b.Stat(segIDsPath(name));
    if (!st) {
      if (!st.error().Is(ErrFileNotFound)) return base::Fail(st.error());
      Status c = b.Create(segIDsPath(name), data);
      if (c) return name;
      if (!c.error().Is(ErrFileExists)) return base::Fail(c.error());
      // Another writer was faster; look at what it stored. Something that
      // is never found yet always exists (a folder, a FIFO, a dangling
      // link) ends the tries like any other unusable object.
      if (++tries > 3) return base::Fail(ErrDamaged);
      continue;
    }
    // The size comparison avoids reading an object that cannot match; readSegIDs then verifies the
    // hash. Any read failure counts as unusable.
    if (st->Size == static_cast<int64_t>(data.size()) && readSegIDs(b, name)) return name;
    // Unusable and never replaced: try a name of our own.
    if (tries > 3) return base::Fail(ErrDamaged);
    name = hash + "." + newName().substr(0, 8);
    // Shares its count with the lost Create races above, so the loop ends. With no races, the
    // plain name and four suffixed ones are tried before ErrDamaged.
    ++tries;
  }
}

Result<std::vector<ID>> readSegIDs(Backend& b, std::string_view name) {
  if (!validSegIDsName(name)) return base::Fail(ErrDamaged);
  QV_ASSIGN(Bytes data, readCapped(b, segIDsPath(name), kMaxSegsObject));
  if (!segIDsIntact(name, data)) return base::Fail(ErrDamaged);
  // The division is exact because segIDsIntact has already checked the magic and the multiple of
  // 32.
  std::vector<ID> ids((data.size() - kSegMagic) / 32);
  for (size_t i = 0; i < ids.size(); ++i) std::memcpy(ids[i].b.data(), data.data() + kSegMagic + 32 * i, 32);
  return ids;
}

}  // namespace quorvane::imagerepo
