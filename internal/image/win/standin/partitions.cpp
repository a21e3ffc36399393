/*
 * Converts partition tables between three forms: the sectors of a disk image, the Layout structure
 * and the packed layout bytes. ReadLayout goes from sectors to Layout, LayoutBytes from Layout to
 * bytes, and WriteLayout from bytes straight to sectors without building a Layout. Disk access
 * goes through the functions passed in, and no state is kept between calls. Offsets and lengths
 * are bytes in Layout and in the packed form but sector counts on disk, so both directions convert
 * by the sector size.
 */
#include "internal/image/win/standin/partitions.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "internal/image/win/le.h"
#include "internal/image/win/sys.h"

namespace quorvane::standin {

namespace le = win::le;

const win::GUIDBytes kMSRType = *win::parseGUID("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");

// GPT goes by an all-zero type GUID alone, MBR by a zero type or a zero length. An MBR entry of
// type 0x07 with no sectors is thus empty.
bool Slot::Empty() const {
  if (gpt) return std::all_of(ptype.begin(), ptype.end(), [](uint8_t b) { return b == 0; });
  return type == 0 || length == 0;
}

namespace {

// The largest GPT entry the tables are read with.
constexpr uint32_t kMaxGptEntrySize = 4096;

// The byte offset of a sector number; -1 when it is negative or too large.
int64_t byteOf(int64_t lba, int64_t sector) {
  int64_t out = 0;
  // Sector 2^54 of 512 bytes would start at 2^63, one past the largest int64_t, and gives -1.
  if (lba < 0 || __builtin_mul_overflow(lba, sector, &out)) return -1;
  return out;
}

// An MBR field holds 32 bits of sectors: anything beyond is refused, never
// cut down to a different partition.
bool fitsMbr(int64_t sectors) { return sectors >= 0 && sectors <= int64_t{0xFFFFFFFF}; }

}  // namespace

// The style is set as soon as a table is recognised, so a GPT whose entry array is refused or
// unreadable comes back as style 1 with no slots, not as raw.
Layout ReadLayout(const ReadBytes& read, int64_t size, int sector) {
  Layout l;
  std::vector<uint8_t> mbr(512);
  if (!read(0, mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA) return l;
  auto entry = [&](std::span<const uint8_t> sec, int i) { return sec.subspan(446 + 16 * i, 16); };
  // Only the first entry decides for GPT. Once it is 0xEE, a missing header leaves the disk raw;
  // the MBR entries are not used instead.
  if (entry(mbr, 0)[4] == 0xEE) {
    std::vector<uint8_t> hdr(sector);
    if (!read(sector, hdr) || std::memcmp(hdr.data(), "EFI PART", 8) != 0) return l;
    l.style = 1;
    std::copy(hdr.begin() + 56, hdr.begin() + 72, l.diskId.begin());
    int64_t first = le::I64(hdr, 40), last = le::I64(hdr, 48);
    l.firstUsable = byteOf(first, sector);
    // The last usable sector is inclusive, hence the + 1: sectors 2048 to 8000 are 5953 sectors.
    l.usableLength = last >= first && last - first < size ? byteOf(last - first + 1, sector) : 0;
    int64_t entriesLba = le::I64(hdr, 72);
    uint32_t n = le::U32(hdr, 80), esz = le::U32(hdr, 84);
    l.maxCount = n;
    // Entries are 128 × 2^k bytes; a larger size is damage, not an allocation.
    if (esz < 128 || esz > kMaxGptEntrySize || (esz & (esz - 1)) != 0 || n > 4096) return l;
    std::vector<uint8_t> ents(static_cast<size_t>(n) * esz);
    if (byteOf(entriesLba, sector) < 0 || !read(byteOf(entriesLba, sector), ents)) return l;
    int number = 0;
    for (uint32_t i = 0; i < n; i++) {
      // The stride is the entry size from the header, but only the first 128 bytes of an entry are
      // decoded.
      auto e = std::span(ents).subspan(static_cast<size_t>(i) * esz, 128);
      Slot s;
      s.gpt = true;
      std::copy(e.begin(), e.begin() + 16, s.ptype.begin());
      // Skipped entries take no number, so numbers run 1, 2, 3 over the kept partitions and can
      // differ from the position in the array.
      if (s.Empty()) continue;
      std::copy(e.begin() + 16, e.begin() + 32, s.pid.begin());
      int64_t a = le::I64(e, 32), b = le::I64(e, 40);
      if (b < a || b - a >= size || byteOf(a, sector) < 0 || byteOf(b - a + 1, sector) < 0) continue;
      s.offset = byteOf(a, sector);
      s.length = byteOf(b - a + 1, sector);
      s.attrs = le::U64(e, 48);
      for (int k = 0; k < 36; k++) {
        char16_t c = static_cast<char16_t>(le::U16(e, 56 + 2 * k));
        if (c == 0) break;
        s.name.push_back(c);
      }
      s.number = ++number;
      l.slots.push_back(std::move(s));
    }
    return l;
  }
  l.style = 0;
  l.signature = le::U32(mbr, 440);
  int number = 0;
  // `base` is the sector that the entry's start counts from: 0 for primaries, the record's own
  // sector for a logical drive, the container's start for a link. `hidden` keeps the start as
  // stored, before the base is added.
  auto fill = [&](Slot& s, std::span<const uint8_t> e, int64_t base) {
    s.boot = e[0] == 0x80;
    s.type = e[4];
    uint32_t rel = le::U32(e, 8), cnt = le::U32(e, 12);
    s.offset = (base + rel) * static_cast<int64_t>(sector);
    s.length = static_cast<int64_t>(cnt) * sector;
    s.hidden = rel;
  };
  std::vector<Slot> primaries(4);
  int64_t extStart = -1;
  for (int i = 0; i < 4; i++) {
    fill(primaries[i], entry(mbr, i), 0);
    if (primaries[i].Container() && extStart < 0) extStart = primaries[i].offset / sector;
  }
  // All four primaries are kept, even empty ones, so that slot index divided by four names the
  // boot record. Containers and empty slots keep number 0.
  for (auto& s : primaries) {
    if (!s.Empty() && !s.Container()) s.number = ++number;
    l.slots.push_back(s);
  }
  // The chain of extended boot records: one group of four per record.
  std::set<int64_t> seen;
  // `seen` stops a chain that returns to an earlier record, and its size ends any chain after 127
  // records.
  for (int64_t ebr = extStart; ebr >= 0 && ebr * sector < size && seen.insert(ebr).second && seen.size() < 128;) {
    std::vector<uint8_t> sec(512);
    if (!read(ebr * sector, sec) || sec[510] != 0x55 || sec[511] != 0xAA) break;
    Slot logical, link;
    fill(logical, entry(sec, 0), ebr);
    fill(link, entry(sec, 1), extStart);
    link.hidden = le::U32(entry(sec, 1), 8);
    if (!logical.Empty()) logical.number = ++number;
    l.slots.push_back(logical);
    l.slots.push_back(link);
    // Two empty slots fill the record's group up to four.
    l.slots.push_back(Slot{});
    l.slots.push_back(Slot{});
    // Links count from the first container, not from the current record: with the container at
    // 8192, a stored 8192 leads to sector 16384.
    ebr = link.Container() && !link.Empty() ? extStart + le::U32(entry(sec, 1), 8) : -1;
  }
  return l;
}

// A 48-byte header is followed by 144 bytes per slot. Bytes not set here stay zero, which for a
// raw layout is the whole header after the count.
std::vector<uint8_t> LayoutBytes(const Layout& l) {
  std::vector<uint8_t> b(48 + 144 * l.slots.size());
  le::Put32(b, 0, l.style);
  le::Put32(b, 4, static_cast<uint32_t>(l.slots.size()));
  if (l.style == 0) {
    le::Put32(b, 8, l.signature);
  } else if (l.style == 1) {
    std::copy(l.diskId.begin(), l.diskId.end(), b.begin() + 8);
    le::Put64(b, 24, static_cast<uint64_t>(l.firstUsable));
    le::Put64(b, 32, static_cast<uint64_t>(l.usableLength));
    le::Put32(b, 40, l.maxCount);
  }
  for (size_t i = 0; i < l.slots.size(); i++) {
    const Slot& s = l.slots[i];
    auto e = std::span(b).subspan(48 + 144 * i, 144);
    le::Put32(e, 0, s.gpt ? 1 : 0);
    le::Put64(e, 8, static_cast<uint64_t>(s.offset));
    le::Put64(e, 16, static_cast<uint64_t>(s.length));
    le::Put32(e, 24, static_cast<uint32_t>(s.number));
    if (s.gpt) {
      std::copy(s.ptype.begin(), s.ptype.end(), e.begin() + 32);
      std::copy(s.pid.begin(), s.pid.end(), e.begin() + 48);
      le::Put64(e, 64, s.attrs);
      // The name field runs from byte 72 to the end of the entry, 36 units of two bytes; a shorter
      // name is followed by zeros.
      for (size_t k = 0; k < s.name.size() && k < 36; k++) le::Put16(e, 72 + 2 * k, s.name[k]);
    } else {
      e[32] = s.type;
      e[33] = s.boot ? 1 : 0;
      e[34] = (s.Empty() || s.Container()) ? 0 : 1;
      le::Put32(e, 36, s.hidden);
    }
  }
  return b;
}

namespace {

// Clears the entry first, so type 0 erases it. Bytes 1 to 3 and 5 to 7 get the same filler
// whatever the position; start and count alone carry it, and they are all ReadLayout uses.
void putMbrEntry(std::span<uint8_t> sec, int i, uint8_t type, bool boot, uint32_t start, uint32_t count) {
  auto e = sec.subspan(446 + 16 * i, 16);
  std::fill(e.begin(), e.end(), 0);
  if (type == 0) return;
  e[0] = boot ? 0x80 : 0;
  e[1] = 0xFE;
  e[2] = 0xFF;
  e[3] = 0xFF;
  e[4] = type;
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  le::Put32(e, 8, start);
  le::Put32(e, 12, count);
}

}  // namespace

uint32_t WriteLayout(std::span<const uint8_t> in, int64_t length, int64_t S, const ReadBytes& read,
                     const WriteBytes& write) {
  if (in.size() < 48) return win::kErrorInvalidParameter;
  uint32_t style = le::U32(in, 0), count = le::U32(in, 4);
  if (in.size() < 48 + 144 * static_cast<size_t>(count)) return win::kErrorInvalidParameter;
  const int64_t sectors = length / S;
  auto entryAt = [&](uint32_t i) { return in.subspan(48 + 144 * static_cast<size_t>(i), 144); };
  // Starting from the present first sector keeps the bytes in front of the table. If it cannot be
  // read, the table is built on zeros.
  std::vector<uint8_t> mbr(S, 0);
  if (!read(0, std::span(mbr).first(512))) std::fill(mbr.begin(), mbr.end(), 0);
  for (int i = 0; i < 4; i++) putMbrEntry(mbr, i, 0, false, 0, 0);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  if (style == 1) {
    // The 16384-byte entry array takes 32 sectors of 512 bytes or 4 of 4096.
    const int64_t entriesSectors = (128 * 128 + S - 1) / S;
    int64_t first = le::I64(in, 24) / S;
    int64_t last = (le::I64(in, 24) + le::I64(in, 32)) / S - 1;
    // Sectors 0 and 1 and the first array must fit before the usable range, the second array and
    // the backup header after it. With 512-byte sectors the first usable sector is therefore at
    // least 34.
    if (first < 2 + entriesSectors || last >= sectors - 1 - entriesSectors || count > 128)
      return win::kErrorInvalidParameter;
    std::vector<uint8_t> ents(128 * 128, 0);
    for (uint32_t i = 0; i < count; i++) {
      auto e = entryAt(i);
      if (le::U32(e, 0) != 1) return win::kErrorInvalidParameter;
      auto d = std::span(ents).subspan(128 * i, 128);
      std::copy(e.begin() + 32, e.begin() + 48, d.begin());
      std::copy(e.begin() + 48, e.begin() + 64, d.begin() + 16);
      int64_t a = le::I64(e, 8) / S, len = le::I64(e, 16) / S;
      le::Put64(d, 32, static_cast<uint64_t>(a));
      // GPT stores an inclusive last sector: start 2048 with 16384 sectors ends at 18431.
      le::Put64(d, 40, static_cast<uint64_t>(a + len - 1));
      le::Put64(d, 48, le::U64(e, 64));
      std::copy(e.begin() + 72, e.begin() + 144, d.begin() + 56);
    }
    uint32_t entsCrc = static_cast<uint32_t>(::crc32(0, ents.data(), static_cast<uInt>(ents.size())));
    // Both headers carry the same content except their own sector, the other header's sector and
    // where their array starts.
    auto header = [&](int64_t self, int64_t alt, int64_t entriesLba) {
      std::vector<uint8_t> h(S, 0);
      std::memcpy(h.data(), "EFI PART", 8);
      le::Put32(h, 8, 0x00010000);
      le::Put32(h, 12, 92);
      le::Put64(h, 24, static_cast<uint64_t>(self));
      le::Put64(h, 32, static_cast<uint64_t>(alt));
      le::Put64(h, 40, static_cast<uint64_t>(first));
      le::Put64(h, 48, static_cast<uint64_t>(last));
      std::copy(in.begin() + 8, in.begin() + 24, h.begin() + 56);
      le::Put64(h, 72, static_cast<uint64_t>(entriesLba));
      le::Put32(h, 80, 128);
      le::Put32(h, 84, 128);
      le::Put32(h, 88, entsCrc);
      // Must come last: the checksum covers the 92 header bytes with its own field still zero.
      le::Put32(h, 16, static_cast<uint32_t>(::crc32(0, h.data(), 92)));
      return h;
    };
    uint32_t pmbrCount = static_cast<uint32_t>(std::min<int64_t>(sectors - 1, 0xFFFFFFFF));
    putMbrEntry(mbr, 0, 0xEE, false, 1, pmbrCount);
    le::Put32(mbr, 440, 0);
    auto primary = header(1, sectors - 1, 2);
    auto backup = header(sectors - 1, 1, sectors - 1 - entriesSectors);
    // The first failure ends the sequence and is returned; sectors written before it stay written.
    uint32_t err = write(0, mbr);
    if (err == 0) err = write(S, primary);
    if (err == 0) err = write(2 * S, ents);
    if (err == 0) err = write((sectors - 1 - entriesSectors) * S, ents);
    if (err == 0) err = write((sectors - 1) * S, backup);
    return err;
  }
  if (style != 0 || count % 4 != 0 || count == 0) return win::kErrorInvalidParameter;
  // Checks the used entries of all groups up front, because sector 0 is written before the
  // extended records are built.
  for (uint32_t i = 0; i < count; i++) {
    auto e = entryAt(i);
    int64_t a = le::I64(e, 8) / S, len = le::I64(e, 16) / S;
    if (e[32] != 0 && len != 0 && (!fitsMbr(a) || !fitsMbr(len))) return win::kErrorInvalidParameter;
  }
  // Group one is the master boot record; each further group of four is an
  // extended boot record: its logical drive and the link to the next one.
  le::Put32(mbr, 440, le::U32(in, 8));
  int64_t extStart = -1;
  for (int i = 0; i < 4; i++) {
    auto e = entryAt(i);
    if (le::U32(e, 0) != 0) return win::kErrorInvalidParameter;
    uint8_t type = e[32];
    int64_t a = le::I64(e, 8) / S, len = le::I64(e, 16) / S;
    if (type == 0 || len == 0) continue;
    if (!fitsMbr(a) || !fitsMbr(len)) return win::kErrorInvalidParameter;
    // The first container's start is both the place of the first extended record and the base of
    // all links.
    if ((type == 0x05 || type == 0x0F) && extStart < 0) extStart = a;
    putMbrEntry(mbr, i, type, e[33] != 0, static_cast<uint32_t>(a), static_cast<uint32_t>(len));
  }
  if (uint32_t err = write(0, mbr)) return err;
  int64_t ebr = extStart;
  for (uint32_t g = 1; g < count / 4; g++) {
    // A further group needs a container or link in the group before it, even when its own entries
    // are empty.
    if (ebr < 0) return win::kErrorInvalidParameter;
    std::vector<uint8_t> sec(S, 0);
    sec[510] = 0x55;
    sec[511] = 0xAA;
    int64_t next = -1;
    int slot = 0;
    for (uint32_t k = 0; k < 4; k++) {
      auto e = entryAt(4 * g + k);
      uint8_t type = e[32];
      int64_t a = le::I64(e, 8) / S, len = le::I64(e, 16) / S;
      if (type == 0 || len == 0) continue;
      // Negative distances fail too, so drives and links cannot lie before the current record.
      if (!fitsMbr(len) || !fitsMbr(a - extStart) || !fitsMbr(a - ebr)) return win::kErrorInvalidParameter;
      // The link goes to entry 1 and the drive to entry 0 whatever their order in the group, since
      // ReadLayout looks for them there.
      if (type == 0x05 || type == 0x0F) {
        next = a;
        putMbrEntry(sec, 1, type, false, static_cast<uint32_t>(a - extStart), static_cast<uint32_t>(len));
      } else if (slot == 0) {
        putMbrEntry(sec, 0, type, e[33] != 0, static_cast<uint32_t>(a - ebr), static_cast<uint32_t>(len));
        slot = 1;
      } else {
        return win::kErrorInvalidParameter;
      }
    }
    if (uint32_t err = write(ebr * S, sec)) return err;
    // Stays -1 without a link, which is fine after the last group and an error before another one.
    ebr = next;
  }
  return 0;
}

}  // namespace quorvane::standin
