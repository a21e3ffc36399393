/*
 * Turns block-entry lists, manifests and the repository configuration into bytes and back. A
 * manifest becomes JSON, is sealed under a key tied to its version, point and device, and gets a
 * SHA-256 at the end; opening goes the other way and checks the hash before it looks for a key.
 * Block entries have a compact binary form with a magic and a count. The configuration is plain
 * JSON under "conf", looked up before a new one is written.
 */
#include "imagerepo/manifest.h"

#include <algorithm>
#include <cstring>

#include "imagerepo/bigendian.h"
#include "imagerepo/pack.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace quorvane::imagerepo {
namespace {

using base::Json;
using base::OrderedJson;

constexpr uint8_t kFlagData = 1, kFlagAllocated = 2, kFlagMask = 4;

// The zero byte ends the point, so "ab" with "c" and "a" with "bc" give different bytes as long as
// the point holds no zero byte. Sealing and opening must build exactly the same bytes.
Bytes manifestAAD(std::span<const uint8_t> version4, std::string_view point, std::string_view device) {
  Bytes aad;
  aad.reserve(8 + point.size() + 1 + device.size());
  aad.insert(aad.end(), {'Q', 'V', 'M', '1'});
  append(aad, version4);
  append(aad, point);
  aad.push_back(0);
  append(aad, device);
  return aad;
}

// The label is part of the derivation: change it and manifests already stored no longer open.
Key32 manifestKey(const Keys& k) { return hkdf(k.meta, base::AsBytes("file:manifest")); }

}  // namespace

bool validPointName(std::string_view name) { return base::IsPlainName(name); }

Bytes encodeBlockEntries(std::span<const BlockEntry> entries) {
  Bytes out;
  // Room for the header and for a flag byte plus ID per entry; an entry with a mask as well needs
  // 65 bytes, so the vector may still grow.
  out.reserve(8 + entries.size() * 33);
  out.insert(out.end(), {'Q', 'V', 'G', '1'});
  appendU32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    // The flags tell the reader which fields follow: Data and Mask together make 1 + 32 + 32 = 65
    // bytes, neither makes 1. The ID of an entry without Data is not written.
    uint8_t flags = (e.Data ? kFlagData : 0) | (e.Allocated ? kFlagAllocated : 0) | (e.Mask ? kFlagMask : 0);
    out.push_back(flags);
    if (e.Data) append(out, e.ID.b);
    if (e.Mask) append(out, *e.Mask);
  }
  return out;
}

Result<std::vector<BlockEntry>> decodeBlockEntries(std::span<const uint8_t> data) {
  if (data.size() < 8 || std::memcmp(data.data(), "QVG1", 4) != 0) return base::Fail(ErrDamaged);
  const uint32_t count = getU32(data.data() + 4);
  // Both limits on the count come before the vector is allocated, so a damaged count cannot ask
  // for billions of entries.
  if (count > kSegmentEntries) return base::Fail(ErrDamaged);
  // No entry is shorter than one byte.
  if (count > data.size() - 8) return base::Fail(ErrDamaged);
  std::vector<BlockEntry> out(count);
  size_t p = 8;
  for (auto& e : out) {
    if (p >= data.size()) return base::Fail(ErrDamaged);
    const uint8_t flags = data[p++];
    e.Allocated = flags & kFlagAllocated;
    if (flags & kFlagData) {
      // p never passes data.size(), so this subtraction cannot wrap around.
      if (data.size() - p < 32) return base::Fail(ErrDamaged);
      e.Data = true;
      std::memcpy(e.ID.b.data(), data.data() + p, 32);
      p += 32;
    }
    if (flags & kFlagMask) {
      if (data.size() - p < 32) return base::Fail(ErrDamaged);
      e.Mask.emplace();
      std::memcpy(e.Mask->data(), data.data() + p, 32);
      p += 32;
    }
  }
  // The entries must use up the input exactly; left-over bytes mean that count and content
  // disagree.
  if (p != data.size()) return base::Fail(ErrDamaged);
  return out;
}

std::string manifestJSON(const Manifest& m) {
  // Keys are written in the order of these assignments, which makes that order part of the stored
  // form.
  OrderedJson j;
  j["format"] = m.Format;
  j["point"] = m.Point;
  j["device"] = m.Device;
  j["keyVersion"] = m.KeyVersion;
  j["created"] = m.Created;
  j["refsName"] = m.RefsName;
  j["refsSha256"] = m.RefsSHA256;
  if (!m.Info.empty()) {
    auto info = base::ParseOrderedJson(m.Info);
    // The writer hands valid JSON; anything else is kept as a string
    // rather than lost.
    j["info"] = info ? *info : OrderedJson(m.Info);
  }
  base::EncodeField(j, "streams", m.Streams, base::FieldRule::NullIfEmpty);
  j["stats"] = base::EncodeFields(m.Stats);
  return base::JsonLine(j);
}

Result<Manifest> parseManifestJSON(std::string_view text) {
  QV_ASSIGN(Json j, base::ParseJson(text));
  if (!j.is_object()) return base::Failf("repo: a manifest is a JSON object");
  Manifest m;
  // Clears the default of 1, so a 1 found here later came from the text; openManifest refuses 0.
  m.Format = 0;
  QV_TRY(base::ObjectReader(j)
             .Get("format", m.Format)
             .Get("point", m.Point)
             .Get("device", m.Device)
             .Get("keyVersion", m.KeyVersion)
             .Get("created", m.Created)
             .Get("refsName", m.RefsName)
             .Get("refsSha256", m.RefsSHA256)
             .Get("streams", m.Streams)
             .Get("stats", m.Stats)
             .Done());
  // Info is written anew from the parsed value, so its spacing and escapes can differ from the
  // text that was read.
  if (auto it = j.find("info"); it != j.end() && !it->is_null()) {
    // Keep the description's own key order.
    QV_ASSIGN(OrderedJson o, base::ParseOrderedJson(text));
    m.Info = base::JsonLine(o["info"]);
  }
  return m;
}

// The header takes its version from k while the JSON carries m.KeyVersion. Callers must keep the
// two equal, or openManifest refuses the result.
Result<Bytes> sealManifest(const Keys& k, const Manifest& m) {
  const std::string js = manifestJSON(m);
  uint8_t v[4];
  putU32(v, k.Version);
  Key32 key = manifestKey(k);
  QV_ASSIGN(Bytes sealed, sealFile(key, base::AsBytes(js), manifestAAD(v, m.Point, m.Device)));
  std::memset(key.data(), 0, key.size());
  Bytes out;
  out.reserve(8 + sealed.size() + 32);
  out.insert(out.end(), {'Q', 'V', 'M', '1'});
  out.insert(out.end(), v, v + 4);
  append(out, sealed);
  Hash h = Sha256(out);
  append(out, h);
  return out;
}

// 40 bytes are the 8 of the header and the 32 of the hash. openManifest relies on this check
// before it reads the version and cuts out the sealed part.
bool manifestIntact(std::span<const uint8_t> data) {
  if (data.size() < 40 || std::memcmp(data.data(), "QVM1", 4) != 0) return false;
  Hash h = Sha256(data.first(data.size() - 32));
  return std::memcmp(h.data(), data.data() + data.size() - 32, 32) == 0;
}

Result<Manifest> openManifest(const KeyRing& ring, std::string_view point, std::string_view device,
                              std::span<const uint8_t> data) {
  if (!manifestIntact(data)) return base::Fail(ErrDamaged);
  const uint32_t version = getU32(data.data() + 4);
  auto k = ring.Get(version);
  if (!k) return base::Fail(ErrKeyVersion);
  Key32 key = manifestKey(*k);
  // In an object of 100 bytes the sealed part is the 60 bytes from offset 8. Point and device come
  // from the caller, so an object sealed for others does not open.
  auto plain = openFile(key, data.subspan(8, data.size() - 8 - 32), manifestAAD(data.subspan(4, 4), point, device));
  std::memset(key.data(), 0, key.size());
  if (!plain) return base::Fail(plain.error());
  auto m = parseManifestJSON(base::AsText(*plain));
  // The record inside must also agree with the request and with the header's version; a parse
  // error counts as damage too.
  if (!m || m->Point != point || m->Device != device || m->KeyVersion != version ||
      (m->Format != 1 && m->Format != 2))
    return base::Fail(ErrDamaged);
  return m;
}

// Splits at the last dot: "points/p.0123abcd" gives "p", while "a.b.0123abcd" leaves "a.b", which
// is no valid point name. The folder part is not checked.
std::optional<std::string> parsePointName(std::string_view objectName) {
  std::string_view base = baseName(objectName);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || !isHex(base.substr(dot + 1), 8)) return std::nullopt;
  std::string_view point = base.substr(0, dot);
  if (!validPointName(point)) return std::nullopt;
  return std::string(point);
}

// The point is not checked here; parsePointName gives it back only if validPointName accepts it.
std::string newManifestName(std::string_view point) {
  return "points/" + std::string(point) + "." + newName().substr(0, 8);
}

std::string configJSON(const Config& c) {
  return base::JsonLine(base::EncodeFields(c));
}

Result<std::optional<Config>> ReadConfig(Backend& b) {
  QV_ASSIGN(auto entries, b.List("conf"));
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.Name < y.Name; });
  for (const auto& e : entries) {
    auto data = readCapped(b, e, kMaxConfigObject);
    if (!data) {
      // An object that is gone since the listing or is damaged is passed over. Other read errors
      // end the search, since skipping one could let a later name win or make EnsureConfig create
      // a second configuration.
      if (data.error().Is(ErrFileNotFound) || data.error().Is(ErrDamaged)) continue;
      return base::Fail(data.error());
    }
    auto j = base::ParseJson(base::AsText(*data));
    if (!j || !j->is_object()) continue;
    Config c;
    c.Format = 0;
    auto s = base::DecodeFields(*j, c);
    if (!s || c.Format != 1 || c.Repo.empty()) continue;
    return std::optional<Config>(std::move(c));
  }
  return std::optional<Config>();
}

Result<Config> EnsureConfig(Backend& b, std::string_view device, std::string_view created) {
  QV_ASSIGN(auto found, ReadConfig(b));
  if (found) {
    if (found->Device == device) return *found;
    return base::Fail(base::Error(ErrOtherDevice).WithDetail(*found));
  }
  // The repository's name and the object's name come from separate newName calls and are
  // unrelated.
  Config c{1, newName(), std::string(device), std::string(created)};
  const std::string js = configJSON(c);
  QV_TRY(b.Create("conf/" + newName().substr(0, 8), base::AsBytes(js)));
  return c;
}

}  // namespace quorvane::imagerepo
