// Folder backups through the real plugin binary, on the exclusion machine's
// folder volume (E:), read back through the repository's point reader,
// the system's NTFS reader and ntfs-3g's ntfscat.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "imagerepo/index.h"
#include "imagerepo/point.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/crypto/crypto.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/snapsource/exclusion_machine_test.h"
#include "internal/image/ntfs/catalog.h"
#include "internal/image/ntfs/volume.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/support/plugin_driver.h"
#include "tests/support/test_helpers.h"

using namespace quorvane::repoaccess;
using namespace quorvane::snapsource;


namespace quorvane::backup {
namespace {

namespace machine = standin::testing;
using quorvane::testing::PluginAnswer;
using quorvane::testing::RunPlugin;

const std::string kKey = "the repository key";
// In sectors of 512 bytes: the partition begins at 61 MiB and is 20 MiB long. Both must match the
// fixture's disk, since source() reads the image at these places without looking at its partition
// table.
constexpr int64_t kPartOffset = 124928 * 512, kPartLength = 40960 * 512;  // E: on the machine's disk

// The exclusion machine with a target folder as drive T:.
struct Computer {
  std::string dir = machine::TempFolder("qv-folders-");
  std::string repo = dir + "/t/Sicherung/image";
  std::string description = dir + "/machine.json";
  std::string image;
  base::Json desc;

  Computer() {
    const std::string& made = snapsource::testing::ExclusionMachineDir();
    // Without the fixture nothing is set up and image stays empty, which ok() reports; a test must
    // assert ok() before it goes on.
    if (made.empty()) return;
    desc = *base::ParseJson(*base::ReadFile(made + "/machine.json"));
    // The fixture names its images relative to its own folder, and this description is saved
    // elsewhere, so the paths are made full here. The image itself is not copied: a test that
    // wrote to it would change the volume under the others.
    for (auto& disk : desc["disks"]) disk["image"] = made + "/" + disk["image"].get<std::string>();
    image = desc["disks"][0]["image"];
    desc["folders"] = {{"T:", dir + "/t"}};
    desc["shadow_dir"] = dir + "/shadows";
    EXPECT_TRUE(base::MkdirAll(dir + "/t/Sicherung"));
    EXPECT_TRUE(base::WriteFileAtomic(description, desc.dump()));
  }
  bool ok() const { return !image.empty(); }
  // Sources are left empty, so the folder choice decides what is saved. The device ID pc-1 has to
  // agree with the one point() opens with, and the job ID names the state folder.
  base::Json params(base::Json folders) const {
    return {{"target",
             {{"type", "local"}, {"path", "T:\\Sicherung"}, {"host", ""}, {"port", 0}, {"username", ""},
              {"auth", {{"password", ""}}}, {"host_key", ""}}},
            {"encryption", {{"key", kKey}}},
            {"device", {{"id", "pc-1"}, {"hostname", "werkstatt-pc"}}},
            {"sources", base::Json::array()},
            {"folders", std::move(folders)},
            {"job", {{"id", "plan 7"}, {"name", "Dokumente"}}},
            {"state_dir", dir + "/state"}};
  }
  PluginAnswer run(const base::Json& params) const { return run("backup", params); }
  PluginAnswer run(const std::string& op, const base::Json& params) const {
    quorvane::testing::PluginRunOptions o;
    o.env["QUORVANE_MACHINE"] = description;
    return RunPlugin({{"type", "request"}, {"v", 1}, {"op", op}, {"params", params}}, o);
  }
  // The parameters of an operation on one of the points.
  base::Json pointParams(const std::string& id) const {
    // Starts from a backup's parameters and removes what belongs to a backup alone, so target and
    // key stay those the point was written with.
    base::Json p = params(base::Json::object());
    p.erase("folders");
    p.erase("sources");
    p.erase("job");
    p.erase("device");
    p["restore_point"] = {{"id", id}};
    return p;
  }
  std::vector<std::string> manifests() const {
    std::vector<std::string> out;
    // With an error code a folder that does not exist gives an empty list, where the plain
    // iterator would throw. The test of refused backups relies on this.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(repo + "/points", ec)) out.push_back(e.path().string());
    return out;
  }
  // The point as the repository's reader opens it.
  std::shared_ptr<imagerepo::Point> point(const std::string& id) const {
    auto b = repobackend::NewLocalBackend(repo);
    EXPECT_TRUE(b);
    if (!b) return nullptr;
    std::shared_ptr<imagerepo::Backend> backend = *b;
    auto keys = *keysFor(kKey);
    auto index = imagerepo::LoadIndex(*backend);
    EXPECT_TRUE(index);
    if (!index) return nullptr;
    // Index and ring are handed over as shared pointers. A failure gives null besides the recorded
    // error, so callers assert the pointer before using it.
    auto p = imagerepo::OpenPoint(backend, std::make_shared<imagerepo::Ring>(keys),
                                  std::shared_ptr<imagerepo::Index>(std::move(*index)), "pc-1", id);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }
  std::vector<uint8_t> source() const {
    // Cuts the partition out of the disk image directly, without the plugin, which gives the tests
    // a reference independent of the code under test.
    std::ifstream f(image, std::ios::binary);
    f.seekg(kPartOffset);
    std::vector<uint8_t> b(static_cast<size_t>(kPartLength));
    f.read(reinterpret_cast<char*>(b.data()), kPartLength);
    EXPECT_EQ(f.gcount(), kPartLength);
    return b;
  }
};

std::vector<uint8_t> readStream(imagerepo::Point& p, const std::string& name) {
  auto s = p.Stream(name);
  EXPECT_TRUE(s) << name;
  std::vector<uint8_t> b(static_cast<size_t>(kPartLength));
  if (!s) return b;
  // The full partition length is read even though a folder point holds just the chosen parts, so
  // the result can be opened as a volume of the original size.
  auto got = s->ReadAt(b, 0);
  EXPECT_EQ(got.n, b.size()) << name;
  return b;
}

// A file's record number and content through the NTFS reader, by its
// path of names.
struct Found {
  uint64_t rec = 0;
  std::vector<uint8_t> content;
};
std::optional<Found> findFile(const std::vector<uint8_t>& volume, const std::vector<std::string>& names) {
  ntfs::BytesReader r(volume);
  auto vol = ntfs::Volume::Open(r);
  if (!vol) return std::nullopt;
  // Folders from the file names, as the restore side finds files.
  uint64_t at = ntfs::kRootRecord;
  // Maps a parent record to the names in it. A file with several names gets an entry for each, so
  // it is found under whichever path is asked for.
  std::map<uint64_t, std::vector<std::pair<std::string, uint64_t>>> kids;
  (void)(*vol)->ReadMFT([&](uint64_t n, const ntfs::Record* rec) -> base::Status {
    // Unused records and extensions are passed over, so a number kept in the map is that of a base
    // record in use.
    if (!rec || !rec->InUse() || rec->Base != 0) return base::Ok();
    // A file reference holds the record number in its low 48 bits and a sequence number above
    // them: 0x0003000000000028 gives record 0x28, which is 40.
    for (const auto& fn : rec->Names()) kids[fn.Parent & 0xFFFFFFFFFFFFull].emplace_back(fn.Name, n);
    return base::Ok();
  });
  for (const auto& name : names) {
    bool found = false;
    for (const auto& [k, n] : kids[at])
      if (k == name) {
        at = n;
        found = true;
        break;
      }
    if (!found) return std::nullopt;
  }
  auto rec = (*vol)->Record(static_cast<int64_t>(at));
  if (!rec) return std::nullopt;
  auto streams = (*vol)->Streams(*rec);
  if (!streams || streams->empty()) return std::nullopt;
  ntfs::BytesSink sink;
  if (!(*vol)->ReadStream(sink, (*streams)[0])) return std::nullopt;
  return Found{at, std::move(sink.bytes)};
}
std::optional<std::vector<uint8_t>> fileContent(const std::vector<uint8_t>& volume,
                                                const std::vector<std::string>& names) {
  auto f = findFile(volume, names);
  if (!f) return std::nullopt;
  return f->content;
}

// What ntfscat of ntfs-3g prints of a file of the volume image `img`, or
// its error output when it fails.
std::pair<int, std::string> ntfscat(const std::string& img, const std::vector<std::string>& names) {
  base::ProcessOptions po;
  po.out = base::Stdio::Pipe;
  po.err = base::Stdio::Pipe;
  std::string path;
  for (const auto& n : names) path += "/" + n;
  std::vector<std::string> args{"ntfscat", img, path};
  auto r = base::RunProcess(args, {}, po);
  // -1 tells that the program could not be run at all, apart from the exit codes of its own.
  if (!r) return {-1, r.error().Message()};
  if (r->exitCode != 0) return {r->exitCode, r->err};
  return {0, r->out};
}

// The five files that the Docs choices in these tests share. t2.txt is among them even where
// E:\Docs\Temp\* is left out, because that pattern without /s reaches the files in Temp itself and
// not those in Temp\x.
const std::vector<std::vector<std::string>> kChosen = {
    {"Docs", "a.txt"}, {"Docs", "b.bin"}, {"Docs", "README"}, {"Docs", "Sub", "c.txt"}, {"Docs", "Temp", "x", "t2.txt"}};

TEST(FolderBackup, SharedChoiceSavesTheChosenFilesAndWarnsOfMissingFolders) {
  Computer pc;
  ASSERT_TRUE(pc.ok());
  // One folder exists and one does not, so the run must succeed and still report the other. The /s
  // pattern reaches into subfolders, which takes skip.tmp out of Docs\Sub.
  auto a = pc.run(pc.params({{"folders", {"E:\\Docs", "E:\\Nope"}}, {"exclude", {"\\*.tmp /s", "E:\\Docs\\Temp\\*"}}}));
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  const auto& d = a.result["data"];
  EXPECT_EQ(d["missing_folders"], base::Json::array({"E:\\Nope"}));
  std::vector<std::string> logs;
  for (const auto& l : a.OfType("log")) logs.push_back(l["message"]);
  auto has = [&](const std::string& t) { return std::find(logs.begin(), logs.end(), t) != logs.end(); };
  EXPECT_TRUE(has("the folder is not there: E:\\Nope")) << base::Json(logs).dump();
  // The first colon belongs to the drive letter, the second to the message. The 32773 bytes
  // checked below come out as 0 MB.
  EXPECT_TRUE(has("E:: 6 files chosen, 0 MB, 1 only online")) << base::Json(logs).dump();
  for (const auto& l : a.OfType("log")) {
    if (l["message"] == "the folder is not there: E:\\Nope") {
      EXPECT_EQ(l["level"], "warn");
    }
  }

  auto p = pc.point(d["id"]);
  ASSERT_TRUE(p);
  // Folder points carry format 2; the plain disk backup further down gets format 1.
  EXPECT_EQ(p->Manifest.Format, 2);
  auto info = *base::ParseJson(p->Manifest.Info);
  EXPECT_EQ(info["content"], "files");
  EXPECT_EQ(info["files"], base::Json::parse(R"({"files":6,"bytes":32773,"online":1,"links":1})"));
  EXPECT_EQ(info["sourceBytes"], 32773);
  // The request named no sources; disk0 is here because the chosen folder's volume lies on it.
  EXPECT_EQ(info["sources"], base::Json::array({"disk0"}));
  ASSERT_EQ(info["disks"].size(), 1u);
  // No areas outside the partitions are recorded, and of the partitions just number 4, the one
  // with the chosen folder.
  EXPECT_TRUE(info["disks"][0]["areas"].is_null());
  const auto& streams = info["disks"][0]["streams"];
  ASSERT_EQ(streams.size(), 1u);
  ASSERT_TRUE(streams.contains("4"));
  EXPECT_EQ(streams["4"]["source"], "shadow");
  EXPECT_EQ(streams["4"]["catalog"].size(), 1u);
  EXPECT_GT(streams["4"]["used"].get<int64_t>(), 0);

  auto got = readStream(*p, "d0.p4");
  auto src = pc.source();
  // Paths are looked up anew on both sides, so the comparison covers names and parent folders as
  // well as content.
  for (const auto& names : kChosen) {
    auto want = fileContent(src, names);
    ASSERT_TRUE(want) << names.back();
    auto have = fileContent(got, names);
    ASSERT_TRUE(have) << names.back();
    EXPECT_TRUE(*have == *want) << names.back();
  }
  // The catalog names the chosen entries only.
  auto ids = streams["4"]["catalog"];
  // The point's info lists the catalog as IDs of blocks of the meta kind; a single block holds all
  // of it here, as checked above.
  auto blob = p->ReadBlock(imagerepo::KindMeta, imagerepo::ParseID(ids[0].get<std::string>()).value());
  ASSERT_TRUE(blob) << blob.error().Message();
  auto cat = ntfs::DecodeCatalog(*blob);
  ASSERT_TRUE(cat);
  std::set<std::string> names;
  for (const auto& e : *cat) names.insert(e.Name);
  EXPECT_TRUE(names.contains("b.bin") && names.contains("Docs") && names.contains("t2.txt"));
  // notes.txt lies outside Docs, t1.txt falls to the Temp pattern and skip.tmp to the /s pattern.
  EXPECT_FALSE(names.contains("notes.txt") || names.contains("t1.txt") || names.contains("skip.tmp"));

  // ntfs-3g reads the chosen files from the stream as a volume image.
  std::string img = pc.dir + "/p4.img";
  ASSERT_TRUE(base::WriteFileAtomic(img, std::string(got.begin(), got.end())));
  for (const auto& names : kChosen) {
    auto [code, out] = ntfscat(img, names);
    EXPECT_EQ(code, 0) << names.back() << ": " << out;
    auto want = fileContent(src, names);
    EXPECT_EQ(out, std::string(want->begin(), want->end())) << names.back();
  }
}

TEST(FolderBackup, PrivateChoiceLeavesNothingOfOtherFilesInAnyBlock) {
  Computer pc;
  ASSERT_TRUE(pc.ok());
  auto a = pc.run(pc.params({{"folders", {"E:\\Docs"}}, {"exclude", {"E:\\Docs\\Temp\\t1.txt"}}, {"private", true}}));
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  // The one folder asked for exists, so the key must be left out of the answer, not hold an empty
  // list.
  EXPECT_FALSE(a.result["data"].contains("missing_folders"));
  auto p = pc.point(a.result["data"]["id"]);
  ASSERT_TRUE(p);
  auto got = readStream(*p, "d0.p4");
  auto src = pc.source();
  for (const auto& names : kChosen) {
    auto want = findFile(src, names);
    auto have = findFile(got, names);
    ASSERT_TRUE(want && have) << names.back();
    EXPECT_TRUE(have->content == want->content) << names.back();
  }
  // Every unchosen file: neither its data nor its name, in any block.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"Users/eve/notes.txt", "notes.txt"}, {"Mails/old.pst", "old.pst"}, {"Docs/Temp/t1.txt", "t1.txt"},
      {"Users/bob/Documents/mail.PST", "mail.PST"}, {"Windows.old/x.pst", "Windows.old"},
      {"System Volume Information/z.txt", "z.txt"}};
  // The first text of a pair is looked for as plain bytes, the second as UTF-16, the form in which
  // NTFS stores names. Finding the first in the source shows that its absence from the point means
  // something.
  for (const auto& [data, name] : others) {
    EXPECT_TRUE(quorvane::testing::ContainsBytes(src, data)) << data;  // the fixture has them
    EXPECT_FALSE(quorvane::testing::ContainsBytes(got, data)) << data;
    EXPECT_FALSE(quorvane::testing::ContainsBytes(got, quorvane::testing::Utf16(name))) << name;
  }
  EXPECT_FALSE(fileContent(got, {"Users", "eve", "notes.txt"}));

  // The job's change-detection state lies in its own folder; the next
  // backup of the same choice stores almost nothing new.
  bool jobState = false;
  std::error_code ec;
  // The job ID "plan 7" becomes the folder job-plan_7, with the space replaced.
  for (auto& e : std::filesystem::recursive_directory_iterator(pc.dir + "/state", ec))
    jobState = jobState || e.path().filename() == "job-plan_7";
  EXPECT_TRUE(jobState);
  auto again = pc.run(pc.params({{"folders", {"E:\\Docs"}}, {"exclude", {"E:\\Docs\\Temp\\t1.txt"}}, {"private", true}}));
  ASSERT_EQ(again.result["ok"], true) << again.result.dump();
  // Less than 1 MiB, since blocks the repository already has need not be stored twice; the stream
  // read back must still equal the first one byte for byte.
  EXPECT_LT(again.result["data"]["stored_bytes"].get<int64_t>(), 1 << 20);
  auto p2 = pc.point(again.result["data"]["id"]);
  ASSERT_TRUE(p2);
  EXPECT_TRUE(readStream(*p2, "d0.p4") == got);
}

// The change detection walks the volume while the choice is made: the mode
// it holds against the last backup's is the request's, and the choice's
// block hashes join its state once the choice is there, whatever the
// detection decides.
TEST(FolderBackup, ChangeDetectionHoldsTheModeAgainstTheLastBackup) {
  Computer pc;
  ASSERT_TRUE(pc.ok());
  auto statePath = [&]() -> std::string {
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(pc.dir + "/state", ec))
      if (e.path().filename() == "d0.p4.json") return e.path().string();
    return "";
  };
  const std::string another = "the blocks are written another way than before";
  struct Step {
    bool priv;
    std::string reason;
  };
  // A reason depends on the step before, so the order is fixed: shared with no state, private
  // after shared, private after private, where the modes agree and the lack of a journal decides,
  // then shared after private.
  const std::vector<Step> steps = {{false, "first backup of this volume"}, {true, another},
                                   {true, "no change journal"}, {false, another}};
  auto src = pc.source();
  for (size_t k = 0; k < steps.size(); k++) {
    const Step& s = steps[k];
    SCOPED_TRACE(k);
    auto a = pc.run(pc.params({{"folders", {"E:\\Docs"}}, {"private", s.priv}}));
    ASSERT_EQ(a.result["ok"], true) << a.result.dump();
    const auto& d = a.result["data"]["provider_ref"]["detection"]["d0.p4"];
    EXPECT_EQ(d["mode"], "full_compare") << d.dump();
    EXPECT_EQ(d["reason"], s.reason) << d.dump();
    const std::string path = statePath();
    ASSERT_FALSE(path.empty());
    auto state = base::ParseJson(*base::ReadFile(path));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["choice"], s.priv ? "private" : "shared");
    // Private mode sums the choice of every block it stores; shared mode none.
    const auto hashes = std::filesystem::path(path).parent_path() / (*state)["chosenHashes"].get<std::string>();
    ASSERT_TRUE(std::filesystem::exists(hashes));
    if (s.priv) {
      EXPECT_GT(std::filesystem::file_size(hashes), 0u);
    } else {
      EXPECT_EQ(std::filesystem::file_size(hashes), 0u);
    }
    auto p = pc.point(a.result["data"]["id"]);
    ASSERT_TRUE(p);
    auto got = readStream(*p, "d0.p4");
    for (const auto& names : kChosen) {
      auto want = fileContent(src, names);
      auto have = fileContent(got, names);
      ASSERT_TRUE(want && have) << names.back();
      EXPECT_TRUE(*have == *want) << names.back();
    }
  }
}

TEST(FolderBackup, NothingThereFailsAndAnEmptyChoiceIsADiskBackup) {
  Computer pc;
  ASSERT_TRUE(pc.ok());
  // The first request names a folder absent from E: and a drive that is not there, the second such
  // a drive alone. Both must end in the same refusal, not in an empty point.
  for (const base::Json& folders : {base::Json{{"folders", {"E:\\Nope", "Q:\\x"}}},
                                    base::Json{{"folders", {"Q:\\x"}}}}) {
    auto a = pc.run(pc.params(folders));
    ASSERT_EQ(a.result["ok"], false) << a.result.dump();
    EXPECT_EQ(a.result["error"]["code"], "nothing_chosen");
    EXPECT_EQ(a.result["error"]["message"], "none of the chosen folders is there");
  }
  // A refused backup must not leave a point behind; the points folder need not exist at all.
  EXPECT_TRUE(pc.manifests().empty());

  // An empty folder list with outlook off is no choice, so sources decides and a disk backup
  // results.
  auto params = pc.params({{"folders", base::Json::array()}, {"outlook", false}});
  params["sources"] = {"disk0"};
  auto disk = pc.run(params);
  ASSERT_EQ(disk.result["ok"], true) << disk.result.dump();
  auto p = pc.point(disk.result["data"]["id"]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Manifest.Format, 1);
  EXPECT_FALSE(base::ParseJson(p->Manifest.Info)->contains("content"));
}

std::vector<std::string> itemNames(const PluginAnswer& a) {
  std::vector<std::string> out;
  for (const auto& it : a.result["data"]["items"]) out.push_back(it["name"]);
  // The sort goes by byte value, capitals first, so README, Sub and Temp stand before a.txt in the
  // expected lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Comparing digests keeps a mismatch to two short strings in the test's output in place of whole
// files.
std::string sha256Of(std::string_view bytes) {
  return base::HexEncode(crypto::Sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

// The points a folder backup writes, as users use them: browsing shows the
// chosen files and their folders only, and a restore gives files whose
// bytes equal those ntfs-3g reads from the source volume.
TEST(FolderBackup, BrowseAndRestoreOfAFolderPointOfferTheChoiceOnly) {
  Computer pc;
  ASSERT_TRUE(pc.ok());
  const std::string sourceImg = pc.dir + "/source-e.img";
  {
    // ntfscat needs the volume alone, not the disk it lies in, so the partition is written to a
    // file of its own.
    auto src = pc.source();
    ASSERT_TRUE(base::WriteFileAtomic(sourceImg, std::string(src.begin(), src.end())));
  }
  for (bool priv : {false, true}) {
    SCOPED_TRACE(priv ? "private" : "shared");
    auto a = pc.run(pc.params({{"folders", {"E:\\Docs"}}, {"exclude", {"E:\\Docs\\Temp\\t1.txt"}}, {"private", priv}}));
    ASSERT_EQ(a.result["ok"], true) << a.result.dump();
    const std::string id = a.result["data"]["id"];

    // Without a path, browse lists the volumes.
    auto volumes = pc.run("browse", pc.pointParams(id));
    ASSERT_EQ(volumes.result["ok"], true) << volumes.result.dump();
    EXPECT_EQ(itemNames(volumes), std::vector<std::string>{"E"}) << volumes.result.dump();

    auto browse = [&](const std::string& path) {
      auto p = pc.pointParams(id);
      p["path"] = path;
      return pc.run("browse", p);
    };
    auto root = browse("E");
    ASSERT_EQ(root.result["ok"], true) << root.result.dump();
    auto rootNames = itemNames(root);
    EXPECT_NE(std::find(rootNames.begin(), rootNames.end(), "Docs"), rootNames.end()) << base::Json(rootNames).dump();
    // The root may list further entries, so the test asks for Docs and against these four folders
    // outside the choice, not for an exact list.
    for (const char* other : {"Users", "Mails", "Windows.old", "Other"}) {
      EXPECT_EQ(std::find(rootNames.begin(), rootNames.end(), other), rootNames.end()) << other;
    }
    EXPECT_EQ(itemNames(browse("E/Docs")), (std::vector<std::string>{"README", "Sub", "Temp", "a.txt", "b.bin",
                                                                     "cloud.txt", "cloud2.txt", "link.txt"}));
    EXPECT_EQ(itemNames(browse("E/Docs/Temp")), std::vector<std::string>{"x"}) << "t1.txt was left out";
    // c.txt has a second name outside the choice (Other\c-link.txt): it
    // stands under the name the choice reached it by.
    EXPECT_EQ(itemNames(browse("E/Docs/Sub")), (std::vector<std::string>{"c.txt", "skip.tmp"}));
    auto users = browse("E/Users/eve");
    // A folder outside the choice must look as if it did not exist, not like an empty one.
    EXPECT_EQ(users.result["ok"], false) << users.result.dump();
    EXPECT_EQ(users.result["error"]["code"], "not_found");

    // The whole choice comes back, each file as the source holds it.
    const std::string dest = pc.dir + (priv ? "/restored-private" : "/restored-shared");
    auto rp = pc.pointParams(id);
    rp["what"] = "files";
    rp["files"] = {"E/Docs"};
    rp["destination"] = dest;
    auto r = pc.run("restore", rp);
    ASSERT_EQ(r.result["ok"], true) << r.result.dump();
    for (const auto& names : kChosen) {
      std::string rel;
      for (const auto& n : names) rel += "/" + n;
      // The expected bytes come from ntfs-3g on the source volume, so the restore is measured
      // against a separate NTFS reader.
      auto [code, want] = ntfscat(sourceImg, names);
      ASSERT_EQ(code, 0) << rel << ": " << want;
      // Restored files lie below the volume's name, as in /E/Docs/a.txt under the destination.
      auto have = base::ReadFile(dest + "/E" + rel);
      ASSERT_TRUE(have) << rel;
      EXPECT_EQ(sha256Of(*have), sha256Of(want)) << rel;
    }
    EXPECT_FALSE(base::PathExists(dest + "/E/Docs/Temp/t1.txt"));

    // A file outside the choice is not offered, and nothing is written.
    auto none = pc.pointParams(id);
    none["what"] = "files";
    none["files"] = {"E/Users/eve/notes.txt"};
    // A destination not used before, so anything found there would come from this request.
    none["destination"] = dest + "-other";
    auto n = pc.run("restore", none);
    EXPECT_EQ(n.result["ok"], false) << n.result.dump();
    EXPECT_EQ(n.result["error"]["code"], "not_found");
    EXPECT_FALSE(base::PathExists(dest + "-other/E/Users"));
  }
}

}  // namespace
}  // namespace quorvane::backup
