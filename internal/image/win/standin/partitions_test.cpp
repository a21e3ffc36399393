/*
 * Runs the table code on disks held in memory, so no real device is involved. Buffer supplies the
 * read and write functions; MBR chains and damaged GPT headers are laid down byte by byte, while
 * the write tests pass packed layout bytes to WriteLayout and check the result through ReadLayout.
 * Each test builds its own disks, and nothing is shared between them.
 */
#include "internal/image/win/standin/partitions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/image/win/le.h"
#include "internal/image/win/sys.h"

namespace quorvane::standin {
namespace {

namespace le = win::le;

// A disk as a byte buffer with the read and write functions of the tables.
struct Buffer {
  std::vector<uint8_t> bytes;
  explicit Buffer(size_t size) : bytes(size) {}
  // The returned function holds a pointer to this Buffer, which must outlive it. A range that runs
  // past the end fails whole, with nothing copied.
  ReadBytes Reader() {
    return [this](int64_t off, std::span<uint8_t> into) {
      if (off < 0 || static_cast<uint64_t>(off) + into.size() > bytes.size()) return false;
      std::memcpy(into.data(), bytes.data() + off, into.size());
      return true;
    };
  }
  WriteBytes Writer() {
    return [this](int64_t off, std::span<const uint8_t> b) -> uint32_t {
      // An out-of-range write changes nothing and returns an error code, as WriteBytes asks.
      if (off < 0 || static_cast<uint64_t>(off) + b.size() > bytes.size()) return win::kErrorInvalidParameter;
      std::memcpy(bytes.data() + off, b.data(), b.size());
      return 0;
    };
  }
  // Stores `rel` as given, so the caller picks the base it counts from. The sector also gets the
  // 55 AA signature, without which ReadLayout would not take it as a boot record. Sectors are 512
  // bytes here.
  void Entry(int64_t sector, int i, uint8_t type, uint32_t rel, uint32_t count) {
    auto e = std::span(bytes).subspan(sector * 512 + 446 + 16 * i, 16);
    e[4] = type;
    le::Put32(e, 8, rel);
    le::Put32(e, 12, count);
    bytes[sector * 512 + 510] = 0x55;
    bytes[sector * 512 + 511] = 0xAA;
  }
};

TEST(Partitions, MbrWithAChainOfLogicalDrives) {
  Buffer d(32 << 20);
  d.Entry(0, 0, 0x07, 2048, 4096);
  d.Entry(0, 1, 0x05, 8192, 40960);
  d.Entry(8192, 0, 0x07, 2048, 2048);   // first logical drive
  d.Entry(8192, 1, 0x05, 8192, 4096);   // link, relative to the container
  d.Entry(16384, 0, 0x0B, 2048, 1024);  // second logical drive, last link
  Layout l = ReadLayout(d.Reader(), static_cast<int64_t>(d.bytes.size()), 512);
  ASSERT_EQ(l.style, 0u);
  // Three boot records of four slots each: the master record and the two extended ones.
  ASSERT_EQ(l.slots.size(), 12u);
  struct Want {
    size_t slot;
    int number;
    int64_t offset;
    int64_t length;
    uint8_t type;
  } wants[] = {
      {0, 1, 2048 * 512, 4096 * 512, 0x07},
      {1, 0, 8192 * 512, 40960 * 512, 0x05},
      {4, 2, (8192 + 2048) * 512, 2048 * 512, 0x07},
      {8, 3, (16384 + 2048) * 512, 1024 * 512, 0x0B},
  };
  // Slots 4 and 8 open the groups of the extended records. The container in slot 1 has number 0,
  // so the logical drives continue with 2 and 3.
  for (const auto& w : wants) {
    SCOPED_TRACE(w.slot);
    EXPECT_EQ(l.slots[w.slot].number, w.number);
    EXPECT_EQ(l.slots[w.slot].offset, w.offset);
    EXPECT_EQ(l.slots[w.slot].length, w.length);
    EXPECT_EQ(l.slots[w.slot].type, w.type);
  }
}

// The link's relative start of 0 leads to sector 2048 again, the record just read. The reader must
// stop there with two groups, which makes 8 slots.
TEST(Partitions, ExtendedRecordsThatLinkInACircleEnd) {
  Buffer d(8 << 20);
  d.Entry(0, 0, 0x05, 2048, 8192);
  d.Entry(2048, 0, 0x07, 63, 100);
  d.Entry(2048, 1, 0x05, 0, 100);  // links back to itself
  Layout l = ReadLayout(d.Reader(), static_cast<int64_t>(d.bytes.size()), 512);
  EXPECT_EQ(l.slots.size(), 8u);
}

// The buffer is all zeros, so the signature check fails and the style keeps its initial value of
// 2.
TEST(Partitions, NoSignatureIsARawDisk) {
  Buffer d(1 << 20);
  EXPECT_EQ(ReadLayout(d.Reader(), static_cast<int64_t>(d.bytes.size()), 512).style, 2u);
}

// A GPT written from a layout reads back as the same partitions.
TEST(Partitions, GptWrittenReadsBack) {
  // The sector size moves the header and changes the entry array from 32 sectors to 4, so both
  // sizes are run.
  for (int sector : {512, 4096}) {
    SCOPED_TRACE(sector);
    Buffer d(64 << 20);
    const int64_t S = sector;
    std::vector<uint8_t> in(48 + 144 * 2, 0);
    le::Put32(in, 0, 1);
    le::Put32(in, 4, 2);
    in[8] = 0xD1;
    le::Put64(in, 24, 1 << 20);
    // The usable range is 62 MiB from 1 MiB on, which leaves the last 1 MiB for the backup array
    // and header.
    le::Put64(in, 32, (64 << 20) - (2 << 20));
    auto type = *win::parseGUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    for (int i = 0; i < 2; i++) {
      auto e = std::span(in).subspan(48 + 144 * i, 144);
      le::Put32(e, 0, 1);
      // The partitions start at 1 MiB and 9 MiB and are 8 MiB long, so they touch. A slip in the
      // inclusive last sector would show up in the length.
      le::Put64(e, 8, static_cast<uint64_t>((1 + 8 * i) << 20));
      le::Put64(e, 16, 8 << 20);
      std::copy(type.begin(), type.end(), e.begin() + 32);
      // A different first byte per partition shows that each ID stays with its own entry.
      e[48] = static_cast<uint8_t>(0xA0 + i);
      le::Put16(e, 72, 'p');
      le::Put16(e, 74, static_cast<uint16_t>('0' + i));
    }
    ASSERT_EQ(WriteLayout(in, static_cast<int64_t>(d.bytes.size()), S, d.Reader(), d.Writer()), 0u);
    Layout l = ReadLayout(d.Reader(), static_cast<int64_t>(d.bytes.size()), sector);
    ASSERT_EQ(l.style, 1u);
    EXPECT_EQ(l.diskId[0], 0xD1);
    ASSERT_EQ(l.slots.size(), 2u);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(l.slots[i].number, i + 1);
      EXPECT_EQ(l.slots[i].offset, (1 + 8 * i) << 20);
      EXPECT_EQ(l.slots[i].length, 8 << 20);
      EXPECT_EQ(l.slots[i].ptype, type);
      EXPECT_EQ(l.slots[i].pid[0], 0xA0 + i);
      EXPECT_EQ(l.slots[i].name, (std::u16string{u'p', static_cast<char16_t>(u'0' + i)}));
    }
    auto bytes = LayoutBytes(l);
    EXPECT_EQ(le::U32(bytes, 4), 2u);
    // Skips the header and the first entry to reach the offset field of the second, which is 9
    // MiB.
    EXPECT_EQ(le::I64(bytes, 48 + 144 + 8), 9 << 20);
  }
}

// An MBR entry holds 32 bits of sectors: a larger start or length is
// refused before anything is written, never cut down.
TEST(Partitions, MbrRefusesSectorsBeyond32Bits) {
  const int64_t big = int64_t{1} << 32;  // sectors
  // 0xFFFFFFFF is the largest start that fits. Cut to 32 bits, a start of 2^32 + 2048 would turn
  // into a plausible 2048, which is why it has to be an error.
  struct Case {
    int64_t start;
    int64_t length;
    uint32_t want;
  } cases[] = {
      {2048, 4096, 0},
      {0xFFFFFFFF, 1, 0},
      {big, 4096, win::kErrorInvalidParameter},
      {2048, big, win::kErrorInvalidParameter},
      {big + 2048, big, win::kErrorInvalidParameter},
      {-2048, 4096, win::kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    Buffer d(1 << 20);
    // MBR layouts come in whole groups of four, so three empty entries go with the one under test.
    std::vector<uint8_t> in(48 + 144 * 4, 0);
    le::Put32(in, 0, 0);
    le::Put32(in, 4, 4);
    auto e = std::span(in).subspan(48, 144);
    le::Put64(e, 8, static_cast<uint64_t>(c.start * 512));
    le::Put64(e, 16, static_cast<uint64_t>(c.length * 512));
    e[32] = 0x07;
    // The disk is said to be large; only sector 0 is written.
    int writes = 0;
    auto write = [&](int64_t off, std::span<const uint8_t> b) -> uint32_t {
      writes++;
      return d.Writer()(off, b);
    };
    EXPECT_EQ(WriteLayout(in, int64_t{1} << 50, 512, d.Reader(), write), c.want) << c.start << " " << c.length;
    if (c.want != 0) {
      // The error code alone would not show that the disk was left untouched.
      EXPECT_EQ(writes, 0);
      continue;
    }
    // Primaries are not compared with the disk size, so even the start at sector 0xFFFFFFFF reads
    // back from this 1 MiB buffer.
    Layout l = ReadLayout(d.Reader(), static_cast<int64_t>(d.bytes.size()), 512);
    EXPECT_EQ(l.slots[0].offset, c.start * 512);
    EXPECT_EQ(l.slots[0].length, c.length * 512);
  }
}

// The size of a GPT entry comes from the disk: 128 × 2^k bytes up to 4 KiB,
// else the table is not read (and nothing is allocated for it).
TEST(Partitions, GptEntrySizeIsBounded) {
  // 64 is below the minimum, 200 is in range but no power of two, and 8192 is a power of two above
  // the maximum.
  struct Case {
    uint32_t size;
    bool read;
  } cases[] = {
      {128, true}, {256, true}, {4096, true}, {0, false}, {64, false}, {200, false}, {8192, false},
      {0x80000000, false}, {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    Buffer d(4 << 20);
    d.Entry(0, 0, 0xEE, 1, 8191);
    auto h = std::span(d.bytes).subspan(512, 512);
    std::memcpy(h.data(), "EFI PART", 8);
    le::Put64(h, 40, 2048);
    le::Put64(h, 48, 8000);
    le::Put64(h, 72, 2);
    // 4096 is the highest entry count accepted. With 4096-byte entries the array is 16 MiB, four
    // times the disk, hence the reader below that pads with zeros.
    le::Put32(h, 80, 4096);
    le::Put32(h, 84, c.size);
    // One used entry at the start of the array.
    auto e = std::span(d.bytes).subspan(1024, 128);
    e[0] = 0xAF;
    le::Put64(e, 32, 2048);
    // The last sector is inclusive, so the partition has 2048 sectors.
    le::Put64(e, 40, 4095);
    auto reader = [&](int64_t off, std::span<uint8_t> into) {
      // A table larger than the disk reads as zeros past its end.
      if (off < 0 || into.size() > (64u << 20)) return false;
      std::fill(into.begin(), into.end(), 0);
      if (static_cast<uint64_t>(off) < d.bytes.size()) {
        size_t n = std::min(into.size(), d.bytes.size() - static_cast<size_t>(off));
        std::memcpy(into.data(), d.bytes.data() + off, n);
      }
      return true;
    };
    Layout l = ReadLayout(reader, static_cast<int64_t>(d.bytes.size()), 512);
    // A refused entry size costs the slots but not the style, because the header was already
    // recognised.
    EXPECT_EQ(l.style, 1u) << c.size;
    EXPECT_EQ(l.slots.size(), c.read ? 1u : 0u) << c.size;
  }
}

}  // namespace
}  // namespace quorvane::standin
