/*
 * Checks how a target is turned into an address to probe, and what counts as reachable for network
 * and folder targets. The network cases use a real listening socket on the loopback address, the
 * folder cases a temporary directory that is also mapped to a drive letter.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/quorvane-backup/reachability.h"
#include "internal/base/file.h"
#include "internal/base/winpath.h"

namespace quorvane::backupcli {
namespace {

archive::Target tg(std::string type, std::string path = "", std::string host = "", int port = 0, bool tls = false) {
  archive::Target t;
  t.Type = std::move(type);
  t.Path = std::move(path);
  t.Host = std::move(host);
  t.Port = port;
  t.TLS = tls;
  return t;
}

// Port 0 leaves the choice to the type and TLS: s3 gives 80, or 443 with TLS. A port that is set
// wins, as 8080 does for webdav with TLS. An empty host in a row means there is nothing to dial,
// even where the target counts as a network one.
TEST(Reachability, WhereEachKindOfTargetIsProbed) {
  struct Case {
    archive::Target t;
    const char* host;
    const char* port;
    bool network;
  } cases[] = {
      {tg("sftp", "", "nas"), "nas", "22", true},
      {tg("sftp", "", "nas", 2222), "nas", "2222", true},
      {tg("s3", "", "minio"), "minio", "80", true},
      {tg("s3", "", "minio", 0, true), "minio", "443", true},
      {tg("webdav", "", "dav", 0, true), "dav", "443", true},
      {tg("webdav", "", "dav", 8080, true), "dav", "8080", true},
      {tg("other", "", "x"), "x", "443", true},
      {tg("sftp"), "", "", true},
      {tg("sftp", "", "fd00::5"), "fd00::5", "22", true},
      {tg("local", "\\\\nas\\backup"), "nas", "445", true},
      {tg("local", "//nas/backup"), "nas", "445", true},
      {tg("smb", "\\\\nas\\backup"), "nas", "445", true},
      {tg("local", "\\\\?\\C:\\backup"), "", "", true},
      {tg("local", "\\\\dav@SSL\\DavWWWRoot\\b"), "", "", true},
      {tg("local", "D:\\Sicherung"), "", "", false},
      {tg("", "D:\\Sicherung"), "", "", false},
  };
  for (const auto& c : cases) {
    auto a = probeAddress(c.t);
    EXPECT_EQ(a.host, c.host) << c.t.Type << " " << c.t.Path;
    EXPECT_EQ(a.port, c.port) << c.t.Type << " " << c.t.Path;
    if (c.t.Type != "smb") {
      EXPECT_EQ(overNetwork(c.t), c.network) << c.t.Type << " " << c.t.Path;
    }
  }
  // An IPv6 address needs the brackets to keep its own colons apart from the one before the port.
  EXPECT_EQ(dialAddress("fd00::5", "22"), "[fd00::5]:22");
  EXPECT_EQ(dialAddress("nas", "445"), "nas:445");
}

TEST(Reachability, AListeningPortAnswersAndAClosedOneDoesNot) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept is needed: the system completes connections from the backlog by itself.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The bind used port 0, which lets the system pick a free port; its number is read back here.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  EXPECT_TRUE(reachable("127.0.0.1", port));
  EXPECT_TRUE(targetReachable(tg("sftp", "", "127.0.0.1", std::stoi(port))));
  ::close(fd);
  // The same port is tried again after the close, so only the missing listener makes the
  // difference.
  EXPECT_FALSE(reachable("127.0.0.1", port));
  // Nothing to probe without a host.
  EXPECT_TRUE(targetReachable(tg("s3")));
}

TEST(Reachability, AFolderTargetIsThereWhenItExists) {
  auto dir = base::MakeTempDir("qvreach");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(targetReachable(tg("local", *dir)));
  EXPECT_FALSE(targetReachable(tg("local", *dir + "/gone")));
  base::winpath::MapRoot("Q:", *dir);
  EXPECT_TRUE(targetReachable(tg("local", "Q:\\")));
  EXPECT_FALSE(targetReachable(tg("local", "Q:\\gone")));
  base::winpath::UnmapRoot("Q:");
  // The folder itself still exists at this point, so the result must come from the removed
  // mapping.
  EXPECT_FALSE(targetReachable(tg("local", "Q:\\"))) << "a drive that is not there";
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace quorvane::backupcli
