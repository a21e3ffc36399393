#include "internal/image/win/vss.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/image/win/standin/shadow.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::win {
namespace testing = standin::testing;
namespace shadow = standin::shadow;
namespace {

// A scriptable shadow-copy service: every step is recorded; a step may be
// given an HRESULT, or a number of 20-second waits it stays pending.
struct Script {
  base::FakeClock clock;
  std::vector<std::string> calls;
  std::map<std::string, HRESULT> fail;     // step -> HRESULT of the call
  std::map<std::string, HRESULT> status;   // async step -> final status
  std::map<std::string, int> pending;      // async step -> waits before it ends (-1: never)
  std::map<std::string, HRESULT> query;    // async step -> HRESULT of its QueryStatus
  struct W {
    std::string name;
    int state;
    HRESULT failure;
  };
  std::vector<W> writers = {{"System Writer", 1, 0}};
  std::map<std::string, std::vector<W>> writersAfter;  // after "PrepareForBackup" / "DoSnapshotSet"
  std::string lastAsync;
  HRESULT coInit = 0, coSecurity = 0;
};

class FakeAsync : public VssAsync {
 public:
  FakeAsync(Script& s, std::string name) : s_(s), name_(std::move(name)) {
    auto it = s_.pending.find(name_);
    left_ = it == s_.pending.end() ? 0 : it->second;
  }
  HRESULT Wait(uint32_t ms) override {
    s_.clock.Advance(std::chrono::milliseconds(ms));
    if (left_ > 0) left_--;
    return 0;
  }
  HRESULT QueryStatus(HRESULT& status) override {
    if (auto q = s_.query.find(name_); q != s_.query.end()) return q->second;
    if (left_ != 0) {
      status = kVssAsyncPending;
      return 0;
    }
    auto it = s_.status.find(name_);
    status = it == s_.status.end() ? kVssAsyncFinished : it->second;
    return 0;
  }

 private:
  Script& s_;
  std::string name_;
  int left_;
};

class FakeComponents : public BackupComponents {
 public:
  explicit FakeComponents(Script& s) : s_(s) {}
  ~FakeComponents() override { s_.calls.push_back("Release"); }
  HRESULT call(const std::string& n) {
    s_.calls.push_back(n);
    auto it = s_.fail.find(n);
    return it == s_.fail.end() ? 0 : it->second;
  }
  HRESULT async(const std::string& n, std::unique_ptr<VssAsync>& a) {
    if (HRESULT hr = call(n); hr < 0) return hr;
    s_.lastAsync = n;
    if (s_.writersAfter.count(n)) s_.writers = s_.writersAfter[n];
    a = std::make_unique<FakeAsync>(s_, n);
    return 0;
  }
  HRESULT InitializeForBackup() override { return call("InitializeForBackup"); }
  HRESULT SetContext(int32_t c) override { return call("SetContext " + std::to_string(c)); }
  HRESULT GatherWriterMetadata(std::unique_ptr<VssAsync>& a) override { return async("GatherWriterMetadata", a); }
  HRESULT GetWriterMetadataCount(uint32_t& n) override {
    n = static_cast<uint32_t>(s_.writers.size());
    return call("GetWriterMetadataCount");
  }
  HRESULT GetWriterMetadata(uint32_t i, std::unique_ptr<VssWriterMetadata>& md) override {
    md = std::make_unique<VssWriterMetadata>();
    md->name = s_.writers[i].name;
    md->components = {std::vector<std::string>{"%SystemRoot%\\a.dat", ""}, std::nullopt,
                      std::vector<std::string>{"C:\\b.log"}};
    return call("GetWriterMetadata");
  }
  HRESULT SetBackupState(bool, bool, int type, bool) override { return call("SetBackupState " + std::to_string(type)); }
  HRESULT StartSnapshotSet(GUIDBytes&) override { return call("StartSnapshotSet"); }
  HRESULT AddToSnapshotSet(const std::string& v, GUIDBytes& id) override {
    id = GUIDBytes{};
    id[0] = static_cast<uint8_t>(++ids_);
    return call("AddToSnapshotSet " + v);
  }
  HRESULT PrepareForBackup(std::unique_ptr<VssAsync>& a) override { return async("PrepareForBackup", a); }
  HRESULT DoSnapshotSet(std::unique_ptr<VssAsync>& a) override { return async("DoSnapshotSet", a); }
  HRESULT GatherWriterStatus(std::unique_ptr<VssAsync>& a) override { return async("GatherWriterStatus", a); }
  HRESULT GetWriterStatusCount(uint32_t& n) override {
    n = static_cast<uint32_t>(s_.writers.size());
    return call("GetWriterStatusCount");
  }
  HRESULT GetWriterStatus(uint32_t i, std::string& name, int& state, HRESULT& failure) override {
    name = s_.writers[i].name;
    state = s_.writers[i].state;
    failure = s_.writers[i].failure;
    return call("GetWriterStatus");
  }
  HRESULT FreeWriterStatus() override { return call("FreeWriterStatus"); }
  HRESULT GetSnapshotProperties(const GUIDBytes& id, std::string& device) override {
    device = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(id[0]);
    return call("GetSnapshotProperties");
  }
  HRESULT BackupComplete(std::unique_ptr<VssAsync>& a) override { return async("BackupComplete", a); }
  HRESULT AbortBackup() override { return call("AbortBackup"); }
  HRESULT DeleteSnapshots(const GUIDBytes& id, int32_t, bool, int32_t&, GUIDBytes&) override {
    return call("DeleteSnapshots " + std::to_string(id[0]));
  }
  HRESULT IsVolumeSupported(const std::string&, bool& ok) override {
    ok = true;
    return call("IsVolumeSupported");
  }

 private:
  Script& s_;
  int ids_ = 0;
};

class FakeApi : public VssApi {
 public:
  explicit FakeApi(Script& s) : s_(s) {}
  std::string NoVSSReason() override { return ""; }
  bool HasBackupApi() override { return true; }
  HRESULT CreateBackupComponents(std::unique_ptr<BackupComponents>& out) override {
    s_.calls.push_back("CreateVssBackupComponents");
    out = std::make_unique<FakeComponents>(s_);
    return 0;
  }
  HRESULT CoInitializeEx() override { return s_.coInit; }
  HRESULT CoInitializeSecurity() override { return s_.coSecurity; }
  void CoUninitialize() override {}
  base::Clock& Clock() override { return s_.clock; }

 private:
  Script& s_;
};

class Vss : public ::testing::Test {
 protected:
  void SetUp() override { UseVss(std::make_shared<FakeApi>(s)); }
  void TearDown() override { UseVss(nullptr); }
  base::Result<std::unique_ptr<SnapshotSet>> make(bool noWriters = false, base::Clock::duration limit = {},
                                                  VssProgress progress = {}, std::function<void()> before = {}) {
    return CreateSnapshotSet({"\\\\?\\Volume{a}\\", "\\\\?\\Volume{b}\\"}, 0, noWriters, limit, progress, before);
  }
  Script s;
};

TEST_F(Vss, StepSequenceWithWriters) {
  bool beforeRan = false;
  auto set = make(false, {}, {}, [&] {
    beforeRan = true;
    s.calls.push_back("before");
  });
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(beforeRan);
  std::vector<std::string> want = {
      "CreateVssBackupComponents", "InitializeForBackup", "SetContext 0", "GatherWriterMetadata",
      "GetWriterMetadataCount", "GetWriterMetadata", "SetBackupState 5", "StartSnapshotSet",
      "AddToSnapshotSet \\\\?\\Volume{a}\\", "AddToSnapshotSet \\\\?\\Volume{b}\\", "PrepareForBackup",
      "GatherWriterStatus", "GetWriterStatusCount", "GetWriterStatus", "FreeWriterStatus", "before", "DoSnapshotSet",
      "GatherWriterStatus", "GetWriterStatusCount", "GetWriterStatus", "FreeWriterStatus", "GetSnapshotProperties",
      "GetSnapshotProperties"};
  EXPECT_EQ(s.calls, want);
  EXPECT_TRUE((*set)->Consistent);
  EXPECT_EQ((*set)->Type, kVssBackupCopy);
  ASSERT_EQ((*set)->Writers.size(), 1u);
  EXPECT_EQ((*set)->Writers[0].Paths, (std::vector<std::string>{"%SystemRoot%\\a.dat", "C:\\b.log"}));
  EXPECT_EQ((*set)->Snapshots[1].Device, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2");

  s.calls.clear();
  ASSERT_TRUE((*set)->Complete({}));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"BackupComplete", "Release"}));
  s.calls.clear();
  EXPECT_TRUE((*set)->Complete({}));
  (*set)->Abort();
  set->reset();
  EXPECT_TRUE(s.calls.empty());
}

TEST_F(Vss, WithoutWritersNoWriterSteps) {
  auto set = make(true);
  ASSERT_TRUE(set);
  EXPECT_FALSE((*set)->Consistent);
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "SetContext 16"), 1);
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "GatherWriterStatus"), 0);
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "GatherWriterMetadata"), 0);
}

TEST_F(Vss, FailedWriterAbortsTheSetAndDeletesItsCopies) {
  s.writersAfter["PrepareForBackup"] = {{"System Writer", 1, 0},
                                        {"SqlServerWriter", 8, static_cast<HRESULT>(0x800423F4)},
                                        {"Exchange", 5, static_cast<HRESULT>(0x800423F3)}};
  auto set = make();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "VSS writer failed: SqlServerWriter (0x800423F4)");
  const ErrWriters* ew = AsErrWriters(set.error());
  ASSERT_NE(ew, nullptr);
  ASSERT_EQ(ew->Writers.size(), 3u);
  EXPECT_TRUE(ew->Writers[1].Failed);
  EXPECT_FALSE(ew->Writers[2].Failed);  // waiting for completion, with a failure code
  EXPECT_EQ(ew->Writers[2].Result, "0x800423F3");
  std::vector<std::string> tail(s.calls.end() - 5, s.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"FreeWriterStatus", "AbortBackup", "DeleteSnapshots 1",
                                            "DeleteSnapshots 2", "Release"}));
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "DoSnapshotSet"), 0);
  EXPECT_EQ(AsErrWriters(base::Error::New("x")), nullptr);
}

// Unreadable writer metadata costs only the writers' paths, not the set.
TEST_F(Vss, UnreadableWriterMetadataLeavesThePathsOut) {
  s.fail["GetWriterMetadata"] = static_cast<HRESULT>(0x80042302);
  auto set = make();
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_EQ((*set)->Writers.size(), 1u);  // from the status check
  EXPECT_EQ((*set)->Writers[0].Name, "System Writer");
  EXPECT_TRUE((*set)->Writers[0].Paths.empty());
}

TEST_F(Vss, PendingStepTakesTooLongAtTheFirstWaitPastTheLimit) {
  s.pending["DoSnapshotSet"] = -1;
  std::vector<std::string> progress;
  auto set = make(false, std::chrono::seconds(60), [&](std::string_view st) { progress.emplace_back(st); });
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "vss: DoSnapshotSet took too long");
  EXPECT_EQ(progress, (std::vector<std::string>(3, "DoSnapshotSet")));  // at 20, 40 and 60 seconds
  EXPECT_EQ(s.calls.back(), "Release");
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "AbortBackup"), 1);
}

TEST_F(Vss, HresultTexts) {
  struct {
    HRESULT hr;
    const char* text;
  } cases[] = {
      {static_cast<HRESULT>(0x8004230F), "vss: PrepareForBackup: unexpected provider error (0x8004230F)"},
      {static_cast<HRESULT>(0x80040001), "vss: PrepareForBackup: 0x80040001"},
  };
  for (const auto& c : cases) {
    s.status["PrepareForBackup"] = c.hr;
    auto set = make();
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message(), c.text);
    EXPECT_EQ(HresultOf(set.error()), c.hr);
  }
  s.status.clear();
  s.query["DoSnapshotSet"] = static_cast<HRESULT>(0x80042302);
  EXPECT_EQ(make().error().Message(), "vss: DoSnapshotSet status: unexpected error (0x80042302)");
  s.query.clear();
  s.status["GatherWriterMetadata"] = kVssAsyncCancelled;
  EXPECT_EQ(make().error().Message(), "vss: GatherWriterMetadata was cancelled");
  s.status.clear();
  s.calls.clear();
  s.fail["AddToSnapshotSet \\\\?\\Volume{b}\\"] = kVssVolumeNotSupported;
  EXPECT_EQ(make().error().Message(),
            "vss: AddToSnapshotSet \\\\?\\Volume{b}\\: volume not supported (0x8004230C)");
  // Only the snapshot added before the failure is deleted.
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "DeleteSnapshots 1"), 1);
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "DeleteSnapshots 2"), 0);
}

TEST_F(Vss, CompletionAfterTheCommitHasTheNormalLimit) {
  auto set = make();
  ASSERT_TRUE(set);
  // Still pending after several 20-second waits: with no limit of its own
  // the completion gets the default, not an immediate "took too long".
  s.pending["BackupComplete"] = 5;
  EXPECT_TRUE((*set)->Complete({}));
  EXPECT_TRUE((*set)->Finished());

  auto late = make();
  ASSERT_TRUE(late);
  s.pending["BackupComplete"] = -1;
  auto st = (*late)->Complete(std::chrono::seconds(30));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "vss: BackupComplete took too long");
  EXPECT_TRUE((*late)->Finished());
}

TEST_F(Vss, ComInitAcceptsChangedModeAndTooLate) {
  std::vector<std::string> steps;
  SetStepHook([&](std::string_view t) { steps.emplace_back(t); });
  s.coInit = kRpcChangedMode;
  s.coSecurity = kRpcTooLate;
  EXPECT_TRUE(ComInit());
  EXPECT_EQ(steps, (std::vector<std::string>{"CoInitializeEx 0x80010106", "CoInitializeSecurity 0x80010119"}));
  s.coInit = static_cast<HRESULT>(0x80070005);
  EXPECT_EQ(ComInit().error().Message(), "vss: CoInitializeEx: access denied (needs administrator rights) (0x80070005)");
  SetStepHook(nullptr);
  EXPECT_TRUE(VolumeSupported("\\\\?\\Volume{a}\\"));
}

// A killed run leaves shadow copies that only a fresh object removes.
TEST(VssMachine, OrphanedCopiesAreDeletedByID) {
  auto dir = testing::CopyMachine();
  testing::UseMachine(dir + "/machine.json");
  GUIDBytes id{};
  id[0] = 0x42;
  auto made = shadow::Make({"C:\\"}, {id});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(shadow::Exists(id));
  ASSERT_TRUE(DeleteSnapshot(nullptr, id));
  EXPECT_FALSE(shadow::Exists(id));
  auto again = DeleteSnapshot(nullptr, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "vss: DeleteSnapshots: object not found (0x80042308)");
}

TEST(VssMachine, FatVolumesHaveNoShadowCopy) {
  testing::UseMachine();
  EXPECT_TRUE(VolumeSupported("C:\\"));
  EXPECT_FALSE(VolumeSupported("E:\\"));
  auto set = CreateSnapshotSet({"C:\\", "E:\\"}, 0, true, {});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "vss: AddToSnapshotSet E:\\: volume not supported (0x8004230C)");
}

}  // namespace
}  // namespace quorvane::win
