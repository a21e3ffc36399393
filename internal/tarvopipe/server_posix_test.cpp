// What the pipe is on this machine: a socket file, its mode, the stale one a
// crashed server leaves, and the identity the kernel gives for a client.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "internal/tarvopipe/caller.h"
#include "internal/tarvopipe/server_test_util.h"

namespace quorvane::tarvopipe {
namespace {

// Sends back the caller as the server identified it, so a test can read on the client's side what
// the handler was given.
Reply whoAmI(const Caller& c, const Request&) { return Reply::Encoded(c); }

// A socket file whose server is gone, as a crash leaves it.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address was zeroed above, so a path shorter than sun_path stays terminated without copying
  // its end.
  std::memcpy(a.sun_path, path.c_str(), path.size());
  // Binding creates the socket file and closing the descriptor does not remove it, which leaves a
  // path where nobody listens.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::close(fd);
}

TEST_F(ServerTest, ThePipeIsASocketEveryUserMayUse) {
  start(whoAmI);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask takes in the set-id and sticky bits too, so the mode must be 0666 with none of them
  // set.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(ServerTest, AStaleSocketIsReplaced) {
  leaveStaleSocket(path);
  start(whoAmI);
  auto c = Dial(path);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call(Request{1, "GET", "/x", {}, ""}));
}

TEST_F(ServerTest, SomethingElseAtThePathIsLeftAlone) {
  // The first round puts a regular file at the path, the second a symbolic link to one.
  for (bool link : {false, true}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/file", "keep"));
    if (link) {
      ASSERT_EQ(::symlink((dir + "/file").c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::rename((dir + "/file").c_str(), path.c_str()), 0);
    }
    Server s;
    s.Name = path;
    s.Handle = whoAmI;
    std::stop_source never;
    // The token never fires, so Serve can come back on this thread only by failing.
    EXPECT_FALSE(s.Serve(never.get_token())) << link;
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << link;
    EXPECT_EQ(S_ISLNK(st.st_mode), link);
    // Reading follows the link, so the second round checks that the link's target kept its
    // content.
    EXPECT_EQ(*base::ReadFile(path), "keep");
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

TEST_F(ServerTest, TheKernelNamesTheCaller) {
  start(whoAmI);
  uid_t uid = ::getuid();
  if (uid >= 1 && uid <= 999) GTEST_SKIP() << "a system account is refused as a caller";
  auto c = Dial(path);
  ASSERT_TRUE(c);
  auto got = c->Call(Request{1, "GET", "/who", {}, ""});
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->Error) << got->Error->Code;
  Caller who;
  ASSERT_TRUE(decodeLine(got->Body.Text, who)) << got->Body.Text;
  EXPECT_EQ(who.SID, "S-1-22-1-" + std::to_string(uid));
  // One byte is held back from gethostname and stays zero, because a truncated name may come
  // without a terminator.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  if (passwd* pw = ::getpwuid(uid)) {
    EXPECT_EQ(who.Name, std::string(host) + "\\" + pw->pw_name);
  }
  EXPECT_EQ(who.System, uid == 0);
  EXPECT_EQ(who.Elevated, uid == 0);
  if (uid == 0) {
    EXPECT_TRUE(who.Admin);
  }
}

// Client and server live in this one process, so the peer's ids must equal its own. Dialing before
// Accept does not block, as a listening socket queues the connection.
TEST(PeerToken, GroupsComeFromTheKernel) {
  auto dir = base::MakeTempDir("qv-pipe-test-");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/pipe";
  auto l = Listen(path, base::BootClock());
  ASSERT_TRUE(l);
  auto client = DialPipe(path, base::BootClock());
  ASSERT_TRUE(client);
  auto served = (*l)->Accept();
  ASSERT_TRUE(served);
  auto t = peerToken(**served);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->UID, ::getuid());
  EXPECT_EQ(t->GID, ::getgid());
  EXPECT_EQ(t->PID, ::getpid());
  EXPECT_FALSE(t->Groups.empty());
  // Destroying the listener is what must remove the socket file.
  l->reset();
  EXPECT_FALSE(base::PathExists(path));
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace quorvane::tarvopipe
