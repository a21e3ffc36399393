/*
 * Checks the rules of Judge on both sides of their limits, the German texts they produce, and the
 * JSON form of the records. Small builders make records that carry just the figures one rule
 * reads, so a case shows a single rule at work. The rule table compares reason codes only; the
 * exact wording is checked in a test of its own. The fixture sets the language before each test,
 * because the texts come from the lang library.
 */
#include "internal/ransomsigns/ransomsigns.h"

#include <gtest/gtest.h>

#include "internal/lang/lang.h"
#include "tests/support/env_guard.h"

namespace quorvane::ransomsigns {
namespace {

constexpr int64_t MiB = 1 << 20;

Record sized(int64_t mib) { return Record{.stored_bytes = mib * MiB, .activity = {}}; }
// The dense byte count is cut to a whole number, which shifts the share by less than one byte's
// worth.
Record dense(int64_t newMiB, double share) {
  Record r;
  r.activity.new_bytes = newMiB * MiB;
  r.activity.dense_bytes = static_cast<int64_t>(static_cast<double>(newMiB * MiB) * share);
  return r;
}
// Sets the compared flag, without which Judge ignores the other three arguments.
Record compared(int64_t extChanged, int64_t knownExt = 0, std::vector<Note> notes = {}) {
  Record r;
  r.activity.compared = true;
  r.activity.ext_changed = extChanged;
  r.activity.known_ext = knownExt;
  r.activity.notes = std::move(notes);
  return r;
}

std::vector<std::string> codes(const std::vector<Reason>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.code);
  return out;
}

class Signs : public ::testing::Test {
 protected:
  // The variable is set first and the language state reset after it, so that the state is not left
  // from before the change.
  void SetUp() override {
    env_.Put("QUORVANE_LANG", "de");
    lang::detail::ResetForTest();
  }
  // Runs before env_ is destroyed, as gtest calls TearDown ahead of the fixture's destructor.
  void TearDown() override { lang::detail::ResetForTest(); }
  quorvane::testing::EnvGuard env_;
};

TEST_F(Signs, EachRuleFiresAtItsThresholdOnly) {
  using V = std::vector<std::string>;
  // Most cases come in pairs that differ in one figure. Sizes 1000, 1200 and 1100 have the median
  // 1100, so 3200 stays below three times and 3300 meets it. A history record of 15 MiB new data
  // misses the 16 MiB floor and leaves two shares, too few for the dense rule.
  struct {
    const char* name;
    std::vector<Record> history;
    Record current;
    V want;
  } cases[] = {
      {"size below three times", {sized(1000), sized(1200), sized(1100)}, sized(3200), {}},
      {"size three times", {sized(1000), sized(1200), sized(1100)}, sized(3300), {"size"}},
      {"size increase under 256 MiB", {sized(50), sized(50), sized(50)}, sized(200), {}},
      {"size with two earlier backups", {sized(50), sized(50)}, sized(5000), {}},
      {"size ignores empty records", {sized(50), sized(0), sized(50)}, sized(5000), {}},
      {"dense", {dense(16, 0.2), dense(20, 0.3), dense(30, 0.4)}, dense(300, 0.9), {"dense"}},
      {"dense usual high", {dense(16, 0.7), dense(20, 0.7), dense(30, 0.7)}, dense(300, 0.9), {}},
      {"dense small history records", {dense(15, 0.2), dense(20, 0.3), dense(30, 0.4)}, dense(300, 0.9), {}},
      {"dense under 256 MiB new", {dense(16, 0.2), dense(20, 0.3), dense(30, 0.4)}, dense(255, 0.9), {}},
      {"ext 49 on an empty history", {}, compared(49), {}},
      {"ext 50 on an empty history", {}, compared(50), {"ext"}},
      {"ext 50 with usual 4", {compared(4), compared(4), compared(4)}, compared(50), {"ext"}},
      {"ext 50 with usual 5", {compared(5), compared(5), compared(5)}, compared(50), {}},
      {"ext not compared", {}, [] { auto r = compared(500); r.activity.compared = false; return r; }(), {}},
      {"known 19", {}, compared(0, 19), {}},
      {"known 20", {}, compared(0, 20), {"known_ext"}},
      {"note 150 with pattern", {}, compared(0, 0, {{"LIESMICH.txt", 150, true}}), {"notes"}},
      {"note 150 without pattern", {}, compared(0, 0, {{"a.txt", 150, false}}), {}},
      {"note 200 without pattern", {}, compared(0, 0, {{"a.txt", 200, false}}), {"notes"}},
      {"note in 9 folders", {}, compared(0, 0, {{"x", 9, true}}), {}},
      {"two notes, one reason", {}, compared(0, 0, {{"x", 10, true}, {"y", 300, false}}), {"notes"}},
  };
  // The order of the codes counts too, and the case name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(codes(Judge(c.history, c.current)), c.want) << c.name;
}

TEST_F(Signs, TextsAndTheHistoryLimit) {
  auto size = Judge({sized(1000), sized(1200), sized(1100)}, sized(3300));
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(size[0].text, "3.0-mal so groß wie üblich");
  // The shares 0.2, 0.3 and 0.4 have the median 0.3, hence the usual 30 % in the text.
  auto d = Judge({dense(16, 0.2), dense(20, 0.3), dense(30, 0.4)}, dense(300, 0.9));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].text, "90 % der neuen Daten lassen sich nicht packen, üblich sind 30 %; so sehen verschlüsselte Daten aus");
  auto cur = compared(60, 25, {{"LIES_MICH.html", 12, true}});
  cur.activity.ext_examples = {"a.doc → a.doc.locked", "b.xls → b.xls.locked"};
  // An empty history still yields three reasons, since none of these rules needs earlier backups;
  // the usual count in the first text is then 0.
  auto all = Judge({}, cur);
  ASSERT_EQ(codes(all), (std::vector<std::string>{"ext", "known_ext", "notes"}));
  EXPECT_EQ(all[0].text, "60 Dateien mit geänderter Endung, üblich sind 0, zum Beispiel a.doc → a.doc.locked, b.xls → b.xls.locked");
  EXPECT_EQ(all[1].text, "25 Dateien mit Endungen bekannter Ransomware");
  EXPECT_EQ(all[2].text, "„LIES_MICH.html“ neu in 12 Ordnern, wie ein Erpresserschreiben");

  // Only the newest ten count: three small backups beyond them change nothing.
  std::vector<Record> history(10, sized(0));
  // If these counted, the median would be 50 MiB and 5000 MiB would fire the size rule; the ten
  // empty records before them take all the places.
  for (int i = 0; i < 3; i++) history.push_back(sized(50));
  EXPECT_TRUE(Judge(history, sized(5000)).empty());

  // Named vectors, because median sorts its argument in place. The even one sorts to 1, 2, 3, 4
  // and gives (2 + 3) / 2 = 2.5.
  std::vector<double> odd{3, 1, 2}, even{4, 1, 3, 2};
  EXPECT_EQ(median(odd), 2);
  EXPECT_EQ(median(even), 2.5);
}

TEST_F(Signs, ParseTakesWhatDecodes) {
  // The keys "id" and "x" belong to no field and must not stop the decoding of the others.
  auto r = Parse(R"({"id":"p","stored_bytes":7,"activity":{"new_bytes":5,"compared":true,"known_ext":3,"x":1}})");
  EXPECT_EQ(r.stored_bytes, 7);
  EXPECT_EQ(r.activity.new_bytes, 5);
  EXPECT_TRUE(r.activity.compared);
  EXPECT_EQ(r.activity.known_ext, 3);
  for (const char* bad : {"", "not json", "[1,2]", R"({"stored_bytes":"many"})"}) {
    EXPECT_EQ(Parse(bad).stored_bytes, 0) << bad;
  }
  // stored_bytes stands before activity in the field list, so its 9 is already in the record when
  // the wrong activity ends the decoding.
  auto partly = Parse(R"({"stored_bytes":9,"activity":"x"})");
  EXPECT_EQ(partly.stored_bytes, 9);
  EXPECT_EQ(ToJson(Record{}).dump(), R"({"stored_bytes":0,"activity":{"new_bytes":0,"compared":false,"files_changed":0,"files_deleted":0,"ext_changed":0,"known_ext":0}})");
}

// A history entry written and read again is the same entry, optional
// figures included; what is zero or empty is left out as before.
TEST_F(Signs, RecordsRoundTrip) {
  Record r;
  r.stored_bytes = 70;
  // Filled by position, so the values follow the declaration order of Activity. dense_bytes is a
  // present 0, which has to be written and come back as 0, not as an absent figure.
  r.activity = Activity{5, 0, 4, true, 3, 2, 1, 1, {Note{"LIESMICH.txt", 12, true}}, {".locked"}};
  const std::string text = ToJson(r).dump();
  EXPECT_EQ(text, R"({"stored_bytes":70,"activity":{"new_bytes":5,"dense_bytes":0,"packed_bytes":4,"compared":true,)"
                  R"("files_changed":3,"files_deleted":2,"ext_changed":1,"known_ext":1,)"
                  R"("notes":[{"name":"LIESMICH.txt","dirs":12,"pattern":true}],"ext_examples":[".locked"]}})");
  Record back = Parse(text);
  // Comparing the text once more covers the fields that have no check of their own below.
  EXPECT_EQ(ToJson(back).dump(), text);
  EXPECT_EQ(back.activity.dense_bytes, std::optional<int64_t>(0));
  ASSERT_EQ(back.activity.notes.size(), 1u);
  EXPECT_EQ(back.activity.notes[0].dirs, 12);

  Reason why{"notes", "text"};
  auto j = base::ParseJson(ToJson(why).dump());
  ASSERT_TRUE(j);
  Reason whyBack;
  ASSERT_TRUE(DecodeJson(*j, whyBack));
  EXPECT_EQ(whyBack.code, "notes");
  EXPECT_EQ(whyBack.text, "text");
}

}  // namespace
}  // namespace quorvane::ransomsigns
