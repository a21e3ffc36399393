// The record parser, run decoder, walk and streams on volumes built byte by
// byte, for the cases real volumes rarely show.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "internal/image/ntfs/testvolume.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs {
namespace {

using namespace testutil;

// One record carries the parser's normal duties: header fields, the in-place fixup, a resident
// value, a stream name and a decoded run list. The damage tests further down build on these same
// layouts.
TEST(ParseRecord, HeaderFixupsAndAttributes) {
  // Sequence 9 is the record's own; flags 3 set the two bits that InUse and Directory test. The
  // base reference packs sequence 5 above bit 48 and record number 42 below it, so Base comes out
  // as 42 only if the upper 16 bits are dropped.
  auto bytes = RecordBuilder(1024, 9, 3, (uint64_t{5} << 48) | 42)
                   .Resident(kAttrStandardInformation, "", std::vector<uint8_t>(72, 1))
                   .Resident(kAttrData, "alt", {1, 2, 3})
                   .NonResident(kAttrData, "", 0, Pairs({{100, 4}, {-1, 2}, {50, 1}}), 20000, 20000)
                   .Finish();
  // Saved before parsing, because ParseRecord writes into the buffer it is given. Bytes 510 and
  // 511 end the first 512-byte block and hold the update sequence number until the fixup puts the
  // real bytes back.
  const uint8_t tail = bytes[510];
  // The last argument is 4096 here and 512 in the other tests, yet the tail at 510 must still
  // change: the fixup of this record has to work in 512-byte blocks either way.
  auto r = ParseRecord(bytes, 77, 4096);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Number, 77u);
  EXPECT_EQ(r->Sequence, 9);
  EXPECT_EQ(r->LSN, 0x1234u);
  EXPECT_TRUE(r->InUse());
  EXPECT_TRUE(r->Directory());
  EXPECT_EQ(r->Base, 42u);
  ASSERT_EQ(r->Attributes.size(), 3u);
  EXPECT_EQ(r->Attributes[1].Name, "alt");
  EXPECT_EQ(std::vector<uint8_t>(r->Attributes[1].Value.begin(), r->Attributes[1].Value.end()),
            (std::vector<uint8_t>{1, 2, 3}));
  // A run's first number is the sum of the lengths before it: 0, then 0 + 4 = 4, then 4 + 2 = 6.
  // The sparse run has no place on the volume, shown as -1, but still takes up two clusters of the
  // stream.
  EXPECT_EQ(r->Attributes[2].Runs, (std::vector<ntfs::Run>{{0, 100, 4}, {4, -1, 2}, {6, 50, 1}}));
  EXPECT_NE(bytes[510], tail);  // the fixup restored the original bytes in place
}

TEST(ParseRecord, Damage) {
  // The unchanged record has to parse first; otherwise a failure below would prove nothing about
  // the one change made.
  auto good = RecordBuilder().Resident(kAttrData, "", {1}).Finish();
  { auto copy = good; ASSERT_TRUE(ParseRecord(copy, 1, 512)); }
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  // The first attribute starts at 0x38: its length is at +4, the non-resident flag at +8, the name
  // length at +9, the value length at +0x10. For "array outside", a 1024-byte record needs three
  // 2-byte words, and 1020 + 6 = 1026 passes the end. For "sector tail", 1022 is the tail of the
  // second block, which no longer matches the sequence number. A buffer of 600 bytes holds only
  // one of the two blocks the array describes.
  const Case cases[] = {
      {"short", [](auto& b) { b.resize(47); }},
      {"magic", [](auto& b) { b[0] = 'B'; }},
      {"sector tail", [](auto& b) { b[1022] ^= 1; }},
      {"array outside", [](auto& b) { Put16(b, 4, 1020); }},
      {"buffer short of the array's blocks", [](auto& b) { b.resize(600); }},
      {"attribute length below 16", [](auto& b) { Put32(b, 0x38 + 4, 8); }},
      {"attribute past the bound", [](auto& b) { Put32(b, 0x38 + 4, 0x400); }},
      {"name outside", [](auto& b) { b[0x38 + 9] = 40; }},
      {"value outside", [](auto& b) { Put32(b, 0x38 + 0x10, 200); }},
      {"non-resident too short", [](auto& b) { b[0x38 + 8] = 1; }},
  };
  for (const Case& c : cases) {
    // A fresh copy per row keeps the damage of one case, and the bytes a parse has already
    // restored, out of the next.
    auto b = good;
    c.change(b);
    auto r = ParseRecord(b, 1, 512);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(ErrDamagedRecord)) << c.what;
  }
  // No update sequence at all is accepted.
  auto noFix = RecordBuilder().Resident(kAttrData, "", {1}).Finish();
  // The word at offset 6 counts the entries of the update sequence array; zero means there are no
  // block tails to check or restore.
  Put16(noFix, 6, 0);
  noFix[510] = noFix[0x32];  // leave the block tails as they are
  EXPECT_TRUE(ParseRecord(noFix, 1, 512));
  // An attribute area that ends with fewer than 16 bytes and no end marker.
  RecordBuilder rb(1024);
  rb.Resident(kAttrData, "", std::vector<uint8_t>(40));
  auto open = rb.Finish(false);
  // Offset 0x18 holds the bytes in use. The attribute takes 24 bytes of header and 40 of value, 64
  // in all, so this leaves 8 bytes after it: too few for another attribute header. The parser must
  // stop there and keep the one attribute it has.
  Put32(open, 0x18, 0x38 + 64 + 8);
  auto r = ParseRecord(open, 1, 512);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Attributes.size(), 1u);
}

// Run lists are decoded from raw bytes here, without a record around them, so that malformed pairs
// can be written directly.
TEST(DecodeRuns, Cases) {
  struct Case {
    std::vector<uint8_t> pairs;
    bool ok;
    std::vector<ntfs::Run> runs;
  };
  // The low half of a header byte counts length bytes, the high half offset bytes. In the first
  // row 0x11 reads length 4 and offset 0x10, giving cluster 16; 0x01 has no offset and is sparse;
  // the last offset, 5, counts from 16, the last real run, giving 21. Offsets are signed: 0xF0 is
  // -16, so 48 - 16 = 32, while 0xE0 is -32 and 16 - 32 falls below zero. A zero header ends the
  // list, and so does the end of the bytes.
  const Case cases[] = {
      {{0x11, 0x04, 0x10, 0x01, 0x02, 0x11, 0x01, 0x05, 0x00}, true, {{10, 16, 4}, {14, -1, 2}, {16, 21, 1}}},
      {{0x11, 0x04, 0x30, 0x11, 0x02, 0xF0}, true, {{10, 48, 4}, {14, 32, 2}}},  // a step back
      {{0x11, 0x04, 0x10, 0x11, 0x02, 0xE0}, false, {}},                        // below cluster 0
      {{0x90, 0x01}, false, {}},
      {{0x10, 0x01}, false, {}},              // no length bytes
      {{0x11, 0x00, 0x05}, false, {}},        // length 0
      {{0x18, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x05}, false, {}},  // a negative length
      {{0x21, 0x04, 0x10}, false, {}},        // fields past the end
      {{}, true, {}},
      {{0x00, 0x11, 0x04, 0x10}, true, {}},
  };
  for (const Case& c : cases) {
    // The 10 is the VCN of the first run, so the expected runs start at 10 and not at 0.
    auto r = DecodeRuns(c.pairs, 10);
    EXPECT_EQ(r.has_value(), c.ok);
    // The runs are compared only when a result was both given and expected; a wrong outcome is
    // already reported above, and an empty result must not be dereferenced.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.runs);
    } else if (!r) {
      EXPECT_TRUE(r.error().Is(ErrDamagedRecord));
    }
  }
}

TEST(Describe, NamesSizesTimesAndReparse) {
  std::vector<uint8_t> si(72);
  // Offset 8 of $STANDARD_INFORMATION is the modification time, which Describe is expected to
  // return as 999.
  Put64(si, 8, 999);
  // The DOS name (namespace 2) stands before the Win32 name (1), so taking the first name found
  // would fail. The parent reference carries sequence 3 in its upper bits, which must not show in
  // Parent.
  auto win32Last = RecordBuilder()
                       .Resident(kAttrStandardInformation, "", si)
                       .Resident(kAttrFileName, "", FileNameValue((uint64_t{3} << 48) | 40, "LONGNA~1.TXT", 2))
                       .Resident(kAttrFileName, "", FileNameValue((uint64_t{3} << 48) | 40, "Long name.txt", 1))
                       .Resident(kAttrData, "", std::vector<uint8_t>(123))
                       .Resident(kAttrReparsePoint, "", {0x17, 0, 0, 0x80, 0, 0})
                       .Finish();
  auto r = ParseRecord(win32Last, 64, 512);
  ASSERT_TRUE(r);
  auto info = Describe(*r);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Long name.txt");
  EXPECT_EQ(info->Parent, 40u);
  EXPECT_EQ(info->Record, 64u);
  EXPECT_EQ(info->Sequence, 1);
  // A resident stream has no size field of its own here; its size is the length of the value, 123.
  EXPECT_EQ(info->Size, 123);
  EXPECT_EQ(info->Modified, 999);
  EXPECT_TRUE(info->Reparse);
  // The tag is the first four bytes of the value, little-endian: 17 00 00 80 reads as 0x80000017.
  EXPECT_EQ(info->ReparseTag, 0x80000017u);

  // The same two names the other way round, so taking the last one found fails as well. There is
  // no $STANDARD_INFORMATION, which leaves the names as the only source of a time.
  auto win32First = RecordBuilder()
                        .Resident(kAttrFileName, "", FileNameValue(40, "Long name.txt", 1, 5))
                        .Resident(kAttrFileName, "", FileNameValue(40, "LONGNA~1.TXT", 2, 6))
                        .NonResident(kAttrData, "", 0, Pairs({{100, 4}}), 15000, 15000)
                        .NonResident(kAttrData, "", 4, Pairs({{200, 4}}), 0, 0)
                        .Finish();
  r = ParseRecord(win32First, 64, 512);
  ASSERT_TRUE(r);
  info = Describe(*r);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "Long name.txt");
  // The time comes from the chosen Win32 name, which has 5, and not from the DOS name with 6.
  EXPECT_EQ(info->Modified, 5);
  // The first extent, at VCN 0, states the size. The one at VCN 4 states 0 and must neither
  // replace it nor add to it.
  EXPECT_EQ(info->Size, 15000);
  EXPECT_FALSE(info->Reparse);

  // A DOS name is passed over only when there is a better one; alone, it is the file's name.
  auto dosOnly = RecordBuilder().Resident(kAttrFileName, "", FileNameValue(40, "A.TXT", 2)).Finish();
  r = ParseRecord(dosOnly, 64, 512);
  ASSERT_TRUE(r);
  EXPECT_EQ(Describe(*r)->Name, "A.TXT");

  auto shortName = FileNameValue(40, "abc", 1);
  // A $FILE_NAME value has 66 bytes before its characters, so three UTF-16 units need 72 bytes and
  // 70 hold two. The parser accepts the record, since the attribute itself is well formed; Names
  // drops the entry, and Describe then has no name to give and fails.
  shortName.resize(70);  // announces 3 characters, holds 2
  auto noName = RecordBuilder().Resident(kAttrFileName, "", shortName).Finish();
  r = ParseRecord(noName, 64, 512);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Names().empty());
  EXPECT_FALSE(Describe(*r));
}

TEST(Fingerprint, FollowsPlacementNotResidentContent) {
  // The three arguments vary one thing each: the content of a resident attribute, the length of a
  // data run, and the record's sequence number. Only the last two may change the fingerprint, so
  // rewriting timestamps in place keeps it while moved data or a reused record does not.
  auto make = [](uint8_t siByte, int64_t len, uint16_t seq) {
    auto b = RecordBuilder(1024, seq)
                 .Resident(kAttrStandardInformation, "", std::vector<uint8_t>(72, siByte))
                 .NonResident(kAttrData, "s", 0, Pairs({{100, len}, {-1, 3}}), 5000, 5000)
                 .Finish();
    auto r = ParseRecord(b, 1, 512);
    EXPECT_TRUE(r);
    return r->Fingerprint();
  };
  EXPECT_EQ(make(1, 4, 1), make(2, 4, 1));
  EXPECT_NE(make(1, 4, 1), make(1, 5, 1));
  EXPECT_NE(make(1, 4, 1), make(1, 4, 2));
}

TEST(Open, BootSectorChecks) {
  // The two size bytes of the boot sector and what Open makes of them; err is null where the
  // volume must open, and the two sizes are compared only then.
  struct Case {
    uint8_t spc;
    uint8_t perRecord;
    const base::Sentinel* err;
    int64_t cluster;
    int record;
  };
  // Both bytes can hold a negative power of two. 0xF6 is -10, so records have 2^10 = 1024 bytes;
  // 0xF4 is -12, so a cluster has 4096 sectors. Positive values count directly: perRecord 1 is one
  // cluster, 4096 bytes. Rejected are results out of range, such as 0xEF, -17, which gives
  // 131072-byte records, and 0x11, 17 clusters a record.
  const Case cases[] = {
      {8, 0xF6, nullptr, 4096, 1024}, {8, 1, nullptr, 4096, 4096},         {0, 0xF6, &ErrBootSector, 0, 0},
      {129, 0xF6, &ErrBootSector, 0, 0}, {192, 0xF6, &ErrBootSector, 0, 0}, {8, 0x11, &ErrBootSector, 0, 0},
      {8, 0xEF, &ErrBootSector, 0, 0},  {8, 0x80, &ErrBootSector, 0, 0},    {0xF4, 0xF6, nullptr, 512 * 4096, 1024},
      // Cluster and record sizes beyond 64 bits are implausible, not wrapped.
      {193, 0xF6, &ErrBootSector, 0, 0}, {200, 0xF6, &ErrBootSector, 0, 0}, {208, 0x7F, &ErrBootSector, 0, 0},
  };
  for (const Case& c : cases) {
    // The 0xF4 row needs the larger volume, since its record 0 is copied to an offset of 2 MiB.
    MemVolume m(c.spc == 0xF4 ? 1024 : 64);
    if (c.spc == 0xF4) {
      // 2 MiB clusters: the MFT lies at cluster 1.
      m.bytes[13] = c.spc;
      auto rec0 = RecordBuilder().NonResident(kAttrData, "", 0, Pairs({{1, 1}}), 1024, 1024).Finish();
      // Offset 0x30 of the boot sector names the first cluster of the MFT, from which Open reads
      // record 0.
      Put64(m.bytes, 0x30, 1);
      std::copy(rec0.begin(), rec0.end(), m.bytes.begin() + 2 * 1024 * 1024);
    } else {
      // SetMFT runs before the boot bytes are changed, so that the values under test are the ones
      // Open finds.
      m.SetMFT({{4, 4}}, 16);
      m.bytes[13] = c.spc;
      // With records of a whole cluster, the 1024-byte record 0 would not fit the stated size; a
      // 4096-byte one takes its place at cluster 4.
      if (c.perRecord == 1) {
        auto rec0 = RecordBuilder(4096).NonResident(kAttrData, "", 0, Pairs({{4, 4}}), 4 * 4096, 4 * 4096).Finish();
        std::copy(rec0.begin(), rec0.end(), m.bytes.begin() + 4 * 4096);
      }
    }
    m.bytes[0x40] = c.perRecord;
    BytesReader rd(m.bytes);
    auto v = Volume::Open(rd);
    if (c.err) {
      // The casts make the bytes print as numbers; a uint8_t would be streamed as a character.
      ASSERT_FALSE(v) << int(c.spc) << " " << int(c.perRecord);
      EXPECT_TRUE(v.error().Is(*c.err)) << int(c.spc) << " " << int(c.perRecord) << " " << v.error().Message();
    } else {
      ASSERT_TRUE(v) << int(c.spc) << " " << v.error().Message();
      EXPECT_EQ((*v)->ClusterSize, c.cluster);
      EXPECT_EQ((*v)->RecordSize, c.record);
    }
  }
  MemVolume notNtfs;
  // Byte 3 starts the "NTFS" signature of the boot sector.
  notNtfs.bytes[3] = 'X';
  BytesReader rd(notNtfs.bytes);
  EXPECT_TRUE(Volume::Open(rd).error().Is(ErrNotNTFS));
  MemVolume noRuns;
  // Record 0 parses, but its data is resident, so there are no runs that could lead to the rest of
  // the MFT.
  noRuns.PutCluster(4, RecordBuilder().Resident(kAttrData, "", {1}).Finish());
  BytesReader rd2(noRuns.bytes);
  EXPECT_TRUE(Volume::Open(rd2).error().Is(ErrNoMFTRuns));
}

// Records are numbered by their place in the MFT's data: a sparse part and a
// record split over two runs do not shift the numbers after them.
TEST(ReadMFT, NumbersFollowTheMFTData) {
  MemVolume m;
  // 4 records per cluster: clusters 0-1 at 10, 2-3 sparse, 4 at 20, 5-6 at 30.
  m.SetMFT({{10, 2}, {-1, 2}, {20, 1}, {30, 2}}, 26);
  // Records 26 and 27 are written too, as valid ones, so the walk must stop at the record count
  // and not at the end of the run. Numbers 8 to 15 are in the sparse clusters and have no place on
  // the volume. The sequence 100 + n shows later which slot was really read.
  for (int64_t n = 1; n < 28; ++n) {
    if (n >= 8 && n < 16) continue;
    m.PutRecord(n, RecordBuilder(1024, static_cast<uint16_t>(100 + n)).Finish());
  }
  m.PutRecord(3, std::vector<uint8_t>(1024, 0xEE));  // damaged
  auto v = m.Open();
  ASSERT_TRUE(v) << m.error;
  EXPECT_EQ(v->Records, 26);
  std::vector<int64_t> numbers, missing;
  std::vector<std::pair<int64_t, size_t>> hooked;
  v->RawHook = [&](int64_t off, std::span<const uint8_t> b) { hooked.emplace_back(off, b.size()); };
  // A damaged record is handed over as a null pointer with its number, so the caller learns of it
  // and the walk goes on. Record 0 is left out of the sequence check because SetMFT wrote it,
  // without the 100 + n numbering.
  auto st = v->ReadMFT([&](uint64_t n, const Record* r) -> base::Status {
    numbers.push_back(static_cast<int64_t>(n));
    if (!r) {
      missing.push_back(static_cast<int64_t>(n));
    } else if (n > 0) {
      EXPECT_EQ(r->Sequence, 100 + n);
    }
    return base::Ok();
  });
  ASSERT_TRUE(st);
  std::vector<int64_t> want;
  for (int64_t n = 0; n < 26; ++n) {
    // Sparse records are passed over without a call, not reported as missing: 26 - 8 = 18 numbers
    // remain.
    if (n < 8 || n >= 16) want.push_back(n);
  }
  EXPECT_EQ(numbers, want);
  EXPECT_EQ(missing, (std::vector<int64_t>{3}));
  // One read per allocated run, none for the sparse one. The last run has 8192 bytes, but only
  // records 20 to 25 of it count, so 6 * 1024 = 6144 are read.
  EXPECT_EQ(hooked, (std::vector<std::pair<int64_t, size_t>>{{10 * 4096, 8192}, {20 * 4096, 4096}, {30 * 4096, 6144}}));
  // One record from each allocated run: 5 lies in the run at 10, 17 in the one at 20, 25 in the
  // one at 30.
  for (int64_t n : {5, 17, 25}) {
    auto r = v->Record(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Sequence, 100 + n);
  }
  // A number inside the MFT but in its sparse part is damage; a number at or past the record count
  // is a record that does not exist.
  EXPECT_TRUE(v->Record(9).error().Is(ErrDamagedRecord));
  EXPECT_TRUE(v->Record(26).error().Is(ErrNoSuchRecord));
  // A callback's error ends the walk.
  int calls = 0;
  auto stop = v->ReadMFT([&](uint64_t, const Record*) -> base::Status {
    return ++calls == 3 ? base::Status(base::Failf("stop")) : base::Ok();
  });
  EXPECT_FALSE(stop);
  EXPECT_EQ(calls, 3);
}

TEST(ReadMFT, RecordSplitAcrossRuns) {
  // 512-byte sectors, 1 sector per cluster, 1024-byte records: records
  // straddle runs that lie apart on the volume.
  MemVolume s(64);
  s.bytes[13] = 1;
  const int64_t cs = 512;
  // Record 1 is bytes 1024 to 2047, VCN 2 and 3. VCN 2 is the last cluster of the first run, at
  // 102, and VCN 3 the first of the second, at 200, so its halves lie far apart.
  const std::vector<std::pair<int64_t, int64_t>> runs = {{100, 3}, {200, 5}, {150, 2}};  // 10 clusters, 5 records
  auto rec0 = RecordBuilder().NonResident(kAttrData, "", 0, Pairs({{100, 3}, {200, 5}, {150, 2}}), 5 * 1024, 5 * 1024).Finish();
  // Places a record byte by byte through the runs, because it may cross from one to the next. For
  // byte 512 of record 1, pos is 1536 and the VCN is 3; the first run covers 0 to 2, so vcn moves
  // on to 3 and the byte goes to cluster 200 + 3 - 3.
  auto put = [&](int64_t n, const std::vector<uint8_t>& rec) {
    for (size_t i = 0; i < rec.size(); ++i) {
      int64_t pos = n * 1024 + static_cast<int64_t>(i), vcn = 0;
      for (auto [lcn, len] : runs) {
        if (pos / cs < vcn + len) {
          s.bytes[(lcn + pos / cs - vcn) * cs + pos % cs] = rec[i];
          break;
        }
        vcn += len;
      }
    }
  };
  Put64(s.bytes, 0x30, 100);
  put(0, rec0);
  for (int64_t n = 1; n < 5; ++n) put(n, RecordBuilder(1024, static_cast<uint16_t>(50 + n)).Finish());
  BytesReader rd(s.bytes);
  auto sv = Volume::Open(rd);
  ASSERT_TRUE(sv) << sv.error().Message();
  std::map<int64_t, int> seqs;
  ASSERT_TRUE((*sv)->ReadMFT([&](uint64_t n, const Record* r) -> base::Status {
    // A record that fails to parse enters the map as -1, so a wrongly joined one shows up in the
    // comparison with its number.
    seqs[static_cast<int64_t>(n)] = r ? r->Sequence : -1;
    return base::Ok();
  }));
  EXPECT_EQ(seqs, (std::map<int64_t, int>{{0, 1}, {1, 51}, {2, 52}, {3, 53}, {4, 54}}));
  // Reading by number has to join the two halves as the walk does.
  auto r1 = (*sv)->Record(1);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Sequence, 51);
}

// Record 0 of an MFT whose first extent is clusters 10-11 and whose
// further extents an attribute list finds in record 3.
void PutMFTWithListInRecord3(MemVolume& m, int64_t records) {
  // A single 32-byte list entry: type at 0, entry length at 4, record reference at 16. The
  // starting VCN at 8 stays zero.
  std::vector<uint8_t> list(32);
  Put32(list, 0, kAttrData);
  Put16(list, 4, 32);
  Put64(list, 16, 3);
  auto rec0 = RecordBuilder()
                  .Resident(kAttrAttributeList, "", list)
                  .NonResident(kAttrData, "", 0, Pairs({{10, 2}}), records * 1024, records * 1024)
                  .Finish();
  Put64(m.bytes, 0x30, 10);
  m.PutRecord(0, rec0);
}

// An MFT whose data runs continue in an extension record named by record 0's
// attribute list.
TEST(Open, MFTRunsFromTheAttributeList) {
  MemVolume m;
  // The layout is set by hand instead of through SetMFT, because record 0 may describe only the
  // first extent here.
  m.mft = {{10, 2}, {40, 2}};
  PutMFTWithListInRecord3(m, 16);
  // Record 3 (in the first extent) holds the second extent of the MFT's data.
  m.PutRecord(3, RecordBuilder(1024, 1, 1, 0).NonResident(kAttrData, "", 2, Pairs({{40, 2}}), 0, 0).Finish());
  // With 4 records per cluster, record 13 is in VCN 3, the second extent. It can be found only if
  // Open followed the list to record 3.
  m.PutRecord(13, RecordBuilder(1024, 113).Finish());
  auto v = m.Open();
  ASSERT_TRUE(v) << m.error;
  EXPECT_EQ(v->Records, 16);
  auto r = v->Record(13);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Sequence, 113);
}

TEST(Streams, OrderAttributeListsAndExtensions) {
  MemVolume m;
  m.SetMFT({{10, 8}}, 32);
  // Attribute list entries: extension 21 twice, the base itself, a foreign record 22.
  auto entry = [](uint32_t type, uint64_t ref) {
    std::vector<uint8_t> e(32);
    Put32(e, 0, type);
    Put16(e, 4, 32);
    // The upper 16 bits carry sequence 1, the one the extension records are built with.
    Put64(e, 16, ref | (uint64_t{1} << 48));
    return e;
  };
  std::vector<uint8_t> list;
  for (auto [t, ref] : std::vector<std::pair<uint32_t, uint64_t>>{{0x80, 21}, {0x80, 20}, {0x80, 21}, {0x80, 22}}) {
    auto e = entry(t, ref);
    list.insert(list.end(), e.begin(), e.end());
  }
  m.PutRecord(20, RecordBuilder()
                      .Resident(kAttrAttributeList, "", list)
                      .Resident(kAttrData, "b", {'b'})
                      .NonResident(kAttrData, "", 0, Pairs({{100, 2}}), 12000, 12000)
                      .Finish());
  // The base reference names record 20, which makes this a true extension of it. Its unnamed data
  // starts at VCN 2, where the extent in record 20 ends, and its zero sizes must not displace the
  // 12000 stated there.
  m.PutRecord(21, RecordBuilder(1024, 1, 1, 20)
                      .NonResident(kAttrData, "", 2, Pairs({{120, 1}}), 0, 0)
                      .Resident(kAttrData, "a", {'a'})
                      .Finish());
  // The list in record 20 names this record, but its base is 7. Its stream belongs to another file
  // and must not turn up among the results.
  m.PutRecord(22, RecordBuilder(1024, 1, 1, 7).Resident(kAttrData, "foreign", {'f'}).Finish());
  m.PutCluster(100, std::vector<uint8_t>(4096, 1));
  m.PutCluster(101, std::vector<uint8_t>(4096, 2));
  m.PutCluster(120, std::vector<uint8_t>(4096, 3));
  auto v = m.Open();
  ASSERT_TRUE(v) << m.error;
  auto rec = v->Record(20);
  ASSERT_TRUE(rec);
  auto streams = v->Streams(*rec);
  ASSERT_TRUE(streams) << streams.error().Message();
  // Record 21 is listed twice and record 20 lists itself, yet no stream appears twice. The unnamed
  // stream comes first although "b" precedes it in the record; "b" and "a" follow in the order
  // found, not sorted by name.
  ASSERT_EQ(streams->size(), 3u);
  EXPECT_EQ((*streams)[0].Name, "");
  EXPECT_EQ((*streams)[1].Name, "b");
  EXPECT_EQ((*streams)[2].Name, "a");
  const Stream& main = (*streams)[0];
  EXPECT_EQ(main.Runs, (std::vector<ntfs::Run>{{0, 100, 2}, {2, 120, 1}}));
  BytesSink w;
  ASSERT_TRUE(v->ReadStream(w, main));
  ASSERT_EQ(w.bytes.size(), 12000u);
  EXPECT_EQ(w.bytes[0], 1);
  EXPECT_EQ(w.bytes[4096], 2);
  // The two extents form one stream of three clusters. Byte 11999 lies in the third, which starts
  // at 8192 and comes from the extension's cluster 120.
  EXPECT_EQ(w.bytes[11999], 3);
  // The resident stream of the extension outlives the records read for it.
  const Stream a = (*streams)[2];
  streams->clear();
  BytesSink wa;
  ASSERT_TRUE(v->ReadStream(wa, a));
  EXPECT_EQ(wa.bytes, std::vector<uint8_t>{'a'});
}

// A non-resident, uncompressed stream made by hand, so that ReadStream can be given runs and sizes
// that need not come from a record.
Stream Plain(std::vector<ntfs::Run> runs, int64_t size, int64_t init) {
  Stream s;
  s.Runs = std::move(runs);
  s.Size = size;
  s.Init = init;
  return s;
}

TEST(ReadStream, InitializedSizeSparseRunsAndLostData) {
  MemVolume m;
  m.SetMFT({{10, 2}}, 8);
  m.PutCluster(50, std::vector<uint8_t>(4096, 7));
  m.PutCluster(51, std::vector<uint8_t>(4096, 8));
  auto v = m.Open();
  ASSERT_TRUE(v) << m.error;
  BytesSink w;
  // Init below Size: zeros after the initialized bytes.
  ASSERT_TRUE(v->ReadStream(w, Plain({{0, 50, 2}}, 8000, 5000)));
  // Byte 4999 is still in the initialized part, in the second cluster. Byte 5000 is in the same
  // cluster, full of 8s on the volume, and must nevertheless read as 0.
  EXPECT_EQ(w.bytes[4999], 8);
  EXPECT_EQ(w.bytes[5000], 0);
  EXPECT_EQ(w.bytes.size(), 8000u);
  // A sparse run reads as zeros.
  w.bytes.clear();
  ASSERT_TRUE(v->ReadStream(w, Plain({{0, -1, 1}, {1, 51, 1}}, 8192, 8192)));
  EXPECT_EQ(w.bytes[4095], 0);
  EXPECT_EQ(w.bytes[4096], 8);
  BytesSink shuffled;
  // The order of the runs in the vector must not matter; their VCNs decide where the data goes.
  ASSERT_TRUE(v->ReadStream(shuffled, Plain({{1, 51, 1}, {0, -1, 1}}, 8192, 8192)));
  EXPECT_EQ(shuffled.bytes, w.bytes);
  // Runs that stop before the initialized end, or leave a gap, are lost
  // data: an error, never zeros in their place.
  w.bytes.clear();
  // One cluster covers 4096 of the 8000 initialized bytes.
  auto st = v->ReadStream(w, Plain({{0, 50, 1}}, 8000, 8000));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDamagedRecord));
  // VCN 1 is in no run. Only a run marked -1 stands for zeros; a hole between runs does not.
  st = v->ReadStream(w, Plain({{0, 50, 1}, {2, 51, 1}}, 12288, 12288));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDamagedRecord));
  // Runs of later extents without the first one.
  st = v->ReadStream(w, Plain({{4, 50, 1}}, 0, 0));
  // An error even though the size is 0 and nothing would have to be written.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDamagedRecord));
  // Beyond Init no clusters are needed.
  w.bytes.clear();
  // The 4096 initialized bytes fit the one cluster; the other 4904 are zeros that need no run.
  ASSERT_TRUE(v->ReadStream(w, Plain({{0, 50, 1}}, 9000, 4096)));
  EXPECT_EQ(w.bytes.size(), 9000u);
}

TEST(ReadStream, CompressionUnits) {
  MemVolume m;
  m.SetMFT({{10, 2}}, 8);
  // Unit 0 (VCN 0-3): compressed into one cluster; unit 1 (4-7) stored
  // plain in 4 clusters; unit 2 (8-11) sparse.
  std::vector<uint8_t> lz = {0x00, 0x00, 0x08, 'a', 'b', 'c', 0xFF, 0x2F};  // "abc" + 4098-byte copy
  // The chunk header has to be computed before the buffer is padded: its low 12 bits hold the
  // chunk's length less 3, here 8 - 3 = 5. Flag byte 0x08 makes three literals and then a copy.
  // The copy token is 0x2FFF, split 4 to 12 bits this early in the chunk: distance 2 + 1 = 3,
  // length 4095 + 3 = 4098.
  Put16(lz, 0, static_cast<uint16_t>(0xB000 | (lz.size() - 3)));
  // The zeros that fill the cluster read as an empty chunk header, which ends the unit's
  // compressed data.
  lz.resize(4096);
  m.PutCluster(60, lz);
  for (int i = 0; i < 4; ++i) m.PutCluster(70 + i, std::vector<uint8_t>(4096, static_cast<uint8_t>(0x30 + i)));
  auto v = m.Open();
  ASSERT_TRUE(v) << m.error;
  // The size stops 100 bytes short of three whole units, so the last one must be cut. Init is 0,
  // yet data is expected below: for a compressed stream it does not limit the read.
  Stream s = Plain({{0, 60, 1}, {1, -1, 3}, {4, 70, 4}, {8, -1, 4}}, 3 * 16384 - 100, 0);
  s.Compressed = true;
  // CompUnit counts clusters, so a unit is 4 * 4096 = 16384 bytes. One data cluster followed by
  // three sparse ones marks a compressed unit, four data clusters a plain one.
  s.CompUnit = 4;
  BytesSink w;
  auto st = v->ReadStream(w, s);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(w.bytes.size(), static_cast<size_t>(s.Size));
  EXPECT_EQ(std::string(w.bytes.begin(), w.bytes.begin() + 9), "abcabcabc");
  EXPECT_EQ(w.bytes[4095], 'a');  // the copy fills the first chunk
  EXPECT_EQ(w.bytes[4096], 0);    // no second chunk: zeros to the unit's end
  EXPECT_EQ(w.bytes[16384], 0x30);
  EXPECT_EQ(w.bytes[16384 + 3 * 4096], 0x33);
  EXPECT_EQ(w.bytes[32768], 0);
  EXPECT_EQ(w.bytes.back(), 0);
  // Runs gathered out of order (extents listed late) read the same.
  Stream shuffled = s;
  // The sparse runs move as well, so the kind of a unit can be told only after the runs are back
  // in VCN order.
  shuffled.Runs = {s.Runs[2], s.Runs[0], s.Runs[3], s.Runs[1]};
  BytesSink w2;
  ASSERT_TRUE(v->ReadStream(w2, shuffled));
  EXPECT_EQ(w2.bytes, w.bytes);
  // Implausible unit sizes end the read.
  s.CompUnit = 0;
  EXPECT_TRUE(v->ReadStream(w, s).error().Is(ErrDamagedCompressed));
  s.CompUnit = int64_t{1} << 40;
  EXPECT_TRUE(v->ReadStream(w, s).error().Is(ErrDamagedCompressed));
  // A unit whose clusters no run covers is lost data.
  s.CompUnit = 4;
  // This removes the sparse run of unit 2. The unit read as zeros while that run covered it;
  // without it, the same clusters are an error. CompUnit is set back to 4 first, or the read would
  // end on the unit size instead.
  s.Runs.pop_back();
  EXPECT_TRUE(v->ReadStream(w, s).error().Is(ErrDamagedRecord));
}

// One $SDS entry: hash at 0, security ID at 4, the entry's own offset at 8, and at 16 the length,
// which includes the 20 header bytes. The fill byte marks the descriptor. The offset is a
// parameter of its own so that a test can state a wrong one.
std::vector<uint8_t> SdsEntry(uint32_t id, uint64_t offset, size_t descriptorBytes, uint8_t fill) {
  std::vector<uint8_t> e(20 + descriptorBytes, fill);
  Put32(e, 0, 0);
  Put32(e, 4, id);
  Put64(e, 8, offset);
  Put32(e, 16, static_cast<uint32_t>(e.size()));
  return e;
}

TEST(Security, ParseSDS) {
  // A 256 KiB block is followed by its mirror of the same size, so the second block starts at
  // 524288.
  std::vector<uint8_t> sds(524288 + 4096);
  auto place = [&](const std::vector<uint8_t>& e, size_t at) { std::copy(e.begin(), e.end(), sds.begin() + at); };
  // Entries start at multiples of 16: this one is 20 + 30 = 50 bytes long, so the next belongs at
  // 64.
  place(SdsEntry(256, 0, 30, 0xA1), 0);
  place(SdsEntry(257, 64, 40, 0xA2), 64);
  place(SdsEntry(256, 128, 30, 0xA3), 128);  // the same ID again: the first wins
  place(SdsEntry(258, 999, 30, 0xA4), 192);  // wrong own offset: the block ends here
  // Well formed and at the right place, but behind the entry that ended the block, so it must not
  // be found.
  place(SdsEntry(259, 256, 30, 0xA5), 256);
  place(SdsEntry(260, 524288, 30, 0xA6), 524288);  // the next block is still read
  place(SdsEntry(261, 262144, 30, 0xA7), 262144);  // the mirror half is never read
  const DescriptorTable t = ParseSDS(sds);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at(256), std::vector<uint8_t>(30, 0xA1));
  EXPECT_EQ(t.at(257), std::vector<uint8_t>(40, 0xA2));
  EXPECT_EQ(t.at(260), std::vector<uint8_t>(30, 0xA6));
}

// $Secure's $SDS is read whole into memory: a stated size that no real table
// has is damage, never an allocation of that size (zeros past the
// initialized length made it one).
TEST(Security, TableFromSecureRecord) {
  struct Case {
    int64_t size;
    bool ok;
  };
  // A size of 8192 has a tail past the 4096 initialized bytes; its zeros must add no descriptor.
  // One byte above 1 GiB is already refused.
  const Case cases[] = {{4096, true}, {8192, true}, {(int64_t{1} << 30) + 1, false}, {int64_t{1} << 40, false}};
  for (const Case& c : cases) {
    MemVolume m;
    m.SetMFT({{10, 4}}, 16);
    std::vector<uint8_t> sds(4096);
    const auto entry = SdsEntry(256, 0, 30, 0xA1);
    std::copy(entry.begin(), entry.end(), sds.begin());
    m.PutCluster(40, sds);
    m.PutRecord(9, RecordBuilder().NonResident(kAttrData, "$SDS", 0, Pairs({{40, 1}}), c.size, 4096).Finish());
    auto v = m.Open();
    // Open succeeds in the refused cases too; the stated size matters only when the table is asked
    // for.
    ASSERT_TRUE(v) << m.error;
    auto t = v->SecurityDescriptors();
    if (c.ok) {
      ASSERT_TRUE(t) << c.size << " " << t.error().Message();
      EXPECT_EQ(t->size(), 1u) << c.size;
      EXPECT_EQ(t->at(256), std::vector<uint8_t>(30, 0xA1)) << c.size;
    } else {
      ASSERT_FALSE(t) << c.size;
      EXPECT_TRUE(t.error().Is(ErrDamagedRecord)) << c.size;
    }
  }
}

TEST(Security, DescriptorChoice) {
  MemVolume m;
  m.SetMFT({{10, 2}}, 8);
  auto v = m.Open();
  ASSERT_TRUE(v) << m.error;
  const DescriptorTable table = {{300, std::vector<uint8_t>(24, 0x5A)}};
  std::vector<uint8_t> si(72);
  // Offset 52 of $STANDARD_INFORMATION is the security ID, the key into the table.
  Put32(si, 52, 300);
  // A descriptor needs its 20-byte header. The record's own has 19 bytes, so it is passed over and
  // the ID decides.
  auto withShortOwn = RecordBuilder()
                          .Resident(kAttrStandardInformation, "", si)
                          .Resident(kAttrSecurityDescriptor, "", std::vector<uint8_t>(19, 1))
                          .Finish();
  auto r = ParseRecord(withShortOwn, 30, 512);
  ASSERT_TRUE(r);
  EXPECT_EQ(*v->Descriptor(*r, table), std::vector<uint8_t>(24, 0x5A));
  auto withOwn = RecordBuilder()
                     .Resident(kAttrStandardInformation, "", si)
                     .Resident(kAttrSecurityDescriptor, "", std::vector<uint8_t>(20, 2))
                     .Finish();
  r = ParseRecord(withOwn, 30, 512);
  ASSERT_TRUE(r);
  // With 20 bytes the record's own descriptor counts, and it goes before the table although ID 300
  // is there too.
  EXPECT_EQ(*v->Descriptor(*r, table), std::vector<uint8_t>(20, 2));
  // The 48-byte form of the attribute ends before offset 52, so there is no ID to look up.
  auto oldShort = RecordBuilder().Resident(kAttrStandardInformation, "", std::vector<uint8_t>(48)).Finish();
  r = ParseRecord(oldShort, 30, 512);
  ASSERT_TRUE(r);
  EXPECT_TRUE(v->Descriptor(*r, table).error().Is(ErrNoDescriptor));
  Put32(si, 52, 301);
  auto unknown = RecordBuilder().Resident(kAttrStandardInformation, "", si).Finish();
  r = ParseRecord(unknown, 30, 512);
  ASSERT_TRUE(r);
  EXPECT_TRUE(v->Descriptor(*r, table).error().Is(ErrNoDescriptor));
  // Without a readable $Secure record the table is empty, not an error.
  auto none = v->SecurityDescriptors();
  // The MFT here has 8 records, 0 to 7, so record 9, where $Secure lies, is not there.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The bounds of a non-resident extent: clusters [StartVcn, EndVcn], sizes
// that are never negative. Offsets at 0x38, the first attribute.
TEST(ParseRecord, ExtentBounds) {
  constexpr size_t kAt = 0x38;
  // Five clusters from VCN 4 on, so EndVcn is 4 + 5 - 1 = 8.
  auto good = RecordBuilder().NonResident(kAttrData, "", 4, Pairs({{100, 3}, {-1, 2}}), 40000, 40000).Finish();
  struct Case {
    const char* what;
    int64_t start;
    int64_t end;
    int64_t init;
    bool ok;
  };
  // Runs may cover less than StartVcn to EndVcn but never more: with EndVcn 7 there is room for
  // four clusters and the runs have five. The lowest start is there because EndVcn - StartVcn
  // would overflow with it.
  const Case cases[] = {
      {"as written", 4, 8, 40000, true},
      {"runs end before EndVcn", 4, 20, 40000, true},
      {"lowest start", std::numeric_limits<int64_t>::min(), 8, 40000, false},
      {"start below zero", -9, 8, 40000, false},
      {"EndVcn below StartVcn - 1", 4, 2, 40000, false},
      {"runs past EndVcn", 4, 7, 40000, false},
      {"negative initialized size", 4, 8, -1, false},
  };
  for (const Case& c : cases) {
    auto b = good;
    Put64(b, kAt + 0x10, static_cast<uint64_t>(c.start));
    Put64(b, kAt + 0x18, static_cast<uint64_t>(c.end));
    Put64(b, kAt + 0x38, static_cast<uint64_t>(c.init));
    auto r = ParseRecord(b, 1, 512);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrDamagedRecord)) << c.what;
    }
  }
  // An extent without clusters ends one before it starts.
  auto empty = RecordBuilder().NonResident(kAttrData, "", 0, Pairs({}), 0, 0).Finish();
  auto r = ParseRecord(empty, 1, 512);
  ASSERT_TRUE(r) << r.error().Message();
  // StartVcn 0 less 1. That is why the lowest EndVcn allowed is StartVcn - 1 and not StartVcn.
  EXPECT_EQ(r->Attributes[0].EndVcn, -1);
}

// The inputs a fuzzer crashed the reader with: every way of reading them
// ends in an error.
TEST(ParseRecord, NegativeStartVcnIsDamage) {
  MemVolume m;
  m.SetMFT({{10, 2}}, 8);
  auto recs = NegativeVcnRecords();
  for (size_t i = 0; i < recs.size(); ++i) m.PutRecord(static_cast<int64_t>(2 + i), recs[i]);
  auto v = m.Open();
  ASSERT_TRUE(v) << m.error;
  for (size_t i = 0; i < recs.size(); ++i) {
    // ParseRecord changes its input, so it works on a copy.
    auto copy = recs[i];
    auto r = ParseRecord(copy, 2, 512);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDamagedRecord));
    EXPECT_TRUE(v->Record(static_cast<int64_t>(2 + i)).error().Is(ErrDamagedRecord));
  }
  int missing = 0;
  // The walk itself succeeds: the two bad records, numbers 2 and 3, arrive as null pointers.
  ASSERT_TRUE(v->ReadMFT([&](uint64_t n, const Record* r) -> base::Status {
    if (n == 2 || n == 3) missing += r == nullptr;
    return base::Ok();
  }));
  EXPECT_EQ(missing, 2);
  // Runs handed in by hand that start below zero are damage too.
  BytesSink w;
  auto st = v->ReadStream(w, Plain({{std::numeric_limits<int64_t>::min(), 20, 2}}, 8192, 8192));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDamagedRecord));
}

TEST(FindRun, BinarySearchWithoutOverflow) {
  // The last run covers max - 5 to max - 1. Its end, start plus length, is exactly the largest
  // int64_t and still fits, while max itself lies outside it.
  const std::vector<ntfs::Run> runs = {{0, 7, 4}, {10, -1, 2}, {std::numeric_limits<int64_t>::max() - 5, 9, 5}};
  // FindRun searches by halves and relies on this order.
  ASSERT_TRUE(RunsInOrder(runs));
  struct Case {
    int64_t vcn;
    int want;  // index of the run, -1 none
  } cases[] = {
      {std::numeric_limits<int64_t>::min(), -1}, {-1, -1}, {0, 0}, {3, 0}, {4, -1}, {9, -1}, {10, 1}, {11, 1},
      {12, -1}, {std::numeric_limits<int64_t>::max() - 5, 2}, {std::numeric_limits<int64_t>::max() - 1, 2},
      {std::numeric_limits<int64_t>::max(), -1},
  };
  for (const Case& c : cases) {
    const ntfs::Run* hit = FindRun(runs, c.vcn);
    EXPECT_EQ(hit ? hit - runs.data() : -1, c.want) << c.vcn;
  }
  // In order means starts of 0 or more, lengths above 0, no overlap, and an end that fits 64 bits.
  // In the last row max - 1 + 2 does not. Gaps are allowed, as the runs above show.
  struct Order {
    std::vector<ntfs::Run> runs;
    bool inOrder;
  } orders[] = {
      {{}, true},
      {{{0, 1, 2}, {2, 1, 2}}, true},
      {{{2, 1, 2}, {0, 1, 2}}, false},
      {{{0, 1, 3}, {2, 1, 2}}, false},  // overlap
      {{{-1, 1, 2}}, false},
      {{{0, 1, 0}}, false},
      {{{std::numeric_limits<int64_t>::max() - 1, 1, 2}}, false},
  };
  for (const Order& o : orders) EXPECT_EQ(RunsInOrder(o.runs), o.inOrder);
  std::vector<ntfs::Run> shuffled = {{4, 1, 2}, {0, 1, 2}, {2, 3, 2}};
  ASSERT_TRUE(SortRuns(shuffled));
  EXPECT_EQ(shuffled, (std::vector<ntfs::Run>{{0, 1, 2}, {2, 3, 2}, {4, 1, 2}}));
  // The run at 0 covers VCN 0 to 4 and meets the one at 4. Sorting cannot settle which is right,
  // so it is an error.
  std::vector<ntfs::Run> overlapping = {{4, 1, 2}, {0, 1, 5}};
  EXPECT_TRUE(SortRuns(overlapping).error().Is(ErrDamagedRecord));
}

TEST(Open, BytesPerSector) {
  // Valid sizes are powers of two from 256 to 4096; 384 and 513 are in range but not powers of
  // two.
  struct Case {
    uint16_t bytes;
    uint8_t spc;  // keeps 4 KiB clusters where the size is valid
    bool ok;
  } cases[] = {
      {256, 16, true}, {512, 8, true}, {1024, 4, true}, {4096, 1, true}, {0, 8, false}, {128, 32, false},
      {384, 8, false}, {513, 8, false}, {8192, 1, false}, {65535, 1, false},
  };
  for (const Case& c : cases) {
    MemVolume m(64);
    m.SetMFT({{4, 4}}, 16);
    Put16(m.bytes, 11, c.bytes);
    // In the valid rows size times count stays 4096, as 256 * 16, so the MFT remains at the byte
    // offset where SetMFT put it.
    m.bytes[13] = c.spc;
    BytesReader rd(m.bytes);
    auto v = Volume::Open(rd);
    EXPECT_EQ(v.has_value(), c.ok) << c.bytes;
    if (v) {
      EXPECT_EQ((*v)->ClusterSize, 4096) << c.bytes;
      EXPECT_EQ((*v)->SectorSize, c.bytes);
    } else {
      EXPECT_TRUE(v.error().Is(ErrBootSector)) << c.bytes;
    }
  }
}

// Valid NTFS: one extension record holds two extents of $MFT's data that
// are not next to each other. Every record is walked and read by number.
TEST(Open, MFTExtentsOutOfOrder) {
  struct Case {
    const char* what;
    std::vector<uint8_t> secondExtents;  // of the extension record, in record order
    bool ok;
  };
  // Puts the extents into one extension record of record 0, an attribute each, in the order given.
  // Their sizes are 0, since record 0 states the size.
  auto extents = [](std::initializer_list<std::tuple<int64_t, int64_t, int64_t>> list) {
    RecordBuilder b(1024, 1, 1, 0);
    for (auto [vcn, lcn, len] : list) b.NonResident(kAttrData, "", vcn, Pairs({{lcn, len}}), 0, 0);
    return b.Finish();
  };
  // In the last row VCN 1 to 2 overlaps record 0's own extent, VCN 0 to 1.
  const Case cases[] = {
      {"in order", extents({{2, 40, 2}, {4, 60, 2}}), true},
      {"out of order", extents({{4, 60, 2}, {2, 40, 2}}), true},
      {"overlapping", extents({{4, 60, 2}, {1, 40, 2}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemVolume m;
    // The true layout, by which PutRecord places the records; it stays the same whatever order the
    // extension record uses.
    m.mft = {{10, 2}, {40, 2}, {60, 2}};  // 4 records per cluster: 24 records
    PutMFTWithListInRecord3(m, 24);
    m.PutRecord(3, c.secondExtents);
    for (int64_t n = 1; n < 24; ++n) {
      // Record 3 is left alone, as it holds the extents the others are found by.
      if (n != 3) m.PutRecord(n, RecordBuilder(1024, static_cast<uint16_t>(100 + n)).Finish());
    }
    auto v = m.Open();
    if (!c.ok) {
      ASSERT_FALSE(v);
      EXPECT_EQ(m.error, ErrDamagedRecord.Text());
      continue;
    }
    ASSERT_TRUE(v) << m.error;
    std::vector<uint64_t> walked;
    ASSERT_TRUE(v->ReadMFT([&](uint64_t n, const Record* r) -> base::Status {
      if (r) walked.push_back(n);
      return base::Ok();
    }));
    EXPECT_EQ(walked.size(), 24u);
    // Record 20 is in VCN 5, the second cluster of the extent at 60, so a lookup that ignored the
    // order would read the wrong place.
    auto r = v->Record(20);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Sequence, 120);
  }
}

// A walk whose runs stop before the record count fails after the records
// there are; runs that reach it (a sparse tail too) walk quietly.
TEST(ReadMFT, RunsThatStopBeforeTheRecordCount) {
  // Sixteen records need four clusters. Two, or two and one sparse, fall short; two and two sparse
  // reach the count.
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> runs;
    int64_t records;
    bool ok;
  } cases[] = {
      {{{10, 4}}, 16, true},
      {{{10, 2}}, 16, false},
      {{{10, 2}, {-1, 2}}, 16, true},
      {{{10, 2}, {-1, 1}}, 16, false},
  };
  for (const Case& c : cases) {
    MemVolume m;
    m.mft = c.runs;
    auto runsPairs = c.runs.size() == 1 ? Pairs({c.runs[0]}) : Pairs({c.runs[0], c.runs[1]});
    auto rec0 = RecordBuilder().NonResident(kAttrData, "", 0, runsPairs, c.records * 1024, c.records * 1024).Finish();
    Put64(m.bytes, 0x30, 10);
    m.PutRecord(0, rec0);
    for (int64_t n = 1; n < 8; ++n) m.PutRecord(n, RecordBuilder().Finish());
    auto v = m.Open();
    // Open accepts runs that are too short; only the walk reports them, after handing over what is
    // there.
    ASSERT_TRUE(v) << m.error;
    size_t handed = 0;
    auto st = v->ReadMFT([&](uint64_t, const Record* r) -> base::Status {
      // Null pointers are not counted. In the first row clusters 12 and 13 are zeros and hold no
      // valid record.
      handed += r != nullptr;
      return base::Ok();
    });
    EXPECT_EQ(st.has_value(), c.ok) << c.runs.size() << " " << c.runs.back().second;
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrDamagedRecord));
    }
    // Records 0 to 7 are there in every case; the others are zeros or sparse.
    EXPECT_EQ(handed, 8u) << c.runs.size();
  }
}

TEST(ReadStream, NegativeInitializedSizeIsDamage) {
  MemVolume m;
  m.SetMFT({{10, 2}}, 8);
  auto v = m.Open();
  ASSERT_TRUE(v) << m.error;
  for (int64_t init : {int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    BytesSink w;
    // The runs and the size are good, so only the negative Init can cause the error. It must be
    // found before the first byte is written, which the empty sink checks.
    auto st = v->ReadStream(w, Plain({{0, 50, 2}}, 8000, init));
    ASSERT_FALSE(st) << init;
    EXPECT_TRUE(st.error().Is(ErrDamagedRecord));
    EXPECT_TRUE(w.bytes.empty());
  }
}

// A non-resident attribute list is at most 256 KiB, NTFS's own bound.
TEST(Streams, AttributeListBound) {
  // The bound itself, one byte more, and a size far beyond. The 65 clusters give 266240 bytes,
  // enough for the middle size, so that one is refused for the bound and not for missing runs.
  for (int64_t size : {int64_t{256 * 1024}, int64_t{256 * 1024 + 1}, int64_t{1} << 30}) {
    MemVolume m;
    m.SetMFT({{10, 2}}, 8);
    m.PutRecord(2, RecordBuilder()
                       .NonResident(kAttrAttributeList, "", 0, Pairs({{100, 65}}), size, size)
                       .NonResident(kAttrData, "", 0, Pairs({{200, 1}}), 10, 10)
                       .Finish());
    auto v = m.Open();
    ASSERT_TRUE(v) << m.error;
    auto rec = v->Record(2);
    // The record parses whatever the list's size; the bound is applied by Streams, which then
    // fails as a whole although the record has a data stream of its own.
    ASSERT_TRUE(rec) << rec.error().Message();
    auto streams = v->Streams(*rec);
    EXPECT_EQ(streams.has_value(), size <= 256 * 1024) << size;
    if (!streams) {
      EXPECT_TRUE(streams.error().Is(ErrDamagedRecord));
    }
  }
}

}  // namespace
}  // namespace quorvane::ntfs
