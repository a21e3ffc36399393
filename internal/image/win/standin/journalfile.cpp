/*
 * Keeps a change journal as one file that is loaded whole, changed in memory and written back in
 * full. A USN is a byte position in the journal, so the byte for USN u lies at file offset 64 + u
 * - baseUsn. Appending a record therefore reads first, takes the next USN from the stored size,
 * and drops old records from the front before writing.
 */
#include "internal/image/win/standin/journalfile.h"

#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/image/win/le.h"

namespace quorvane::standin::journalfile {

namespace le = win::le;

namespace {
constexpr char kMagic[8] = {'Q', 'V', 'U', 'S', 'N', 'J', '1', '\n'};
constexpr size_t kFixed = 60;
}  // namespace

base::Result<Contents> Read(const std::string& path) {
  QV_ASSIGN(auto data, base::ReadFile(path));
  auto b = base::AsBytes(data);
  if (b.size() < kHeaderSize || std::memcmp(b.data(), kMagic, 8) != 0)
    return base::Failf("win: " + path + " is not a change-journal file");
  Contents c;
  c.header.id = le::U64(b, 8);
  c.header.firstUsn = le::I64(b, 16);
  c.header.baseUsn = le::I64(b, 24);
  c.header.maxSize = le::U64(b, 32);
  c.records.assign(b.begin() + kHeaderSize, b.end());
  return c;
}

base::Status Write(const std::string& path, const Contents& c) {
  std::string out(kHeaderSize, '\0');
  auto h = std::span(reinterpret_cast<uint8_t*>(out.data()), out.size());
  std::memcpy(h.data(), kMagic, 8);
  le::Put64(h, 8, c.header.id);
  le::Put64(h, 16, static_cast<uint64_t>(c.header.firstUsn));
  le::Put64(h, 24, static_cast<uint64_t>(c.header.baseUsn));
  le::Put64(h, 32, c.header.maxSize);
  out.append(reinterpret_cast<const char*>(c.records.data()), c.records.size());
  return base::WriteFileAtomic(path, out, 0644);
}

base::Status Create(const std::string& path, uint64_t id, uint64_t maxSize, int64_t firstUsn) {
  Contents c;
  c.header = Header{id, firstUsn, firstUsn, maxSize};
  return Write(path, c);
}

std::vector<uint8_t> RecordV2(int64_t usn, uint64_t fileRef, uint64_t parentRef, uint32_t reason,
                              std::u16string_view name, uint16_t majorVersion) {
  // Rounds up to a multiple of 8: a 5-unit name gives 60 + 10 + 7 = 77, and 77 / 8 * 8 = 72.
  // Fields not set below stay zero, among them the time stamp and the file attributes.
  size_t len = (kFixed + 2 * name.size() + 7) / 8 * 8;
  std::vector<uint8_t> r(len);
  le::Put32(r, 0, static_cast<uint32_t>(len));
  le::Put16(r, 4, majorVersion);
  le::Put64(r, 8, fileRef);
  le::Put64(r, 16, parentRef);
  le::Put64(r, 24, static_cast<uint64_t>(usn));
  le::Put32(r, 40, reason);
  le::Put16(r, 56, static_cast<uint16_t>(2 * name.size()));  // FileNameLength
  le::Put16(r, 58, static_cast<uint16_t>(kFixed));           // FileNameOffset
  for (size_t i = 0; i < name.size(); i++) le::Put16(r, kFixed + 2 * i, name[i]);
  return r;
}

namespace {

// Drops whole records from the front until the kept bytes fit the limit.
void wrap(Contents& c) {
  if (c.header.maxSize == 0) return;
  size_t drop = 0;
  while (c.records.size() - drop > c.header.maxSize && c.records.size() - drop >= kFixed) {
    uint32_t len = le::U32(c.records, drop);
    // A length that is too small or runs past the end stops the drop, which also rules out an
    // endless loop on zero. What follows is kept, even above the limit.
    if (len < kFixed || drop + len > c.records.size()) break;
    drop += len;
  }
  if (drop == 0) return;
  c.records.erase(c.records.begin(), c.records.begin() + static_cast<ptrdiff_t>(drop));
  // The base moves by exactly the bytes dropped, so NextUsn does not change and kept records still
  // match their USNs: base 0 with 72 bytes dropped becomes 72.
  c.header.baseUsn += static_cast<int64_t>(drop);
  c.header.firstUsn = c.header.baseUsn;
}

}  // namespace

base::Result<int64_t> Append(const std::string& path, uint64_t fileRef, uint64_t parentRef, uint32_t reason,
                             std::u16string_view name, uint16_t majorVersion) {
  QV_ASSIGN(auto c, Read(path));
  // Taken before the insert, since the record carries the USN of its own first byte.
  int64_t usn = c.NextUsn();
  auto r = RecordV2(usn, fileRef, parentRef, reason, name, majorVersion);
  c.records.insert(c.records.end(), r.begin(), r.end());
  wrap(c);
  QV_TRY(Write(path, c));
  return usn;
}

// Does not wrap; the size limit is next applied by Append.
base::Status AppendRaw(const std::string& path, std::span<const uint8_t> bytes) {
  QV_ASSIGN(auto c, Read(path));
  c.records.insert(c.records.end(), bytes.begin(), bytes.end());
  return Write(path, c);
}

}  // namespace quorvane::standin::journalfile
