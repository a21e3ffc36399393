/*
 * Checks how targets are turned into probe addresses, and probes real ones: a listener on the
 * loopback interface and a temporary folder. No outside host is contacted; the names in the table
 * only pass through probeAddress and overNetwork.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/winpath.h"
#include "internal/console/due/reachability.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::due {

namespace {

// Rows differ in one point where possible: "s3" without a port gives 80, with TLS 443, and an
// explicit 8080 stays even with TLS. An empty host means the target is not probed by connection.
TEST(Reachability, WhereEachKindOfTargetIsProbed) {
  struct Case {
    archive::Target t;
    const char* host;
    const char* port;
    bool network;
  } cases[] = {
      {settings::testing::TargetOf("sftp", "", "nas"), "nas", "22", true},
      {settings::testing::TargetOf("sftp", "", "nas", 2222), "nas", "2222", true},
      {settings::testing::TargetOf("s3", "", "minio"), "minio", "80", true},
      {settings::testing::TargetOf("s3", "", "minio", 0, true), "minio", "443", true},
      {settings::testing::TargetOf("webdav", "", "dav", 0, true), "dav", "443", true},
      {settings::testing::TargetOf("webdav", "", "dav", 8080, true), "dav", "8080", true},
      {settings::testing::TargetOf("other", "", "x"), "x", "443", true},
      {settings::testing::TargetOf("sftp"), "", "", true},
      {settings::testing::TargetOf("sftp", "", "fd00::5"), "fd00::5", "22", true},
      {settings::testing::TargetOf("local", "\\\\nas\\backup"), "nas", "445", true},
      {settings::testing::TargetOf("local", "//nas/backup"), "nas", "445", true},
      {settings::testing::TargetOf("smb", "\\\\nas\\backup"), "nas", "445", true},
      {settings::testing::TargetOf("local", "\\\\?\\C:\\backup"), "", "", true},
      {settings::testing::TargetOf("local", "\\\\dav@SSL\\DavWWWRoot\\b"), "", "", true},
      {settings::testing::TargetOf("local", "D:\\Sicherung"), "", "", false},
      {settings::testing::TargetOf("", "D:\\Sicherung"), "", "", false},
  };
  for (const auto& c : cases) {
    auto a = probeAddress(c.t);
    EXPECT_EQ(a.host, c.host) << c.t.Type << " " << c.t.Path;
    EXPECT_EQ(a.port, c.port) << c.t.Type << " " << c.t.Path;
    if (c.t.Type != "smb") {
      EXPECT_EQ(overNetwork(c.t), c.network) << c.t.Type << " " << c.t.Path;
    }
  }
  EXPECT_EQ(dialAddress("fd00::5", "22"), "[fd00::5]:22");
  EXPECT_EQ(dialAddress("nas", "445"), "nas:445");
}

TEST(Reachability, AListeningPortAnswersAndAClosedOneDoesNot) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so the system picks a free one and the test cannot clash with a service
  // already running; getsockname reads the choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept. The kernel completes connections into the backlog, which is enough for
  // the two probes that follow.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  EXPECT_TRUE(reachable("127.0.0.1", port));
  EXPECT_TRUE(targetReachable(settings::testing::TargetOf("sftp", "", "127.0.0.1", std::stoi(port))));
  ::close(fd);
  // With the listener closed the same port refuses, so the answer comes from the connection and
  // not from the address alone.
  EXPECT_FALSE(reachable("127.0.0.1", port));
  // Nothing to probe without a host.
  EXPECT_TRUE(targetReachable(settings::testing::TargetOf("s3")));
}

TEST(Reachability, AFolderTargetIsThereWhenItExists) {
  auto dir = base::MakeTempDir("qvreach");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(targetReachable(settings::testing::TargetOf("local", *dir)));
  EXPECT_FALSE(targetReachable(settings::testing::TargetOf("local", *dir + "/gone")));
  // Maps the drive name to the temporary folder, so Windows-style paths can be tested here.
  // "Q:\gone" fails because the folder is missing; after UnmapRoot even the root "Q:\" fails.
  base::winpath::MapRoot("Q:", *dir);
  EXPECT_TRUE(targetReachable(settings::testing::TargetOf("local", "Q:\\")));
  EXPECT_FALSE(targetReachable(settings::testing::TargetOf("local", "Q:\\gone")));
  base::winpath::UnmapRoot("Q:");
  EXPECT_FALSE(targetReachable(settings::testing::TargetOf("local", "Q:\\"))) << "a drive that is not there";
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace quorvane::due
