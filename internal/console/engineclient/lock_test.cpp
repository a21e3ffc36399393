/*
 * Checks the backup lock against real lock files in a temporary data folder, and the rule for
 * errors that may pass on a later try against a table of errors. The lock tests rely on the three
 * outcomes of backupLock: an error, a null mutex when the lock is held elsewhere, and a mutex that
 * holds it until destroyed.
 */
#include "internal/console/engineclient/lock.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/console/settings/test_env.h"
#include "internal/lang/lang.h"
#include "tests/peers/peers.h"

namespace quorvane::engineclient {

namespace {

using settings::testing::TempHome;

TEST(BackupLock, OneHolderAtATime) {
  TempHome home;
  auto first = backupLock();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(*first);
  EXPECT_EQ(mutexFile("Global\\quorvane-backup-qov-backup"), home.dir + "/Global-quorvane-backup-qov-backup.lock");

  // Each call opens the lock file anew, and flock treats two separate opens as rivals even within
  // one process. The Result is therefore good while the pointer in it is null.
  auto second = backupLock();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second holder got the lock";

  // Another process finds it taken, too.
  auto other = base::RunProcess({"flock", "-n", "-E", "7", mutexFile("Global\\quorvane-backup-qov-backup"), "true"});
  ASSERT_TRUE(other) << other.error().Message() << " (install util-linux for flock)";
  // `-E 7` sets the exit code flock gives when the lock is taken; its default of 1 could not be
  // told from other failures.
  EXPECT_EQ(other->exitCode, 7);

  // Destroying the mutex closes its descriptor, which drops the lock. The file itself stays and is
  // locked again by the next call.
  first->reset();
  auto third = backupLock();
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(BackupLock, FailsClosedWhenTheLockCannotBeMade) {
  TempHome home;
  // The data folder is a file: no lock file can be made, and that is an
  // error rather than a run without the lock.
  ASSERT_TRUE(base::WriteFileAtomic(home.dir + "/file", "x"));
  // A folder cannot be made below a regular file, so takeNamedMutex fails at MkdirAll, before it
  // opens anything.
  home.env.Put("QUORVANE_TARVO_HOME", home.dir + "/file/home");
  auto l = backupLock();
  EXPECT_FALSE(l);
}

// A fixed error of the program whose text happens to name the network.
constexpr base::Sentinel kNetworkSentinel{"engineclient: no network connection"};

// The order of the checks in retryable decides many cases. "target_auth" sits on an unreachable
// error, yet its code with no retry mark ends the search first. A wrapped ENOENT has the
// missing-file sentinel two causes down, where only one is looked at, and a sentinel's text is not
// read either.
TEST(Retryable, Classes) {
  struct {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"timeout in any case", base::Error::New("read: Operation TimeOut"), true},
      {"a German text of the program decides nothing", base::Error::New("keine Verbindung zum NAS"), false},
      {"no such host", base::Error::New("lookup nas: no such host"), true},
      {"nor does its translation around an outside text",
       base::Error::New("permission denied").WrapAs("the target cannot be reached: permission denied"), false},
      {"an outside text under the program's own", base::Error::New("dial tcp: i/o timeout").Wrap("das Ziel"), true},
      {"a sentinel's text is the program's own", base::Error(kNetworkSentinel), false},
      {"network", base::Error::New("Network is down"), true},
      {"connection", base::Error::New("connection reset by peer"), true},
      {"not reachable", base::Error::New("host not reachable"), true},
      {"access refused", base::OSError(EACCES, "open D:\\b"), false},
      {"a plain failure", base::Error::New("the key is wrong"), false},
      {"a missing file", base::OSError(ENOENT, "open x"), true},
      {"the missing-file sentinel itself", base::Error(base::ErrNotExist), true},
      {"a missing file wrapped by another error", base::OSError(ENOENT, "open x").Wrap("load"), false},
      {"unreachable, wrapped", unreachable("das Ziel ist weg").Wrap("setup").Wrap("x"), true},
      {"retryable plugin failure, wrapped", base::Error::Coded("target_busy", "busy", true).Wrap("backup"), true},
      {"plugin failure not retryable", base::Error::Coded("invalid_params", "bad", false), false},
      {"a permanent problem whose text names the network",
       base::Error::Coded("target_host_key", "ssh: the network server presents another key", false), false},
      {"a permanent problem under the unreachable error",
       unreachable("x").WrapAs("y").WithCode("target_auth", false), false},
  };
  for (auto& c : cases) EXPECT_EQ(retryable(c.err), c.want) << c.name;
  EXPECT_FALSE(retryable(nullptr));
}

}  // namespace
}  // namespace quorvane::engineclient
