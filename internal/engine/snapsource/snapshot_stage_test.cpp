#include "internal/engine/snapsource/snapshot_stage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/image/win/standin/journalfile.h"
#include "internal/image/win/standin/machine.h"
#include "internal/image/win/standin/shadow.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/support/test_helpers.h"

using namespace quorvane::protocol;


namespace quorvane::snapsource {
namespace {

namespace testing = standin::testing;
namespace shadow = standin::shadow;
using win::HRESULT;

// ---- the machine's service, with failures put in where a test wants them ----

struct Knobs {
  // A non-empty text replaces the machine's own answer; empty lets that answer through.
  std::string noVss;
  // Returned as it is by CoInitializeEx, so a negative value makes COM fail to start.
  HRESULT coInit = 0;
  std::set<std::string> unsupported;   // volumes IsVolumeSupported says no to
  // The key must match the step name exactly, including the number that SetContext adds to its
  // own.
  std::map<std::string, HRESULT> fail;  // step -> HRESULT
  // Steps in call order, failed ones included. FreeWriterStatus, and questions about volumes
  // listed in `unsupported`, do not appear here.
  std::vector<std::string> calls;
};

// Forwards each call to the wrapped components unless the knobs stop it. It owns the wrapped
// object but only refers to the knobs, so those must live as long as calls are made through it.
class ScriptedComponents : public win::BackupComponents {
 public:
  ScriptedComponents(std::unique_ptr<win::BackupComponents> in, Knobs& k) : in_(std::move(in)), k_(k) {}
  // Records the step before looking it up, so a step that is made to fail still shows in `calls`.
  // A step without an entry gives 0 and goes through.
  HRESULT hook(const std::string& step) {
    k_.calls.push_back(step);
    auto it = k_.fail.find(step);
    return it == k_.fail.end() ? 0 : it->second;
  }
// A negative HRESULT is a failure: 0x8004231F has its top bit set, so the method returns at once,
// the wrapped service never sees the call and the out parameters stay untouched. Zero or a
// positive value goes on to the real call. The macro expands to two statements ending in a return,
// so it has to be the last thing in a method body.
#define QV_STEP(name, call) \
  if (HRESULT hr = hook(name); hr < 0) return hr; \
  return in_->call
  HRESULT InitializeForBackup() override { QV_STEP("InitializeForBackup", InitializeForBackup()); }
  // The context number is part of the step name, in decimal, so a test can fail one context and
  // let another pass.
  HRESULT SetContext(int32_t c) override { QV_STEP("SetContext " + std::to_string(c), SetContext(c)); }
  HRESULT GatherWriterMetadata(std::unique_ptr<win::VssAsync>& a) override {
    QV_STEP("GatherWriterMetadata", GatherWriterMetadata(a));
  }
  HRESULT GetWriterMetadataCount(uint32_t& n) override { QV_STEP("GetWriterMetadataCount", GetWriterMetadataCount(n)); }
  HRESULT GetWriterMetadata(uint32_t i, std::unique_ptr<win::VssWriterMetadata>& m) override {
    QV_STEP("GetWriterMetadata", GetWriterMetadata(i, m));
  }
  HRESULT SetBackupState(bool a, bool b, int t, bool p) override { QV_STEP("SetBackupState", SetBackupState(a, b, t, p)); }
  HRESULT StartSnapshotSet(win::GUIDBytes& id) override { QV_STEP("StartSnapshotSet", StartSnapshotSet(id)); }
  HRESULT AddToSnapshotSet(const std::string& v, win::GUIDBytes& id) override {
    QV_STEP("AddToSnapshotSet", AddToSnapshotSet(v, id));
  }
  HRESULT PrepareForBackup(std::unique_ptr<win::VssAsync>& a) override { QV_STEP("PrepareForBackup", PrepareForBackup(a)); }
  HRESULT DoSnapshotSet(std::unique_ptr<win::VssAsync>& a) override { QV_STEP("DoSnapshotSet", DoSnapshotSet(a)); }
  HRESULT GatherWriterStatus(std::unique_ptr<win::VssAsync>& a) override {
    QV_STEP("GatherWriterStatus", GatherWriterStatus(a));
  }
  HRESULT GetWriterStatusCount(uint32_t& n) override { QV_STEP("GetWriterStatusCount", GetWriterStatusCount(n)); }
  HRESULT GetWriterStatus(uint32_t i, std::string& n, int& s, HRESULT& f) override {
    QV_STEP("GetWriterStatus", GetWriterStatus(i, n, s, f));
  }
  // Goes straight through: it is neither recorded nor can it be made to fail.
  HRESULT FreeWriterStatus() override { return in_->FreeWriterStatus(); }
  HRESULT GetSnapshotProperties(const win::GUIDBytes& id, std::string& d) override {
    QV_STEP("GetSnapshotProperties", GetSnapshotProperties(id, d));
  }
  HRESULT BackupComplete(std::unique_ptr<win::VssAsync>& a) override { QV_STEP("BackupComplete", BackupComplete(a)); }
  HRESULT AbortBackup() override { QV_STEP("AbortBackup", AbortBackup()); }
  HRESULT DeleteSnapshots(const win::GUIDBytes& id, int32_t t, bool f, int32_t& d, win::GUIDBytes& nd) override {
    QV_STEP("DeleteSnapshots", DeleteSnapshots(id, t, f, d, nd));
  }
  HRESULT IsVolumeSupported(const std::string& v, bool& ok) override {
    // This is a successful call with the answer no, which is a different case from a failed call.
    // It returns before the hook, and the volume must be spelled exactly as the stage passes it.
    if (k_.unsupported.count(v)) {
      ok = false;
      return 0;
    }
    QV_STEP("IsVolumeSupported", IsVolumeSupported(v, ok));
  }
#undef QV_STEP

 private:
  std::unique_ptr<win::BackupComponents> in_;
  Knobs& k_;
};

class ScriptedVss : public win::VssApi {
 public:
  explicit ScriptedVss(Knobs& k) : k_(k), in_(win::MachineVss()) {}
  std::string NoVSSReason() override { return k_.noVss.empty() ? in_->NoVSSReason() : k_.noVss; }
  bool HasBackupApi() override { return true; }
  HRESULT CreateBackupComponents(std::unique_ptr<win::BackupComponents>& out) override {
    std::unique_ptr<win::BackupComponents> inner;
    // A failure of the wrapped service is passed on and `out` stays as it was.
    if (HRESULT hr = in_->CreateBackupComponents(inner); hr < 0) return hr;
    out = std::make_unique<ScriptedComponents>(std::move(inner), k_);
    return 0;
  }
  // The three COM calls are answered here and never reach the wrapped service; only this one can
  // be made to fail.
  HRESULT CoInitializeEx() override { return k_.coInit; }
  HRESULT CoInitializeSecurity() override { return 0; }
  void CoUninitialize() override {}
  // The service keeps real time even where a test gives the stage a fake clock through its
  // options.
  base::Clock& Clock() override { return base::RealClock(); }

 private:
  Knobs& k_;
  std::shared_ptr<win::VssApi> in_;
};

// Lines the stage sent, decoded.
struct Lines {
  // Guards `all`, because lines can arrive from another thread, such as a heartbeat's, while the
  // test reads them.
  std::mutex mu;
  std::vector<base::Json> all;
  // The callback holds `this` and uses the two members above, so it is declared after them and is
  // destroyed first. Each line has to be a complete JSON value.
  Output out{[this](std::string_view l) {
    std::lock_guard lk(mu);
    all.push_back(base::ParseJson(l).value());
  }};
  // Messages in order of arrival; an empty level matches any. The level is looked at only once the
  // type fits, so progress lines need not have one.
  std::vector<std::string> of(const std::string& type, const std::string& level = "") {
    std::lock_guard lk(mu);
    std::vector<std::string> r;
    for (const auto& j : all)
      if (j["type"] == type && (level.empty() || j["level"] == level)) r.push_back(j["message"]);
    return r;
  }
};

// A fresh copy of the test machine, changed by `edit`, with its disks.
class Stage : public ::testing::Test {
 protected:
  // The state folder itself is not created, only its parent: the stage has to make it, and tests
  // that put a file there first call MkdirAll.
  void SetUp() override {
    dir = testing::CopyMachine();
    state = testing::TempFolder("qv-state-") + "/state";
    description = base::ParseJson(base::ReadFile(dir + "/machine.json").value()).value();
    use();
  }
  // Without this a scripted service, the machine's folder or its path roots would leak into the
  // next test of the same process.
  void TearDown() override {
    win::UseVss(nullptr);
    ::unsetenv("QUORVANE_MACHINE");
    base::winpath::ClearRoots();
  }
  // Publishes the description, maps the drive roots from it and reads the disks anew, in that
  // order, since the later steps depend on the earlier ones. A failed ASSERT leaves only this
  // helper, not the calling test.
  void use() {
    testing::UseDescription(dir, description);
    base::winpath::ClearRoots();
    ASSERT_TRUE(standin::machine::MapRoots());
    auto d = win::Disks();
    ASSERT_TRUE(d) << d.error().Message();
    disks = *d;
  }
  SnapshotOptions opts() {
    SnapshotOptions o;
    o.stateDir = state;
    return o;
  }
  std::vector<shadow::Stored> copies() { return shadow::List(dir + "/shadows"); }
  // A missing file and an empty one both give "", so tests that need the difference ask
  // PathExists.
  std::string pending() {
    auto r = base::ReadFile(state + "/" + std::string(kPendingFile));
    return r ? *r : "";
  }
  std::string dir, state;
  base::Json description;
  std::vector<win::Disk> disks;
  Lines lines;
};

// Seven steps go in and the list keeps five, so s1 and s2 are dropped and s3 leads the text.
TEST(StepListTest, ShowsTheLastFiveJoinedByAMiddleDot) {
  StepList s;
  EXPECT_EQ(s.Display(), "");
  for (int i = 1; i <= 7; i++) (void)s.Add("s" + std::to_string(i));
  EXPECT_EQ(s.Display(), "s3 \u00B7 s4 \u00B7 s5 \u00B7 s6 \u00B7 s7");
}

// The whole stage on the test machine: the NTFS volumes of both disks in
// disk and partition order, FAT ones left out; the pending file names the
// copies while the set is held; journal positions for the volume that has
// a journal; dropping the stage leaves no shadow copy and no pending file.
TEST_F(Stage, HoldsTheNtfsVolumesAndLeavesNothingBehind) {
  std::string image = dir + "/gpt.img";
  // The journal has to exist before Start, because its position is taken just before the snapshot.
  // The ID 0x5151 and the position 4096 are expected back further down.
  ASSERT_TRUE(standin::journalfile::Create(standin::machine::JournalPath(image, 3), 0x5151, 0, 4096));
  {
    auto st = SnapshotStage::Start(disks, opts(), lines.out);
    ASSERT_TRUE(st) << st.error().Message();
    auto& stage = **st;
    // The expected list is built from the disk records by the same nesting of disks and partitions
    // that the stage promises for its order.
    std::vector<std::string> want;
    for (const auto& d : disks)
      for (const auto& p : d.Partitions)
        if (p.Vol && p.Vol->FS == "NTFS") want.push_back(p.Vol->GUIDPath);
    EXPECT_EQ(want.size(), 5u);  // GPT 3 and 4; MBR 1, 3 and 4
    EXPECT_EQ(stage.Volumes(), want);
    EXPECT_EQ(stage.VssType(), "copy");
    EXPECT_EQ(stage.Consistency(), "application");
    EXPECT_FALSE(stage.WritersLeftOut());
    EXPECT_EQ(copies().size(), 5u);
    // Asking in upper case proves that the lookup ignores case.
    for (const auto& v : want) EXPECT_NE(stage.DeviceOf(base::AsciiUpper(v)), "") << v;

    // The file is read while the set is still held; it is gone after the block.
    auto ids = base::ParseJson(pending()).value();
    ASSERT_EQ(ids.size(), 5u);
    // The IDs stand in the file in the order of the set's snapshots.
    for (size_t i = 0; i < ids.size(); i++)
      EXPECT_EQ(ids[i], win::GUIDString(win::guidFromBytes(stage.Set().Snapshots[i].ID)));
    // 36 characters of hex digits and hyphens plus the two braces make 38.
    EXPECT_EQ(std::string(ids[0]).size(), 38u);

    // The journal map is keyed by the lower-case path, unlike Volumes(), which keeps the spelling
    // of the disk records.
    std::string sys = base::AsciiLower(want[0]);
    ASSERT_EQ(stage.Journals().size(), 1u);
    ASSERT_TRUE(stage.Journals().count(sys));
    EXPECT_EQ(stage.Journals().at(sys).ID, 0x5151u);
    EXPECT_EQ(stage.Journals().at(sys).NextUsn, 4096);

    auto progress = lines.of("progress");
    for (const char* m : {"COM", "orphans", "IsVolumeSupported C:", "VSS"})
      EXPECT_NE(std::find(progress.begin(), progress.end(), m), progress.end()) << m;
    // A volume without a letter is named by its GUID path.
    EXPECT_NE(std::find(progress.begin(), progress.end(), "IsVolumeSupported " + want[1]), progress.end());
  }
  // The block's end has destroyed the stage, so its abort is done by now.
  EXPECT_TRUE(copies().empty());
  EXPECT_FALSE(base::PathExists(state + "/" + std::string(kPendingFile)));
}

TEST_F(Stage, CompletionEndsTheSetAndTruncateLogsMakesItFull) {
  auto o = opts();
  o.truncateLogs = true;
  auto st = SnapshotStage::Start(disks, o, lines.out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ((*st)->VssType(), "full");
  EXPECT_EQ((*st)->Set().Type, win::kVssBackupFull);
  (*st)->Complete();
  // The copies and the pending file must already be gone here, while the stage object still lives;
  // completion does that and does not leave it to the destructor.
  EXPECT_TRUE((*st)->Set().Finished());
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(pending(), "");
  EXPECT_TRUE(lines.of("log", "warn").empty());
  // The destructor now runs on a finished set and must have nothing left to abort.
  st->reset();
  EXPECT_TRUE(copies().empty());
}

// A killed run's copies: one still there, one gone already, and a name that
// is no GUID. The one there is deleted with an info line, the file goes.
TEST_F(Stage, OrphansOfAKilledRunAreRemovedFirst) {
  win::GUIDBytes id{};
  id[0] = 0x42;
  ASSERT_TRUE(shadow::Make({"C:\\"}, {id}));
  std::string there = win::GUIDString(win::guidFromBytes(id));
  std::string gone = "{0A0B0C0D-0000-4000-8000-000000000001}";
  ASSERT_TRUE(base::MkdirAll(state));
  // The copy that is already gone comes first, so failing to delete it must not stop the loop
  // before the one that exists. The 7 is valid JSON but no string, and has to be passed over as
  // well.
  ASSERT_TRUE(base::WriteFileAtomic(state + "/vss-pending.json", base::Json{gone, there, "nonsense", 7}.dump()));
  cleanOrphans(state, lines.out);
  EXPECT_FALSE(shadow::Exists(id));
  // Comparing the whole list shows that the other three entries produce no info line.
  EXPECT_EQ(lines.of("log", "info"),
            (std::vector<std::string>{"removed a shadow copy left by an earlier run: " + there}));
  EXPECT_FALSE(base::PathExists(state + "/vss-pending.json"));
}

TEST_F(Stage, UnreadablePendingFileDeletesNothing) {
  win::GUIDBytes id{};
  id[0] = 0x43;
  ASSERT_TRUE(shadow::Make({"C:\\"}, {id}));
  std::string there = win::GUIDString(win::guidFromBytes(id));
  ASSERT_TRUE(base::MkdirAll(state));
  // The text names an existing copy but lacks the closing bracket, so the parse fails and no ID is
  // taken from it. The file is removed all the same.
  ASSERT_TRUE(base::WriteFileAtomic(state + "/vss-pending.json", "[\"" + there + "\""));  // cut short
  cleanOrphans(state, lines.out);
  EXPECT_TRUE(shadow::Exists(id));
  EXPECT_TRUE(lines.of("log").empty());
  EXPECT_FALSE(base::PathExists(state + "/vss-pending.json"));
  // The test made this copy by hand and so deletes it itself.
  ASSERT_TRUE(win::DeleteSnapshot(nullptr, id));
}

// Without a state folder nothing is read or written, and the stage still works.
TEST_F(Stage, NoStateFolderKeepsNoList) {
  auto o = opts();
  o.stateDir = "";
  // The folder is made here so that it can be listed; its being empty while the set is held proves
  // that no pending file was written.
  ASSERT_TRUE(base::MkdirAll(state));
  auto st = SnapshotStage::Start(disks, o, lines.out);
  ASSERT_TRUE(st) << st.error().Message();
  auto entries = base::ListFolder(state);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  // The three helpers are called directly with an empty folder and only have to return.
  rememberOrphans("", (*st)->Set());
  forgetOrphans("");
  cleanOrphans("", lines.out);
}

// A writer that fails: with the default a warning and a set without
// writers, whose writer list is that of the failed attempt; with
// abort_on_writer_failure the run fails and no copy is left.
TEST_F(Stage, WriterFailure) {
  description["writers"] = base::Json::array(
      {{{"name", "System Writer"}, {"state", 1}},
       {{"name", "SqlServerWriter"}, {"state", 8}, {"failure", "0x800423F4"}}});
  // The writers reach the machine only through this call.
  use();
  {
    auto st = SnapshotStage::Start(disks, opts(), lines.out);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ((*st)->Consistency(), "crash");
    EXPECT_TRUE((*st)->WritersLeftOut());
    EXPECT_FALSE((*st)->Set().Consistent);
    const auto& ws = (*st)->Set().Writers;
    ASSERT_EQ(ws.size(), 2u);
    EXPECT_TRUE(ws[1].Failed);
    EXPECT_EQ(ws[1].Result, "0x800423F4");
    EXPECT_EQ(lines.of("log", "warn"),
              (std::vector<std::string>{"VSS writer failed: SqlServerWriter (0x800423F4); the point is crash-consistent"}));
    // Five and not ten: the copies of the failed first attempt are gone before the second set is
    // held.
    EXPECT_EQ(copies().size(), 5u);
  }
  EXPECT_TRUE(copies().empty());

  auto o = opts();
  // The same writers as above; only this option turns the warning into a failed run.
  o.abortOnWriterFailure = true;
  auto st = SnapshotStage::Start(disks, o, lines.out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), "provider_error");
  EXPECT_EQ(st.error().Message(), "VSS writer failed: SqlServerWriter (0x800423F4)");
  EXPECT_FALSE(st.error().Retryable());
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(pending(), "");
}

// Every failure row, through the machine's service with one step made to fail.
TEST_F(Stage, FailureRows) {
  // The knob matches the GUID path, while the expected message names the volume by its letter.
  std::string c = disks[0].Partitions[2].Vol->GUIDPath;  // C:
  struct Case {
    const char* name;
    std::function<void(Knobs&)> setup;
    std::string code, message;
  } cases[] = {
      {"no shadow copies here", [](Knobs& k) { k.noVss = "vss: this Windows has no VSS"; }, "unsupported",
       "vss: this Windows has no VSS"},
      {"COM", [](Knobs& k) { k.coInit = static_cast<HRESULT>(0x80070005); }, "provider_error",
       "vss: CoInitializeEx: access denied (needs administrator rights) (0x80070005)"},
      {"volume", [&](Knobs& k) { k.unsupported.insert(c); }, "provider_error", "VSS cannot take a shadow copy of C:"},
      {"set", [](Knobs& k) { k.fail["DoSnapshotSet"] = static_cast<HRESULT>(0x8004231F); }, "provider_error",
       "vss: DoSnapshotSet: not enough storage for shadow copies (0x8004231F)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh knobs for each row keep one failure from carrying over. They are declared before `st`,
    // so they outlive the stage objects that refer to them.
    Knobs k;
    tc.setup(k);
    win::UseVss(std::make_shared<ScriptedVss>(k));
    auto st = SnapshotStage::Start(disks, opts(), lines.out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Code(), tc.code);
    EXPECT_EQ(st.error().Message(), tc.message);
    EXPECT_FALSE(st.error().Retryable());
    EXPECT_TRUE(copies().empty());
    // No row may leave an entry for the next run to clean up.
    EXPECT_EQ(pending(), "");
  }
  // A writer fails, and the set without writers cannot be made either.
  description["writers"] = base::Json::array({{{"name", "W"}, {"state", 7}, {"failure", "0x800423F2"}}});
  use();
  Knobs k;
  // Only calls with context 16 fail, so the attempt with writers gets past its own SetContext and
  // the error comes from the second attempt.
  k.fail["SetContext 16"] = static_cast<HRESULT>(0x80042302);
  win::UseVss(std::make_shared<ScriptedVss>(k));
  auto st = SnapshotStage::Start(disks, opts(), lines.out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "vss: SetContext: unexpected error (0x80042302)");
}

// Only NTFS and ReFS volumes are asked about and copied; only NTFS ones
// have their journal read.
TEST_F(Stage, FileSystemsDecideWhatIsCopied) {
  // C: does have a journal on the image, so the empty journal map at the end comes from the file
  // system's name and not from a missing journal.
  ASSERT_TRUE(standin::journalfile::Create(standin::machine::JournalPath(dir + "/gpt.img", 3), 7));
  win::Disk fatOnly = disks[0];
  fatOnly.Partitions.resize(1);  // the ESP
  ASSERT_EQ(fatOnly.Partitions[0].Vol->FS, "FAT32");
  win::Disk refs = disks[0];
  // Three partitions keep C: as the last one, so the other NTFS volume of this disk is cut off.
  refs.Partitions.resize(3);
  refs.Partitions[2].Vol->FS = "ReFS";  // C: as the disk records would name it
  Knobs k;
  win::UseVss(std::make_shared<ScriptedVss>(k));
  auto st = SnapshotStage::Start({fatOnly, refs}, opts(), lines.out);
  ASSERT_TRUE(st) << st.error().Message();
  // Only one question for the two disks together: FAT volumes are dropped before the service is
  // asked.
  EXPECT_EQ(std::count(k.calls.begin(), k.calls.end(), "IsVolumeSupported"), 1);
  EXPECT_EQ((*st)->Volumes(), (std::vector<std::string>{refs.Partitions[2].Vol->GUIDPath}));
  EXPECT_NE((*st)->DeviceOf(refs.Partitions[2].Vol->GUIDPath), "");
  EXPECT_TRUE((*st)->Journals().empty());
}

// Writer data on a disk that is not saved: one line per writer and volume.
TEST_F(Stage, WriterDataOutsideTheChosenDisks) {
  // The two files on D: give one line, which names the first path. The path under %SystemRoot%,
  // the unknown drive Q: and the unknown variable give no line at all.
  description["writers"] = base::Json::array(
      {{{"name", "SqlServerWriter"},
        {"state", 1},
        {"paths", {"D:\\db\\a.mdf", "D:\\db\\a.ldf", "%SystemRoot%\\x.dat", "Q:\\nowhere", "%QV_NO_SUCH%\\y"}}},
       {{"name", "Other"}, {"state", 1}, {"paths", base::Json::array({"F:\\o.dat"})}}});
  use();
  // Only the first disk is chosen, which puts D: and F: outside the backup.
  std::vector<win::Disk> first{disks[0]};
  auto st = SnapshotStage::Start(first, opts(), lines.out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(lines.of("log", "info"),
            (std::vector<std::string>{"data of SqlServerWriter lies on D:\\db\\a.mdf, which is not on a chosen disk",
                                      "data of Other lies on F:\\o.dat, which is not on a chosen disk"}));
  // The first disk's two NTFS volumes.
  EXPECT_EQ((*st)->Volumes().size(), 2u);
}

// ---- diagnosis ----

class Diagnose : public Stage {
 protected:
  // Puts a vssadmin.exe into C:\Windows\System32 of the machine.
  void install(const std::string& from) {
    // This folder stands for System32 once C: is mapped to "cdrive" below; the mapping takes
    // effect through use().
    std::string sys = dir + "/cdrive/Windows/System32";
    ASSERT_TRUE(base::MkdirAll(sys));
    testing::Run({"cp", from, sys + "/vssadmin.exe"});
    // The tool is started as a program, so the copy needs its execute bits.
    testing::Run({"chmod", "755", sys + "/vssadmin.exe"});
    description["folders"] = {{"C:", "cdrive"}};
    use();
  }
  SnapshotOptions diag() {
    auto o = opts();
    o.vssDiagnose = true;
    return o;
  }
};

TEST_F(Diagnose, AnswersBothListsAndMakesNoSet) {
  description["writers"] = base::Json::array(
      {{{"name", "System Writer"}, {"state", 1}}, {{"name", "SqlServerWriter"}, {"state", 8}, {"failure", "0x800423F4"}}});
  install(QUORVANE_STANDIN_TOOLS);
  auto st = SnapshotStage::Start(disks, diag(), lines.out);
  // A diagnosis is delivered as an error even when both tools succeed, which ends the run before
  // any set is made.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), "diagnosis");
  EXPECT_FALSE(st.error().Retryable());
  const std::string& m = st.error().Message();
  std::string banner = "vssadmin 1.1 - Volume Shadow Copy Service administrative command-line tool\n\n";
  // A match at position 0 means the text starts with the providers' list. "<nil>" stands where a
  // failed tool has its error.
  EXPECT_EQ(m.rfind("vssadmin list providers: <nil>\n" + banner + "Provider name: '", 0), 0u) << m;
  auto w = m.find("\nvssadmin list writers: <nil>\n" + banner + "Writer name: 'System Writer'\n");
  EXPECT_NE(w, std::string::npos) << m;
  // Searching from `w` makes sure the entry belongs to the writers' list, which follows the
  // providers'.
  EXPECT_NE(m.find("Writer name: 'SqlServerWriter'\n", w), std::string::npos);
  EXPECT_NE(m.find("   State: [8] Failed\n   Last error: Non-retryable error\n", w), std::string::npos);
  EXPECT_TRUE(copies().empty());
  auto progress = lines.of("progress");
  // A progress line shows up to five joined steps, so the newest one is found at its end and not
  // as the whole line.
  EXPECT_NE(std::find_if(progress.begin(), progress.end(),
                         [](const std::string& p) { return p.ends_with("vssadmin list writers"); }),
            progress.end());

  // A computer without shadow copies still answers its diagnosis.
  description["no_vss"] = true;
  use();
  auto none = SnapshotStage::Start(disks, diag(), lines.out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), "diagnosis");
  EXPECT_NE(none.error().Message().find("vssadmin list writers: exit status 2\n"), std::string::npos)
      << none.error().Message();
}

// A vssadmin that never answers is stopped at 90 seconds of the run's clock,
// each time.
TEST_F(Diagnose, HangingToolIsStoppedAtItsLimit) {
  const std::string folder = testing::TempFolder("qv-hang-");
  // The script answers with its second argument, "providers" or "writers". `exec` lets sleep take
  // over the shell's process, so stopping the tool ends the sleeper too and no child is left
  // holding the pipe.
  std::string script = folder + "/vssadmin";
  // The tool says it was asked, and only then marks that it did, so the
  // limit passes after its output is in the pipe.
  ASSERT_TRUE(base::WriteFileAtomic(
      script, "#!/bin/sh\necho \"asked $2\"\n: > " + folder + "/asked-$2\nexec sleep 600\n", 0755));
  install(script);
  // The 90 seconds pass by moving this clock, so the test does not wait for them.
  base::FakeClock clock;
  auto o = diag();
  o.clock = &clock;
  // Ends the mover's wait if Start returns early. It is declared before the thread, whose
  // destructor joins, so it outlives every read of it.
  std::atomic<bool> done = false;
  std::jthread mover([&] {
    // Each time the heartbeat and the tool's limit both wait, the limit passes.
    const char* const words[] = {"providers", "writers"};
    // One round for each tool, in the order the stage runs them.
    for (int moved = 0; moved < 2 && !done; moved++) {
      // The tool's mark is a file of another process: no event to wait on.
      EXPECT_TRUE(quorvane::testing::WaitUntil(
          [&] { return done || (clock.Sleepers() >= 2 && base::PathExists(folder + "/asked-" + words[moved])); },
          std::chrono::minutes(2), std::string("the tool to be asked for ") + words[moved]));
      // Moving the clock before both sleepers wait would be lost on a limit that starts counting
      // later, and the tool would then hang. One step of 90 seconds is the "1m30s" in the text.
      if (!done) clock.Advance(kDiagnoseLimit);
    }
  });
  // Start blocks until both tools are stopped, which is why the clock has to be moved from another
  // thread.
  auto st = SnapshotStage::Start(disks, o, lines.out);
  // Set before the assertions, so that an early exit from the test does not leave the mover
  // waiting.
  done = true;
  ASSERT_FALSE(st);
  // What a tool wrote before it was stopped is kept, and the first timeout does not keep the
  // second tool from being asked.
  EXPECT_EQ(st.error().Message(),
            "vssadmin list providers: still running after 1m30s, stopped\nasked providers\n\n"
            "vssadmin list writers: still running after 1m30s, stopped\nasked writers\n");
}

TEST_F(Diagnose, MissingToolIsReportedInTheText) {
  auto st = SnapshotStage::Start(disks, diag(), lines.out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), "diagnosis");
  EXPECT_EQ(st.error().Message().rfind("vssadmin list providers: ", 0), 0u);
  // Nothing was installed, so neither tool may be reported as having succeeded.
  EXPECT_EQ(st.error().Message().find("<nil>"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::snapsource
