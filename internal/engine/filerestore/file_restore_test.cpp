// The file restore from points made from real NTFS volumes, into an
// ntfs-3g destination and into an ordinary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/engine/filerestore/file_restore.h"
#include "internal/engine/points/point_files_fixture_test.h"
#include "internal/engine/points/points.h"
#include "internal/image/ntfs/testutil.h"
#include "tests/support/test_helpers.h"

using namespace quorvane::protocol;
using quorvane::base::Json;


namespace quorvane::filerestore {
namespace {

using namespace points::testfiles;
using points::browse;
namespace fs = std::filesystem;
using quorvane::testing::ReadTextOrMissing;

// Missing parent folders are made first, since an ofstream does not create them. Existing content
// is cut off, which is how a restored file later turns into "old".
void writeAll(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The request is turned into text and handed over as RawParams. What the restore reports while it
// runs lands in `c`; each call gets a fresh Captured, so the warnings counted afterwards belong to
// one restore.
Answer restoreWith(const Json& params, Captured& c) { return restoreFiles(RawParams(params.dump()), c.out); }

// Restores six folders of an NTFS image into an NTFS mount and compares the result with the source
// tree kept beside the image: content, named streams, access lists and times. The tree itself
// gives the expected values, so the file and byte counts follow the fixture.
TEST(FileRestore, DataStreamsTimesAndPermissionsComeBackWhole) {
  const std::string big = ntfs::testutil::Volumes();
  ASSERT_FALSE(big.empty());
  Repo r;
  // Disk 0 gets one volume with the letter C:, which is why the paths in the request start with
  // "C/".
  WriteDiskPoint(r.repo, "p1", {{0, {{1, big + "/c4096/vol.img", "NTFS", "C:\\", "c4096", ""}}}}, true);
  NtfsMount m;
  ASSERT_TRUE(m.ok);
  auto params = r.Params("p1");
  params["files"] = {"C/plain", "C/sparse", "C/streams", "C/comp", "C/wof", "C/acl"};
  params["destination"] = m.mnt + "/restored";
  // Permissions come back on request only; without this key the answer says false, as AnswerBytes
  // shows.
  params["permissions"] = true;
  Captured c;
  auto a = restoreWith(params, c);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(c.Warnings(), std::vector<std::string>{});
  const Json res = Json::parse((*a)->dump());
  EXPECT_EQ(res["streams"], 62);
  EXPECT_EQ(res["skipped"], 0);
  EXPECT_EQ(res["permissions"], true);
  // The request named no conflict rule, so this is the default.
  EXPECT_EQ(res["conflict"], "rename");

  // Every file and named stream as the source had it.
  int files = 0;
  int64_t bytes = 0;
  const std::string src = big + "/c4096/src";
  for (const char* folder : {"plain", "sparse", "streams", "comp", "wof", "acl"}) {
    for (const auto& e : fs::directory_iterator(src + "/" + folder)) {
      std::string name = e.path().filename();
      if (name.ends_with(".wofdata")) continue;  // the compressed form, not a file of the volume
      const std::string want = ReadTextOrMissing(e.path());
      // The source tree keeps a named stream as a file of its own, "host.txt@small" for example.
      // Turning the '@' into ':' gives "host.txt:small", the name under which the mount opens the
      // stream.
      if (auto at = name.find('@'); at != std::string::npos) {
        name[at] = ':';
      } else {
        // Only main contents are counted here. The answer's "restored" and "bytes" leave named
        // streams out, and those have their own "streams" count.
        files++;
        bytes += static_cast<int64_t>(want.size());
      }
      // The comparison is made inside EXPECT_TRUE, so a difference prints the folder and name
      // instead of two whole files.
      EXPECT_TRUE(ReadTextOrMissing(m.mnt + "/restored/C/" + folder + "/" + name) == want) << folder << "/" << name;
    }
  }
  EXPECT_EQ(res["restored"], files);
  EXPECT_EQ(res["bytes"], bytes);

  // The access lists ntfs-3g reported for the source files.
  std::ifstream acl(big + "/c4096/acl.txt");
  int acls = 0;
  // Each entry is a relative path and the descriptor in hex. The loop ends at the first pair that
  // cannot be read, so a missing list would compare nothing; the count of 5 after it catches that.
  for (std::string rel, hex; acl >> rel >> hex; acls++) {
    EXPECT_EQ(AclOf(m.mnt + "/restored/C/" + rel), hex) << rel;
  }
  EXPECT_EQ(acls, 5);

  // Modification times as browse shows them.
  Captured b;
  auto bp = r.Params("p1");
  bp["path"] = "C/plain";
  auto listed = browse(RawParams(bp.dump()), b.out);
  ASSERT_TRUE(listed);
  for (const auto& it : (**listed)["items"]) {
    struct stat st {};
    ASSERT_EQ(::stat((m.mnt + "/restored/C/plain/" + it["name"].get<std::string>()).c_str(), &st), 0);
    auto t = base::ParseRFC3339(it["modified"].get<std::string>());
    // Compared in whole seconds, the unit of st_mtime.
    EXPECT_EQ(st.st_mtime, base::UnixSeconds(*t)) << it.dump();
  }
}

// The console reads the answer as it comes: key order and number forms stay.
TEST(FileRestore, AnswerBytes) {
  const std::string big = ntfs::testutil::Volumes();
  ASSERT_FALSE(big.empty());
  Repo r;
  WriteDiskPoint(r.repo, "p1", {{0, {{1, big + "/c4096/vol.img", "NTFS", "C:\\", "c4096", ""}}}}, false);
  auto params = r.Params("p1");
  params["files"] = {"C/streams/host.txt"};
  params["destination"] = "D:\\Restore";
  // Nothing is in the way in the empty destination, so the rule changes nothing here; the answer
  // still repeats it.
  params["conflict"] = "overwrite";
  Captured c;
  auto a = restoreWith(params, c);
  ASSERT_TRUE(a) << a.error().Message();
  // The size is taken from the answer and put into the expected text. The test thus fixes the key
  // order and the plain integer form without fixing the length of the file. The doubled backslash
  // in the raw string is JSON's escape for the single one in D:\Restore.
  const int64_t bytes = (**a)["bytes"].get<int64_t>();
  EXPECT_EQ(base::JsonLine(**a), R"({"restored":1,"skipped":0,"bytes":)" + std::to_string(bytes) +
                                     R"(,"destination":"D:\\Restore","streams":1,"permissions":false,)"
                                     R"("original":false,"conflict":"overwrite"})");
}

// The destination is a plain folder, so TargetFolder takes its non-NTFS way: small streams become
// extended attributes, and what does not fit gives a warning while the file itself still counts as
// restored.
TEST(FileRestore, AnOrdinaryFolderKeepsWhatItCanHold) {
  const std::string big = ntfs::testutil::Volumes();
  ASSERT_FALSE(big.empty());
  Repo r;
  WriteDiskPoint(r.repo, "p1", {{0, {{1, big + "/c4096/vol.img", "NTFS", "C:\\", "c4096", ""}}}}, false);
  auto params = r.Params("p1");
  params["files"] = {"C/streams/host.txt"};
  params["destination"] = "D:\\Restore";
  params["permissions"] = true;
  Captured c;
  auto a = restoreWith(params, c);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((**a)["restored"], 1);
  // host.txt has two streams, small and big. Only small could be kept, and a stream left out is
  // not counted.
  EXPECT_EQ((**a)["streams"], 1);
  EXPECT_EQ((**a)["destination"], "D:\\Restore");
  const std::string out = r.t.dir + "/d/Restore/C/streams/host.txt";
  EXPECT_EQ(ReadTextOrMissing(out), "main content\n");
  // Filled with zeros so that the four bytes read are a terminated string.
  char buf[16] = {};
  // writeStream puts "user." before the stream's name, so the stream small is found as user.small.
  EXPECT_EQ(getxattr(out.c_str(), "user.small", buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf), "tiny");
  // The order is part of the check: streams are dealt with before permissions.
  EXPECT_EQ(c.Warnings(), (std::vector<std::string>{
                              "C/streams/host.txt: stream big left out: the destination cannot hold named streams",
                              "C/streams/host.txt: permissions: the destination cannot hold Windows permissions"}));
  auto progress = c.OfType("progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["phase"], "files");
  EXPECT_EQ(progress[0]["message"], "C/streams/host.txt");
  EXPECT_FALSE(progress[0].contains("percent"));
}

// The same image serves as two volumes of one point: partition 1 has the letter C: and is
// addressed as "C/...", partition 2 has none and is addressed as "p2/...".
struct FilesRestore : ::testing::Test {
  Repo r;
  std::string vol = FilesVolume();
  // The local folder behind D:\Restore, where the tests look for the results.
  std::string dest;
  // The check sits in SetUp because ASSERT needs a function returning void; when it fails, gtest
  // does not run the test body.
  void SetUp() override {
    ASSERT_FALSE(vol.empty());
    WriteDiskPoint(r.repo, "p1",
                   {{0, {{1, vol + "/vol.img", "NTFS", "C:\\", "files", ""}, {2, vol + "/vol.img", "NTFS", "", "data", ""}}}},
                   true);
    dest = r.t.dir + "/d/Restore";
  }
  // An empty conflict leaves the key out of the request, so the default rule applies. An empty
  // list of files stays in as an empty array, which the failing requests use.
  Json params(std::vector<std::string> files, std::string conflict = "") {
    auto p = r.Params("p1");
    p["files"] = files;
    p["destination"] = "D:\\Restore";
    if (!conflict.empty()) p["conflict"] = conflict;
    return p;
  }
};

// The steps build on each other in one folder: each needs the files the step before it left
// behind, so they cannot be reordered.
TEST_F(FilesRestore, ConflictsFollowTheRule) {
  const std::string mirel = dest + "/C/Users/Mirel/";
  const std::string doc = ReadTextOrMissing(vol + "/src/Users/Mirel/a.txt");
  Captured first;
  ASSERT_TRUE(restoreWith(params({"C/Users/Mirel"}), first));
  EXPECT_EQ(ReadTextOrMissing(mirel + "a.txt"), doc);

  // rename: the new file beside the old one, the next free number each time
  for (int n : {1, 2}) {
    Captured c;
    auto a = restoreWith(params({"C/Users/Mirel"}, "rename"), c);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((**a)["restored"], 3);
    // The suffix goes before the extension: a.txt becomes "a (wiederhergestellt 1).txt". In
    // .profile the leading dot already starts the extension, so the suffix comes first; notes has
    // none and gets it at the end.
    const std::string suffix = " (wiederhergestellt " + std::to_string(n) + ")";
    EXPECT_EQ(ReadTextOrMissing(mirel + "a" + suffix + ".txt"), doc);
    EXPECT_EQ(ReadTextOrMissing(mirel + suffix + ".profile"), "profile\n");
    EXPECT_EQ(ReadTextOrMissing(mirel + "notes" + suffix), "no extension\n");
  }

  // skip: counted, no warning, the old file stays
  writeAll(mirel + "a.txt", "old");
  Captured s;
  auto skipped = restoreWith(params({"C/Users/Mirel/a.txt"}, "skip"), s);
  ASSERT_TRUE(skipped);
  EXPECT_EQ((**skipped)["skipped"], 1);
  EXPECT_EQ((**skipped)["restored"], 0);
  EXPECT_EQ(s.Warnings().size(), 0u);
  EXPECT_EQ(ReadTextOrMissing(mirel + "a.txt"), "old");

  // overwrite with a leftover temporary file: skipped, the old file stays
  writeAll(mirel + "a.txt.quorvane-restore", "leftover");
  Captured l;
  auto left = restoreWith(params({"C/Users/Mirel/a.txt"}, "overwrite"), l);
  ASSERT_TRUE(left);
  EXPECT_EQ((**left)["skipped"], 1);
  ASSERT_EQ(l.Warnings().size(), 1u);
  // Only the path at the front is fixed; the text after it is left open.
  EXPECT_TRUE(l.Warnings()[0].starts_with("C/Users/Mirel/a.txt: ")) << l.Warnings()[0];
  EXPECT_EQ(ReadTextOrMissing(mirel + "a.txt"), "old");
  // The next overwrite needs this name again, so the leftover has to go first.
  fs::remove(mirel + "a.txt.quorvane-restore");

  // overwrite: replaced, nothing left beside
  Captured o;
  auto over = restoreWith(params({"C/Users/Mirel/a.txt"}, "overwrite"), o);
  ASSERT_TRUE(over);
  EXPECT_EQ((**over)["restored"], 1);
  EXPECT_EQ((**over)["conflict"], "overwrite");
  EXPECT_EQ(ReadTextOrMissing(mirel + "a.txt"), doc);
  EXPECT_FALSE(fs::exists(mirel + "a.txt.quorvane-restore"));
}

TEST_F(FilesRestore, LinksAndPlaceholdersAreNotRestored) {
  Captured c;
  auto a = restoreWith(params({"C/links"}), c);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((**a)["restored"], 2);
  EXPECT_EQ((**a)["skipped"], 3);
  auto warnings = c.Warnings();
  // Sorted so that the check does not depend on the order in which the folder was read.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{"C/links/cloud_off.txt: a link or placeholder, not restored",
                                                    "C/links/junc: a link or placeholder, not restored",
                                                    "C/links/ln: a link or placeholder, not restored"}));
  // The placeholder cloud_on.txt has its data in the volume and is restored like a plain file;
  // cloud_off.txt is left out with a warning.
  EXPECT_EQ(ReadTextOrMissing(dest + "/C/links/cloud_on.txt"), "cloud data of cloud_on.txt\n");
  EXPECT_EQ(ReadTextOrMissing(dest + "/C/links/plain.txt"), "plain\n");
  EXPECT_FALSE(fs::exists(dest + "/C/links/ln") || fs::exists(dest + "/C/links/junc"));
}

// Sets links in the destination before the restore: C/Users leads to a folder outside, and
// C/sort/a.txt to a file in it. Either would carry a write out of the destination if it were
// followed.
TEST_F(FilesRestore, NothingIsWrittenThroughALinkInTheDestination) {
  const std::string outside = r.t.dir + "/outside";
  fs::create_directories(outside);
  fs::create_directories(dest + "/C/sort");
  fs::create_directory_symlink(outside, dest + "/C/Users");
  writeAll(outside + "/victim", "keep me");
  fs::create_symlink(outside + "/victim", dest + "/C/sort/a.txt");
  // The link is met above the file, at the chosen folder itself and at the file itself. The
  // warning names the path up to the link only: for C/Users/Mirel/a.txt it stops at
  // D:\Restore\C\Users.
  const struct {
    std::string file, conflict, warning;
  } cases[] = {
      {"C/Users/Mirel/a.txt", "rename",
       "C/Users/Mirel/a.txt: D:\\Restore\\C\\Users is a link or junction; not written through it"},
      {"C/Users", "overwrite", "C/Users: D:\\Restore\\C\\Users is a link or junction; not written through it"},
      {"C/sort/a.txt", "overwrite",
       "C/sort/a.txt: D:\\Restore\\C\\sort\\a.txt is a link or junction; not written through it"},
  };
  for (const auto& k : cases) {
    Captured c;
    auto a = restoreWith(params({k.file}, k.conflict), c);
    ASSERT_TRUE(a) << a.error().Message();
    // A refused folder counts as one skipped item, whatever lies below it.
    EXPECT_EQ((**a)["skipped"], 1) << k.file;
    EXPECT_EQ((**a)["restored"], 0) << k.file;
    EXPECT_EQ(c.Warnings(), std::vector<std::string>{k.warning});
  }
  EXPECT_EQ(ReadTextOrMissing(outside + "/victim"), "keep me");
  // One entry means that victim is still alone: nothing was created beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_F(FilesRestore, RequestsThatCannotBeDoneFail) {
  const std::string root = r.t.dir + "/c-drive";
  fs::create_directories(root);
  // Gives the drive C: a local folder, so that the request back to the original place has
  // somewhere to write.
  base::winpath::MapRoot("C:", root);
  auto original = r.Params("p1");
  // The order matters: the first entry has a letter and is restored, and only then does the volume
  // without one fail the request. Work already done is not taken back.
  original["files"] = {"C/sort/a.txt", "p2/sort/B.txt"};
  original["original"] = true;
  auto noFiles = params({});
  auto noDest = params({"C/sort"});
  noDest.erase("destination");
  const struct {
    Json params;
    std::string code, message;
  } cases[] = {
      {noFiles, "invalid_params", "files and a destination folder are needed"},
      {noDest, "invalid_params", "files and a destination folder are needed"},
      {params({"C/sort"}, "replace"), "invalid_params", "conflict is rename, skip or overwrite"},
      {params({"/"}), "invalid_params", "a file or folder is needed, not the whole point"},
      {params({"C/nothing"}), "not_found", "not in the point: C/nothing"},
      {original, "invalid_params", "only volumes with a letter go back to where they were: p2/sort/B.txt"},
  };
  for (const auto& k : cases) {
    Captured c;
    auto a = restoreWith(k.params, c);
    ASSERT_FALSE(a) << k.params.dump();
    EXPECT_EQ(a.error().Code(), k.code) << k.message;
    EXPECT_EQ(a.error().Message(), k.message);
  }
  // The entry before the failing one went back to its place.
  EXPECT_EQ(ReadTextOrMissing(root + "/sort/a.txt"), "a\n");
  // The mapping was made through a free function and does not end with the fixture, so it is
  // undone here.
  base::winpath::UnmapRoot("C:");
}

TEST_F(FilesRestore, AWholeVolumeGoesUnderItsName) {
  Captured c;
  auto a = restoreWith(params({"p2"}), c);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(ReadTextOrMissing(dest + "/p2/Users/Mirel/a.txt"), ReadTextOrMissing(vol + "/src/Users/Mirel/a.txt"));
  // The terms add up to 6009 files. Links and placeholders without data are skipped and not part
  // of the sum.
  EXPECT_EQ((**a)["restored"], 2 + 2001 + 2000 + 3 + 2 + 1);
}

TEST_F(FilesRestore, ACancelStopsBeforeTheNextItem) {
  std::vector<Json> lines;
  // The callback has to cancel the Output it is passed to, which does not exist yet at this point.
  // The pointer is set before the restore starts, so it is valid at the first line.
  Output* self = nullptr;
  Output out([&](std::string_view l) {
    lines.push_back(*base::ParseJson(l));
    if (lines.back()["type"] == "progress") self->cancel();
  });
  self = &out;
  auto a = restoreFiles(RawParams(params({"C/exact"}).dump()), out);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Code(), "cancelled");
  EXPECT_EQ(a.error().Message(), "cancelled");
  // The first progress line sets off the cancel, and no second file is begun after it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest + "/C/exact"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorvane::filerestore
