// The iSCSI target against real initiators: libiscsi's tools and its
// conformance suite, and qemu's iscsi:// block driver.
#include "internal/image/blockdev/iscsi.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "internal/base/process.h"
#include "internal/image/blockdev/overlay.h"
#include "internal/image/blockdev/testutil_test.h"
#include "tests/support/test_helpers.h"

namespace quorvane::blockdev {
namespace {

using testing::TempFolder;
constexpr const char* kIQN = "iqn.2026-12.test.quorvane:disk";
constexpr const char* kUser = "quser";
constexpr const char* kSecret = "secret-of-sixteen";

std::string Need(std::string_view program, std::string_view package) {
  std::string p = base::FindProgram(program);
  if (p.empty()) ADD_FAILURE() << program << " is missing: install " << package << " (tools/install-deps.sh)";
  return p;
}

// A target served on a loopback port for the life of the object.
struct Served {
  ISCSITarget t;
  std::unique_ptr<Listener> ln;
  std::jthread task;
  std::vector<std::string> logs;
  std::mutex mu;
  explicit Served(std::shared_ptr<Device> dev, std::string secret = kSecret) {
    t.Name = kIQN;
    t.Device = std::move(dev);
    t.Serial = "QV123";
    t.CHAPUser = kUser;
    t.CHAPSecret = std::move(secret);
    t.AllowNoAuthentication = t.CHAPSecret.empty();
    t.Log = [this](const std::string& l) {
      std::lock_guard g(mu);
      logs.push_back(l);
    };
    auto l = ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().Message();
    ln = std::move(*l);
    task = std::jthread([this] { (void)t.Serve(*ln); });
  }
  ~Served() {
    (void)t.Close();
    task.join();
  }
  std::string URL(std::string_view secret = kSecret) const {
    return fmt::format("iscsi://{}%{}@127.0.0.1:{}/{}/0", kUser, secret, ln->Port(), kIQN);
  }
};

base::ProcessResult RunTool(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.err = base::Stdio::Pipe;
  o.in = base::Stdio::Null;
  auto r = base::RunProcess(argv, {}, o, std::chrono::minutes(5));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::ProcessResult{-1, "", ""};
}

std::shared_ptr<testing::MemDisk> Disk(size_t size, uint64_t seed) {
  return std::make_shared<testing::MemDisk>(quorvane::testing::RandomBytes(size, seed));
}

TEST(ISCSIPeer, LibiscsiToolsWithCHAP) {
  std::string inq = Need("iscsi-inq", "libiscsi-bin");
  std::string cap = Need("iscsi-readcapacity16", "libiscsi-bin");
  std::string ls = Need("iscsi-ls", "libiscsi-bin");
  if (inq.empty() || cap.empty() || ls.empty()) return;
  Served s(Disk(8 << 20, 1));

  auto r = RunTool({inq, s.URL()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("QUORVANE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Image Disk"), std::string::npos) << r.out;

  r = RunTool({inq, "-e", "1", "-c", "128", s.URL()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("QV123"), std::string::npos) << r.out;

  r = RunTool({cap, s.URL()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("LOGICAL BLOCK LENGTH IN BYTES:512"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RETURNED LOGICAL BLOCK ADDRESS:16383"), std::string::npos) << r.out;

  r = RunTool({ls, "-s", "-i", "iqn.2026-12.test:initiator",
           fmt::format("iscsi://{}%{}@127.0.0.1:{}", kUser, kSecret, s.ln->Port())});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(kIQN), std::string::npos) << r.out;

  // A wrong secret gets no session.
  r = RunTool({inq, s.URL("wrong-secret-here")});
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_EQ(s.t.Sessions(), 4);
}

TEST(ISCSIPeer, TargetRefusesToServeWithoutASecret) {
  ISCSITarget t;
  t.Name = kIQN;
  t.Device = Disk(4096, 1);
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  Status s = t.Serve(**l);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "blockdev: the iSCSI target needs a CHAP secret");
}

TEST(ISCSIPeer, QemuComparesAndWritesThroughAnOverlay) {
  std::string img = Need("qemu-img", "qemu-utils and qemu-block-extra");
  std::string io = Need("qemu-io", "qemu-utils and qemu-block-extra");
  if (img.empty() || io.empty()) return;
  TempFolder dir;
  auto bytes = quorvane::testing::RandomBytes(16 << 20, 3);
  {
    std::ofstream f(dir / "source.img", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto base = std::make_shared<testing::MemReader>(bytes);
  auto ov = OpenOverlay(base, static_cast<int64_t>(bytes.size()), dir / "delta");
  ASSERT_TRUE(ov);
  std::shared_ptr<Overlay> overlay = std::move(*ov);
  Served s(overlay);

  auto r = RunTool({img, "compare", "-f", "raw", "-F", "raw", s.URL(), dir / "source.img"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  r = RunTool({io, "-f", "raw", "-c", "write -P 0x5a 1048576 300000", "-c", "read -P 0x5a 1048576 300000", "-c", "flush",
           s.URL()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("Pattern verification failed"), std::string::npos) << r.out;
  std::vector<uint8_t> got(300000);
  ASSERT_TRUE(overlay->ReadSome(got, 1048576).status);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0x5a; }));
  EXPECT_TRUE(base::PathExists(dir / "delta.map"));  // the flush saved the map
  EXPECT_EQ(base->data, bytes);
}

}  // namespace
}  // namespace quorvane::blockdev

namespace quorvane::blockdev {
namespace {

// The conformance suite, for the commands the target claims. Its tests
// that need what the target does not offer (persistent reservations,
// UNMAP, WRITE SAME, COMPARE AND WRITE, WRITE AND VERIFY, extended copy,
// VERIFY(12), sanitize, multipath) are not run. Nor is task management
// (iSCSITMF): its abort test wants a write whose data came whole with its
// command still running when the abort arrives, where this target has
// carried it out before it reads the next PDU, and its LUN reset test
// waits for a reconnect that nothing here asks for. Nor is iSCSIdatasn:
// after the reconnect of its first case libiscsi sends the one-block write
// of its second case as immediate data, with no Data-Out whose DataSN
// could be wrong (the checks themselves are tested with a raw initiator).
TEST(ISCSIPeer, ConformanceSuitePasses) {
  std::string cu = Need("iscsi-test-cu", "libiscsi-bin");
  if (cu.empty()) return;
  const char* only = std::getenv("QV_ISCSI_SUITE");
  std::vector<std::string> suites = {
      "SCSI.TestUnitReady", "SCSI.Inquiry",    "SCSI.ReadCapacity10", "SCSI.ReadCapacity16", "SCSI.Read6",
      "SCSI.Read10",        "SCSI.Read12",     "SCSI.Read16",         "SCSI.Write10",        "SCSI.Write12",
      "SCSI.Write16",       "SCSI.Verify10",   "SCSI.Verify16",       "SCSI.ModeSense6",     "SCSI.Mandatory",
      "iSCSI.iSCSIcmdsn",   "iSCSI.iSCSIResiduals"};
  if (only) suites = {only};
  for (const auto& suite : suites) {
    SCOPED_TRACE(suite);
    Served s(Disk(16 << 20, 5));
    auto r = RunTool({cu, "-d", "-n", "-t", suite, s.URL()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("had failures"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Run Summary"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace quorvane::blockdev
