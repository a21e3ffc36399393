// Browsing points made from real NTFS volumes, by the catalog and by the
// master file table, compared with what ntfsls says of the same volume.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "internal/engine/points/point_files.h"
#include "internal/engine/points/point_files_fixture_test.h"
#include "internal/engine/points/points.h"
#include "internal/image/ntfs/testutil.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using quorvane::base::Json;


namespace quorvane::points {
namespace {

using namespace testfiles;

// Checks browsing from three sides: small tables for the naming, time and entry helpers, a
// comparison with ntfsls on whole folders, and a fixture that asks freshly written points for
// good, bad and damaged paths. Browse requests pass through here as JSON text, so the decoding of
// parameters is tested together with the lookup. Both ways of reading a volume, the stored catalog
// and the master file table, must give the same listing. The last test goes below browse and reads
// a volume's bytes directly, before, during and after a read plan.
Answer browseWith(const Json& params, Captured& c) { return browse(RawParams(params.dump()), c.out); }

TEST(PointFiles, VolumeNamesFollowTheirFirstPath) {
  const struct {
    std::vector<std::string> letters;
    std::string label;
    bool prefixed;
    int disk;
    std::string name, shown;
  } cases[] = {
      {{"C:\\"}, "System", false, 0, "C", "System"},
      {{"e:\\", "D:\\Mount\\"}, "", false, 0, "e", ""},
      {{"D:\\Data\\Mount\\"}, "Archive", false, 0, "p3", "D:\\Data\\Mount Archive"},
      {{"D:\\Data\\Mount\\\\"}, "", true, 1, "d2p3", "D:\\Data\\Mount"},
      {{}, "Recovery", true, 2, "d3p3", "Recovery"},
      {{}, "", false, 0, "p3", ""},
  };
  for (const auto& c : cases) {
    win::Partition p;
    p.Number = 3;
    p.Vol = win::Volume{"\\\\?\\Volume{x}\\", c.letters, "NTFS", c.label};
    auto v = nameVolume(p, c.disk, c.prefixed);
    EXPECT_EQ(v.name, c.name) << c.shown;
    EXPECT_EQ(v.label, c.shown) << c.name;
  }
}

// The input counts 100-nanosecond ticks from 1601, and 116444736000000000 of them reach 1970. The
// part below a second is cut, not rounded: 9,999,999 ticks more than 133500000000000000 still give
// 21:20:00. Zero, negative and unrepresentable values yield no time at all, shown here as an empty
// text.
TEST(PointFiles, FileTimesAreWholeSecondsInUtc) {
  const struct {
    int64_t t;
    std::string text;
  } cases[] = {
      {0, ""},
      {-5, ""},
      {133500000000000000, "2024-01-17T21:20:00Z"},
      {133500000009999999, "2024-01-17T21:20:00Z"},
      {116444736000000000, "1970-01-01T00:00:00Z"},
      {INT64_MAX, ""},  // beyond what the clock holds
  };
  for (const auto& c : cases) {
    auto t = fileTime(c.t);
    EXPECT_EQ(t ? base::FormatRFC3339(*t) : "", c.text) << c.t;
  }
}

// What ntfsls says of one folder: name -> "size Mon DD HH:MM YYYY" in UTC.
std::map<std::string, std::string> ntfslsOf(const std::string& image, const std::string& folder) {
  base::ProcessOptions o;
  // ntfsls prints local time, while browse answers in UTC; without this the comparison would
  // depend on the zone of the machine.
  o.env["TZ"] = "UTC";
  auto r = base::RunProcess({"ntfsls", "-l", "-p", "/" + folder, image}, "", o);
  EXPECT_TRUE(r && r->exitCode == 0) << folder;
  std::map<std::string, std::string> out;
  if (!r) return out;
  // The day of the month is padded with a space ("Jan  1"); browse's side
  // writes it with a zero.
  static const std::regex line(R"(^\s*(\d+) (\w{3}) +(\d{1,2}) (\d{2}:\d{2} \d{4}) (.*)$)");
  std::istringstream in(r->out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // Lines of another shape are passed over, so a format the pattern does not know shows up later
    // as missing names, not as an error here.
    if (!std::regex_match(l, m, line)) continue;
    const std::string name = m[5];
    if (name == "." || name == "..") continue;
    std::string day = m[3];
    if (day.size() == 1) day = "0" + day;
    // A folder's line shows the time in its parent's index, which NTFS does
    // not move when the folder changes later: only its name and size count.
    out[name] = m[1] == "0" ? std::string("0") : std::string(m[1]) + " " + std::string(m[2]) + " " + day + " " + std::string(m[4]);
  }
  return out;
}

// Brings browse's items into the form ntfslsOf builds, so the two maps can be compared directly.
// The time is cut to the minute, as ntfsls prints it: 21:20:45 becomes 21:20.
std::map<std::string, std::string> browsed(const Json& items) {
  std::map<std::string, std::string> out;
  for (const auto& it : items) {
    std::string when;
    if (it.contains("modified")) {
      auto t = base::ParseRFC3339(it["modified"].get<std::string>());
      const time_t s = base::UnixSeconds(*t);
      char buf[64];
      struct tm tm {};
      gmtime_r(&s, &tm);
      strftime(buf, sizeof buf, "%b %d %H:%M %Y", &tm);
      when = buf;
    }
    const int64_t size = it["size_bytes"].get<int64_t>();
    // The same rule as on the ntfsls side: an entry of size 0 is the bare text "0". That leaves
    // out the times of folders, and those of empty files too.
    out[it["name"]] = size == 0 ? std::string("0") : std::to_string(size) + " " + when;
  }
  return out;
}

// Each volume is written twice, with and without its catalog, and both points must match the same
// ntfsls output. The maps compare names, sizes and times but lose the order of the items, which
// FoldersComeFirstThenNamesIgnoringCase checks instead.
TEST(PointFiles, BrowseShowsWhatNtfslsShowsByCatalogAndByMasterFileTable) {
  const std::string files = FilesVolume();
  const std::string big = ntfs::testutil::Volumes();
  ASSERT_FALSE(files.empty() || big.empty());
  Repo r;
  const struct {
    std::string image;
    std::vector<std::string> folders;
  } volumes[] = {
      {files + "/vol.img", {"", "sort", "links", "Users/Mirel", "exact"}},
      {big + "/c4096/vol.img", {"", "plain", "streams", "sparse", "comp", "wof", "acl", "small/d03"}},
  };
  for (const auto& v : volumes) {
    for (bool catalog : {true, false}) {
      // v refers to an element of the array itself, so the subtraction gives its index and the
      // four points get distinct names: with0, without0, with1 and without1.
      const std::string point = std::string(catalog ? "with" : "without") + std::to_string(&v - volumes);
      WriteDiskPoint(r.repo, point, {{0, {{1, v.image, "NTFS", "C:\\", "vol", ""}}}}, catalog);
      for (const auto& folder : v.folders) {
        Captured c;
        auto params = r.Params(point);
        // The volume's root is asked for as "C/", and the answer must repeat the path as it was
        // asked, with the slash.
        params["path"] = "C/" + folder;
        auto a = browseWith(params, c);
        ASSERT_TRUE(a) << a.error().Message();
        // The answer keeps its key order; parsing it into Json makes the comparisons independent
        // of that order.
        const Json data = Json::parse((*a)->dump());
        EXPECT_EQ(data["path"], "C/" + folder);
        EXPECT_EQ(data["truncated"], false);
        EXPECT_EQ(browsed(data["items"]), ntfslsOf(v.image, folder)) << v.image << " " << folder << " " << point;
      }
    }
  }
}

// Each test gets its own repository with a fresh p1, so a test may add points without disturbing
// another. The volume image is shared by all of them and must only be read.
struct FilesPoint : ::testing::Test {
  Repo r;
  std::string vol = FilesVolume();
  // The checks stand here and not in a constructor because a fatal assertion returns from its
  // function, which a constructor does not allow. When one fails, GoogleTest does not run the test
  // body.
  void SetUp() override {
    ASSERT_FALSE(vol.empty());
    WriteDiskPoint(r.repo, "p1", {{0, {{1, vol + "/vol.img", "NTFS", "C:\\", "files", ""}}}}, true);
  }
  Answer run(const std::string& path, Captured& c, const std::string& point = "p1") {
    auto params = r.Params(point);
    params["path"] = path;
    return browseWith(params, c);
  }
  // Returns the names in the order browse gave them. A failed browse is recorded as a test failure
  // and gives an empty list, so the caller's comparison still runs.
  std::vector<std::string> names(const std::string& path) {
    Captured c;
    auto a = run(path, c);
    EXPECT_TRUE(a) << path << ": " << (a ? "" : a.error().Message());
    std::vector<std::string> out;
    if (a) {
      for (const auto& it : (**a)["items"]) out.push_back(it["name"]);
    }
    return out;
  }
};

TEST_F(FilesPoint, FoldersComeFirstThenNamesIgnoringCase) {
  EXPECT_EQ(names("C/sort"), (std::vector<std::string>{"A", "b", "a.txt", "B.txt"}));
  const auto root = names("C");
  // Case, leading, trailing and doubled separators, either kind of slash and a "." step must not
  // change which folder is meant.
  for (const char* same : {"c", "/C/", "C\\.", "C/", "\\c\\\\"}) EXPECT_EQ(names(same), root) << same;
  EXPECT_EQ(names(""), (std::vector<std::string>{"C"}));
}

TEST_F(FilesPoint, AtMost2000EntriesAreListed) {
  // The second folder holds exactly 2000 entries, so truncated must mean that something was left
  // out, not that the limit was reached.
  for (auto [folder, truncated] : {std::pair{"C/many", true}, std::pair{"C/exact", false}}) {
    Captured c;
    auto a = run(folder, c);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((**a)["items"].size(), 2000u) << folder;
    EXPECT_EQ((**a)["truncated"], truncated) << folder;
  }
}

// A ".." step is not followed: C/Users/../Users fails although C/Users exists. A missing volume
// has its own message, and a path that ends at a file is an error of the request, not a missing
// entry.
TEST_F(FilesPoint, PathsThatLeadNowhereFail) {
  const struct {
    std::string path, code, message;
  } cases[] = {
      {"C/Users/../Users", "not_found", "not in the point: C/Users/../Users"},
      {"C/sort/nothing", "not_found", "not in the point: C/sort/nothing"},
      {"D/sort", "not_found", "the point has no volume D"},
      {"C/sort/a.txt", "invalid_params", "not a folder: C/sort/a.txt"},
  };
  for (const auto& c : cases) {
    Captured cap;
    auto a = run(c.path, cap);
    ASSERT_FALSE(a) << c.path;
    EXPECT_EQ(a.error().Code(), c.code) << c.path;
    EXPECT_EQ(a.error().Message(), c.message);
  }
  Captured cap;
  auto a = run("C", cap, "p9");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Code(), "not_found");
  EXPECT_EQ(a.error().Message(), "the point cannot be read: repo: point not found or damaged");
}

TEST_F(FilesPoint, OpeningFailsClearly) {
  const struct {
    Json change;
    std::string code, message;
  } cases[] = {
      {{{"encryption", {{"key", ""}}}}, "invalid_params", "the key is missing"},
      {{{"source", "disk3"}}, "invalid_params", "the point has no disk disk3"},
      {{{"restore_point", {{"id", 7}}}}, "invalid_params", "the parameters cannot be read"},
  };
  for (const auto& c : cases) {
    auto params = r.Params("p1");
    // update replaces whole top-level keys. The case with id 7 therefore swaps the complete
    // restore_point object, and the number where a text is expected makes the decoding fail.
    params.update(c.change);
    Captured cap;
    auto a = browseWith(params, cap);
    ASSERT_FALSE(a) << c.change.dump();
    EXPECT_EQ(a.error().Code(), c.code) << c.change.dump();
    EXPECT_EQ(a.error().Message(), c.message);
  }
  // A second Repo maps D: again, to its own folder, and unmaps it when it goes. It therefore comes
  // after the cases that need the fixture's repository. Nothing was written to it, so opening must
  // fail before any point is looked for.
  Repo empty;
  Captured cap;
  auto a = browseWith(empty.Params("p1"), cap);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Code(), "target_unreachable");
  EXPECT_EQ(a.error().Message(), "no repository at the target");
}

// The console shows the browse answer as it comes: key order and omissions
// stay.
TEST_F(FilesPoint, BrowseAnswerKeyOrder) {
  const std::string img = vol + "/vol.img";
  // One image serves as both partitions, since only names and labels matter here. The second has
  // no letter and so becomes p2. The role key appears only where a role was given, and with a
  // single disk there is no disk key.
  WriteDiskPoint(r.repo, "one", {{0, {{1, img, "NTFS", "C:\\", "System", ""}, {2, img, "NTFS", "", "Recovery", "winre"}}}},
                 false);
  Captured c;
  auto params = r.Params("one");
  auto top = browseWith(params, c);
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(base::JsonLine(**top), R"({"path":"","items":[{"name":"C","dir":true,"label":"System"},)"
                                   R"({"name":"p2","dir":true,"label":"Recovery","role":"winre"}],"truncated":false})");
  params["path"] = "C/sort";
  auto folder = browseWith(params, c);
  ASSERT_TRUE(folder) << folder.error().Message();
  const std::string line = base::JsonLine(**folder);
  EXPECT_TRUE(line.starts_with(R"({"path":"C/sort","items":[{"name":")")) << line;
  EXPECT_TRUE(line.ends_with(R"(],"truncated":false})")) << line;
  for (const auto& it : (**folder)["items"]) {
    std::vector<std::string> keys;
    for (auto& [k, v] : it.items()) keys.push_back(k);
    // The modified key is the only one that may be absent, and when present it comes last.
    std::vector<std::string> want = {"name", "dir", "size_bytes"};
    if (it.contains("modified")) want.push_back("modified");
    EXPECT_EQ(keys, want) << it.dump();
  }
}

// Of disk 0, the FAT32 partition and the one without a saved stream are not offered. With several
// disks the volumes are sorted by name across them, so d2p1 of disk 1 stands between C and p2 of
// disk 0. The prefix is given to the second disk's volume but not to the first disk's.
TEST_F(FilesPoint, VolumesOfEveryDiskOrOfTheChosenOne) {
  const std::string img = vol + "/vol.img";
  WriteDiskPoint(r.repo, "two",
                 {{0,
                   {{1, img, "NTFS", "C:\\", "System", ""},
                    {2, img, "NTFS", "", "Recovery", "winre"},
                    {3, img, "FAT32", "", "EFI", "esp"},
                    {4, "", "NTFS", "E:\\", "unsaved", ""}}},
                  {1, {{1, img, "NTFS", "D:\\Data\\Mount\\", "Archive", ""}}}},
                 false);
  Captured c;
  auto params = r.Params("two");
  auto a = browseWith(params, c);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Json::parse((*a)->dump()),
            Json::parse(R"({"path":"","truncated":false,"items":[
              {"name":"C","dir":true,"label":"System","disk":0},
              {"name":"d2p1","dir":true,"label":"D:\\Data\\Mount Archive","disk":1},
              {"name":"p2","dir":true,"label":"Recovery","role":"winre","disk":0}]})"));
  // The source is matched without regard to case. Once a disk is chosen its volume loses the
  // prefix, so d2p1 is now p1, and paths under this source must use that shorter name.
  params["source"] = "DISK1";
  auto one = browseWith(params, c);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(Json::parse((*one)->dump())["items"], Json::parse(R"([{"name":"p1","dir":true,"label":"D:\\Data\\Mount Archive","disk":1}])"));
  params["path"] = "p1/sort";
  auto inside = browseWith(params, c);
  ASSERT_TRUE(inside) << inside.error().Message();
  EXPECT_EQ((**inside)["items"].size(), 4u);
}

TEST_F(FilesPoint, AFolderPointIsNoWholeDisk) {
  WriteDiskPoint(r.repo, "folders", {{0, {{1, vol + "/vol.img", "NTFS", "C:\\", "files", ""}}}}, true, "files");
  FileParams p;
  ASSERT_TRUE(base::DecodeValue(r.Params("folders"), p));
  // Only the request for a whole disk is refused for a point with content "files"; browsing the
  // same point must still work, as the second half shows.
  p.wholeDisk = true;
  auto op = openForFiles(p);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Code(), "unsupported");
  EXPECT_EQ(op.error().Message(), "the point holds single folders, not a whole disk");
  Captured c;
  auto params = r.Params("folders");
  params["path"] = "C/sort";
  auto a = browseWith(params, c);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((**a)["items"].size(), 4u);
}

// Damaged or missing parts of a point fail the paths that reach them, and
// only those.
TEST_F(FilesPoint, DamageInThePointIsAFailureOfTheVolume) {
  const std::string junk = r.t.dir + "/junk.img";
  {
    std::ofstream f(junk, std::ios::binary);
    // The bytes run from 1 to 251 and are never zero. An all-zero block would be left out of the
    // stream as a hole, while here every block is really stored and the volume is refused for its
    // content.
    for (int64_t i = 0; i < (3 << 20); i++) f.put(static_cast<char>((i * 7919) % 251 + 1));
  }
  const std::string img = vol + "/vol.img";
  // The entries replace what the description says of partitions 2 to 4: a stream the point does
  // not hold, a catalog id that cannot be read as one, and a well-formed id of a block that was
  // not stored. Partition 1 has a true entry but junk data, and partition 5 is left intact as the
  // control.
  WriteDiskPoint(r.repo, "damaged",
                 {{0,
                   {{1, junk, "NTFS", "C:\\", "junk", ""},
                    {2, "", "NTFS", "", "gone", ""},
                    {3, img, "NTFS", "", "text", ""},
                    {4, img, "NTFS", "", "other", ""},
                    {5, img, "NTFS", "", "fine", ""}}}},
                 false, "",
                 {{2, {{"stream", "d0.p9"}}},
                  {3, {{"stream", "d0.p3"}, {"catalog", {"not a block id"}}}},
                  {4, {{"stream", "d0.p4"}, {"catalog", {std::string(64, 'a')}}}}});
  const struct {
    std::string path, message;
  } cases[] = {
      {"C", "the volume cannot be read: ntfs: not an NTFS volume"},
      {"p2/x", "the volume cannot be read: repo: no stream d0.p9"},
      {"p3", "the volume cannot be read: "},
      {"p4/sort", "the volume cannot be read: repo: block not in the repository"},
  };
  for (const auto& c : cases) {
    Captured cap;
    auto a = run(c.path, cap, "damaged");
    ASSERT_FALSE(a) << c.path;
    EXPECT_EQ(a.error().Code(), "verify_failed") << c.path;
    // Only the start is compared, because for p3 the text after the common prefix is left open.
    EXPECT_TRUE(a.error().Message().starts_with(c.message)) << a.error().Message();
  }
  EXPECT_EQ(names("").size(), 1u) << "the point p1 is untouched";
  Captured cap;
  auto fine = run("p5/sort", cap, "damaged");
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ((**fine)["items"].size(), 4u);
}

TEST_F(FilesPoint, OfSeveralDamagedCatalogBlocksTheFirstInOrderIsTheAnswer) {
  const std::string img = vol + "/vol.img";
  const std::string missing(64, 'a'), unreadable = "not a block id";
  // Both partitions have a sound stream and five failing catalog entries of two kinds, in
  // different order. The answer must follow the position in the catalog: the missing block for p1,
  // the unreadable id for p2.
  WriteDiskPoint(r.repo, "twice",
                 {{0, {{1, img, "NTFS", "", "missing first", ""}, {2, img, "NTFS", "", "unreadable first", ""}}}},
                 false, "",
                 {{1, {{"stream", "d0.p1"}, {"catalog", {missing, missing, unreadable, missing, unreadable}}}},
                  {2, {{"stream", "d0.p2"}, {"catalog", {unreadable, missing, missing, missing, missing}}}}});
  // The rounds are repeated so that an answer depending on which read fails first has a chance to
  // differ.
  for (int round = 0; round < 5; round++) {
    Captured a1, a2;
    auto first = run("p1/sort", a1, "twice");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), "the volume cannot be read: repo: block not in the repository");
    auto second = run("p2/sort", a2, "twice");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Code(), "verify_failed");
    EXPECT_EQ(second.error().Message().find("block not in the repository"), std::string::npos)
        << second.error().Message();
  }
}

TEST(FileEntries, ListsInOrderOrNotFindTheLastEntryOfARecord) {
  auto info = [](uint64_t r, const std::string& name) {
    ntfs::Info i;
    i.Record = r;
    i.Name = name;
    return i;
  };
  const struct {
    std::string what;
    std::vector<std::vector<ntfs::Info>> lists;
  } cases[] = {
      {"catalog blocks in order", {{info(5, "root"), info(30, "a")}, {}, {info(70000, "b"), info(70002, "c")}}},
      {"blocks out of order, a record twice",
       {{info(70000, "b"), info(70002, "old")}, {info(30, "a"), info(5, "root")}, {info(70002, "c")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileEntries e;
    // The lists may come in any order, also unsorted within one list, and the entries still come
    // out by ascending record number. For a record given twice the later list wins: 70002 is "old"
    // in the first list and "c" in the third, so "c" stays and the size is 4, not 5.
    e.assign(c.lists);
    EXPECT_EQ(e.size(), 4u);
    std::vector<std::string> names;
    e.forEach([&](const ntfs::Info& i) { names.push_back(i.Name); });
    EXPECT_EQ(names, (std::vector<std::string>{"root", "a", "b", "c"}));
    EXPECT_EQ(e[70002].Name, "c");
    EXPECT_EQ(e[30].Name, "a");
    // The numbers lie before the first record, in the gaps between records and after the last.
    // find answers null there, while the index operator gives an entry with an empty name.
    for (uint64_t missing : {0, 6, 69999, 70001, 90000}) {
      EXPECT_EQ(e.find(missing), nullptr) << missing;
      EXPECT_EQ(e[missing].Name, "") << missing;
    }
  }
}

// Reads through a plan hand out the stream's bytes, whatever the order the
// blocks are fetched in, wherever a read starts and ends, with little room
// ahead and after the plan has passed.
TEST_F(FilesPoint, ReadsThroughAPlanAreTheStreamsBytes) {
  auto params = r.Params("p1");
  FileParams p;
  ASSERT_TRUE(DecodeJson(params, p));
  auto op = openForFiles(p);
  ASSERT_TRUE(op) << op.error().Message();
  auto at = (*op)->resolve("C");
  ASSERT_TRUE(at) << at.error().Message();
  VolumeSource& src = *at->volume->source;
  const int64_t bs = src.blockSize(), size = src.size();
  // More than four blocks are needed for the reads below to stay inside the stream; the longest
  // partial one ends five bytes into the fourth block.
  ASSERT_GT(size, 4 * bs);
  std::vector<uint8_t> whole(static_cast<size_t>(size));
  // Read before any plan is set, so these bytes are the reference for the planned reads.
  ASSERT_TRUE(ntfs::ReadRange(src, whole, 0));
  const int64_t blocks = (size + bs - 1) / bs;
  std::vector<VolumeSource::Use> uses;
  // Plans the blocks from last to first, one per step. With 5 blocks the pairs are 4 at step 0, 3
  // at step 1, down to 0 at step 4, and the extra use below asks for block 0 again at step 6.
  for (int64_t b = blocks - 1; b >= 0; b--) uses.push_back({b, blocks - 1 - b});
  uses.push_back({0, blocks + 1});  // used again at the end
  std::stop_source stop;
  src.plan(uses, 3, 2 * bs, stop.get_token());
  const struct {
    // The reads ignore the plan's order on purpose. They cover the tail, a block boundary (3 bytes
    // from block 0 and 4 from block 1), one whole block, a run over several blocks, a single byte
    // and the whole stream.
    int64_t offset, length;
  } reads[] = {{size - 10, 10}, {bs - 3, 7}, {(blocks - 2) * bs, bs}, {0, 3 * bs + 5}, {2 * bs + 1, 1}, {0, size}};
  int64_t step = 0;
  for (const auto& rd : reads) {
    std::vector<uint8_t> got(static_cast<size_t>(rd.length));
    ASSERT_TRUE(ntfs::ReadRange(src, got, rd.offset)) << rd.offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + rd.offset)) << rd.offset << "+" << rd.length;
    src.passed(step++);
  }
  // Moves past the last step any use names. Reads must still work after that, though the plan
  // expects no more of them.
  src.passed(blocks + 1);
  std::vector<uint8_t> again(static_cast<size_t>(size));
  ASSERT_TRUE(ntfs::ReadRange(src, again, 0));
  EXPECT_TRUE(again == whole);
  std::vector<uint8_t> past(4);
  // Two of the four bytes lie beyond the end; the read must fail as a whole and not hand back a
  // short result.
  EXPECT_FALSE(ntfs::ReadRange(src, past, size - 2));
  src.endPlan();
}

}  // namespace
}  // namespace quorvane::points
