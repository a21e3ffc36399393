#include "internal/image/win/journal.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/file.h"
#include "internal/image/win/standin/journalfile.h"
#include "internal/image/win/le.h"
#include "internal/image/win/standin/machine.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/image/win/vss.h"

namespace quorvane::win {
namespace testing = standin::testing;
namespace journalfile = standin::journalfile;
namespace machine = standin::machine;
namespace {

const char* kC = "\\\\?\\Volume{1a000000-0000-4000-8000-000000000003}\\";
constexpr uint32_t kReasonDataExtend = 0x00000002;
constexpr uint32_t kReasonFileCreate = 0x00000100;

struct Rec {
  uint64_t file, parent;
  uint32_t reason;
  bool operator==(const Rec&) const = default;
};

// Returns what the callback received even when the walk fails. Without `st` a failure fails the
// test; with it the caller has to check the status.
std::vector<Rec> readAll(std::string_view vol, uint64_t id, int64_t from, int64_t to, base::Status* st = nullptr) {
  std::vector<Rec> out;
  auto s = ReadJournal(vol, id, from, to, [&](uint64_t f, uint64_t p, uint32_t r) { out.push_back({f, p, r}); });
  if (st) *st = s;
  else EXPECT_TRUE(s) << s.error().Message();
  return out;
}

// The fixture hides the record type of the same name inside this namespace, which is why a test
// has to write win::Journal for the record.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::CopyMachine();
    testing::UseMachine(dir + "/machine.json");
    jpath = machine::JournalPath(dir + "/gpt.img", 3);
  }
  // Copies a file onto the C: volume with ntfscp and notes the change in
  // the journal as NTFS would: the file's reference (record number and
  // sequence) under the root folder (record 5, sequence 5).
  int64_t changeFile(const std::string& name, const std::string& content) {
    std::string part = dir + "/c.part", local = dir + "/local.bin";
    EXPECT_TRUE(base::WriteFileAtomic(local, content));
    // ntfscp needs a bare file system, so the volume is cut out of the disk image: 114688 sectors
    // of 512 bytes (56 MiB), starting at sector 104448 (51 MiB).
    testing::Run({"dd", "if=" + dir + "/gpt.img", "of=" + part, "bs=512", "skip=104448", "count=114688", "status=none"});
    testing::Run({"ntfscp", "-q", "-f", part, local, "/" + name});
    // Without notrunc, dd would cut off the image behind the volume, at 107 MiB.
    testing::Run({"dd", "if=" + part, "of=" + dir + "/gpt.img", "bs=512", "seek=104448", "conv=notrunc", "status=none"});
    std::string info = testing::Run({"ntfsinfo", "-F", "/" + name, part});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(info, m, std::regex("Dumping Inode (\\d+)")));
    uint64_t record = std::stoull(m[1]);
    EXPECT_TRUE(std::regex_search(info, m, std::regex("MFT Record Seq. Numb.:\\s*(\\d+)")));
    uint64_t seq = std::stoull(m[1]);
    std::u16string n(name.begin(), name.end());
    // The sequence number sits above the low 48 bits: record 64 with sequence 1 gives
    // 0x1000000000040.
    auto usn = journalfile::Append(jpath, record | seq << 48, 5 | 5ULL << 48,
                                   kReasonDataExtend | kReasonFileCreate | kUsnReasonClose, n);
    EXPECT_TRUE(usn);
    return *usn;
  }
  std::string dir, jpath;
};

TEST_F(Journal, QueryAndReadBetweenTwoPositions) {
  auto none = QueryJournal(kC);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoJournal));
  EXPECT_EQ(none.error().Message(), "win: the volume has no change journal");

  ASSERT_TRUE(journalfile::Create(jpath, 0x1d9c0ffee, 0, 4096));
  auto j0 = QueryJournal(kC);
  ASSERT_TRUE(j0) << j0.error().Message();
  // Nothing has been appended yet, so the first and next positions are the same.
  EXPECT_EQ(*j0, (win::Journal{0x1d9c0ffee, 4096, 4096}));

  int64_t u1 = changeFile("one.txt", "first");
  int64_t u2 = changeFile("two.txt", "second");
  int64_t u3 = changeFile("three.txt", "third");
  auto j = QueryJournal(std::string(kC).substr(0, std::string(kC).size() - 1));  // without the backslash too
  ASSERT_TRUE(j);
  EXPECT_EQ(j->FirstUsn, 4096);
  EXPECT_EQ(u1, 4096);
  EXPECT_GT(j->NextUsn, u3);

  auto all = readAll(kC, j->ID, j->FirstUsn, j->NextUsn);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].parent, 5 | 5ULL << 48);
  EXPECT_EQ(all[0].reason, kReasonDataExtend | kReasonFileCreate | kUsnReasonClose);
  EXPECT_NE(all[0].file, all[1].file);
  EXPECT_EQ(all[0].file >> 48, 1u);  // sequence numbers in the high 16 bits

  // A record exactly at `to` is not reported, although more follow.
  auto upTo = readAll(kC, j->ID, u1, u2);
  EXPECT_EQ(upTo, (std::vector<Rec>{all[0]}));
  // The end is exclusive, so u3 + 1 is just enough to take in the third record; `to` need not be
  // the USN of a record.
  EXPECT_EQ(readAll(kC, j->ID, u2, u3 + 1), (std::vector<Rec>{all[1], all[2]}));
  // An empty range succeeds without reading the journal at all.
  EXPECT_TRUE(readAll(kC, j->ID, u2, u2).empty());
}

TEST_F(Journal, WrappedJournalIsGone) {
  ASSERT_TRUE(journalfile::Create(jpath, 9, 256));
  std::vector<int64_t> usns;
  // Eight records of 72 bytes make 576, more than the 256 the journal is created with, so the
  // oldest ones drop out.
  for (int i = 0; i < 8; i++) usns.push_back(journalfile::Append(jpath, 100 + i, 5, kUsnReasonClose, u"f.txt").value());
  auto j = QueryJournal(kC);
  ASSERT_TRUE(j);
  EXPECT_GT(j->FirstUsn, usns[0]);
  base::Status st;
  readAll(kC, 9, usns[0], j->NextUsn, &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrJournalGone));
  EXPECT_EQ(st.error().Message(), "win: change journal records are gone");
  // Each record takes 60 fixed bytes and 10 for "f.txt" in UTF-16, rounded up from 70 to 72; a
  // range of 216 bytes must therefore yield 3 records.
  EXPECT_EQ(readAll(kC, 9, j->FirstUsn, j->NextUsn).size(), static_cast<size_t>((j->NextUsn - j->FirstUsn) / 72));
}

// A walk that cannot see every record up to `to` must fail: change
// detection reuses whatever a successful walk did not report.
TEST_F(Journal, DamagedOrShortJournalFailsTheWalk) {
  ASSERT_TRUE(journalfile::Create(jpath, 9));
  int64_t a = journalfile::Append(jpath, 100, 5, kUsnReasonClose, u"a").value();
  // A version-3 record (128-bit references, its USN at 40).
  int64_t v3 = QueryJournal(kC).value().NextUsn;
  std::vector<uint8_t> r3(80, 0);
  le::Put32(r3, 0, 80);
  le::Put16(r3, 4, 3);
  le::Put64(r3, 40, static_cast<uint64_t>(v3));
  ASSERT_TRUE(journalfile::AppendRaw(jpath, r3));
  int64_t c = journalfile::Append(jpath, 102, 5, kUsnReasonClose, u"c").value();
  auto j = QueryJournal(kC).value();

  base::Status st;
  // This range runs across the version 3 record, so the walk fails although the record behind it
  // is readable.
  auto seen = readAll(kC, 9, a, j.NextUsn, &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrJournalDamaged)) << st.error().Message();
  // Up to the unknown record the walk is sound.
  EXPECT_EQ(readAll(kC, 9, a, v3).size(), 1u);
  // Starting behind the version 3 record, the walk never meets it and succeeds.
  EXPECT_EQ(readAll(kC, 9, c, j.NextUsn).size(), 1u);

  // A record with a broken length inside the range.
  ASSERT_TRUE(journalfile::Create(jpath, 9));
  a = journalfile::Append(jpath, 100, 5, kUsnReasonClose, u"a").value();
  std::vector<uint8_t> junk(64, 0);
  // A length of 12 is below the 60 byte minimum, while the 64 bytes present are enough to pass the
  // check for a cut-off record, so it is the length that gets rejected.
  junk[0] = 12;
  ASSERT_TRUE(journalfile::AppendRaw(jpath, junk));
  j = QueryJournal(kC).value();
  // `st` still holds the earlier failure, but readAll assigns it anew on every call.
  readAll(kC, 9, a, j.NextUsn, &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrJournalDamaged));

  // Asking beyond the journal's end: it ends before the asked position.
  ASSERT_TRUE(journalfile::Create(jpath, 9));
  a = journalfile::Append(jpath, 100, 5, kUsnReasonClose, u"a").value();
  j = QueryJournal(kC).value();
  seen = readAll(kC, 9, a, j.NextUsn + 4096, &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrJournalDamaged));
  // The record was handed over before the walk failed, so the records alone do not show that the
  // range is incomplete.
  EXPECT_EQ(seen.size(), 1u);
}

// The snapshot has to be taken between the two changes: its journal then holds only before.txt,
// while the live one holds both files, which gives 1 record against 2.
TEST_F(Journal, ShadowCopyJournalStopsAtTheSnapshot) {
  ASSERT_TRUE(journalfile::Create(jpath, 5));
  changeFile("before.txt", "x");
  auto set = CreateSnapshotSet({kC}, 0, false, {});
  ASSERT_TRUE(set) << set.error().Message();
  changeFile("after.txt", "y");
  auto live = QueryJournal(kC).value();
  auto frozen = QueryJournal((*set)->Snapshots[0].Device);
  ASSERT_TRUE(frozen) << frozen.error().Message();
  EXPECT_LT(frozen->NextUsn, live.NextUsn);
  EXPECT_EQ(readAll((*set)->Snapshots[0].Device, 5, frozen->FirstUsn, frozen->NextUsn).size(), 1u);
  EXPECT_EQ(readAll(kC, 5, live.FirstUsn, live.NextUsn).size(), 2u);
  (*set)->Abort();
}

}  // namespace
}  // namespace quorvane::win
