// The recovery dialogue of the start medium through the built program in a
// terminal (tmux), typed as a person types it: a repository set up by the
// program on drive D:, a point of the test machine's MBR disk saved by the
// plugin, and the point restored onto a loop device that the machine
// description lists as disk 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/console/keys/key_program_env.h"
#include "internal/image/win/standin/testmachine.h"
#include "tests/support/plugin_driver.h"
#include "tests/support/test_helpers.h"

namespace quorvane::daily {

namespace {

namespace fs = std::filesystem;
namespace machine = standin::testing;
using keys::testing::program;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPassword = "correct horse battery";

std::string sh(const std::string& cmd, int* code = nullptr) { return machine::Run({"/bin/sh", "-c", cmd}, code); }

// A terminal that runs one command; its screen is read back as text.
class Terminal {
 public:
  Terminal(const std::string& command, const std::string& socket) : socket_(socket) {
    int code = 0;
    sh("tmux -L " + socket_ + " new-session -d -s qv -x 200 -y 80 " + quoted(command + "; echo EXIT=$?; sleep 600"),
       &code);
    EXPECT_EQ(code, 0);
  }
  ~Terminal() { sh("tmux -L " + socket_ + " kill-server 2>/dev/null; true"); }
  std::string screen() const { return sh("tmux -L " + socket_ + " capture-pane -p -J -S -1000 -t qv"); }
  // Waits until the screen shows `text` `times` times; false after two
  // minutes. The terminal's screen gives no event, so it is looked at.
  ::testing::AssertionResult waitFor(const std::string& text, int times = 1) const {
    return quorvane::testing::WaitUntil([&] {
      std::string s = screen();
      int n = 0;
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
      return n >= times;
    }, std::chrono::minutes(2), "\"" + text + "\" on the screen", std::chrono::milliseconds(200));
  }
  void type(const std::string& text) const {
    if (!text.empty()) sh("tmux -L " + socket_ + " send-keys -t qv -l " + quoted(text));
    sh("tmux -L " + socket_ + " send-keys -t qv Enter");
  }

 private:
  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string socket_;
};

// The machine: the test machine's disks, a loop device as disk 1 and the
// repository folder (in /dev/shm, off the system volume) as drive D:.
struct RecoveryMachine {
  std::string dir = machine::TempFolder("qv-recover-");
  std::string home = dir + "/home";
  std::string target;
  std::string description = dir + "/machine.json";
  std::string loopImage = dir + "/hd2.img";
  std::string loop;

  RecoveryMachine() {
    auto t = base::MakeTempDir("qv-recover-d", "/dev/shm");
    EXPECT_TRUE(t) << "needs /dev/shm";
    target = t ? *t : dir + "/d";
    fs::create_directories(target + "/Sicherung");
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    std::ofstream(loopImage).close();
    fs::resize_file(loopImage, int64_t{160} << 20);
    loop = std::string(base::TrimSpace(sh("losetup -f --show '" + loopImage + "'")));
    auto desc = *base::ParseJson(*base::ReadFile(machine::MachineDir() + "/machine.json"));
    for (auto& disk : desc["disks"]) disk["image"] = machine::MachineDir() + "/" + disk["image"].get<std::string>();
    desc["disks"].push_back({{"number", 1}, {"image", loop}, {"model", "QV Target Disk"}, {"serial", "QV-T1"},
                             {"bus_type", "sata"}});
    // The same folder is also the share \\nas\sicherung of the network.
    desc["folders"] = {{"D:", target}, {"\\\\nas\\sicherung", target}};
    desc["shadow_dir"] = dir + "/shadows";
    desc["firmware"] = "bios";
    EXPECT_TRUE(base::WriteFileAtomic(description, desc.dump()));
    ::setenv("QUORVANE_MACHINE", description.c_str(), 1);
  }
  ~RecoveryMachine() {
    if (loop.starts_with("/dev/loop")) sh("losetup -d '" + loop + "'");
    (void)base::RemoveAll(target);
    ::unsetenv("QUORVANE_MACHINE");
  }
  // A point of the MBR disk (disk 2), saved by the plugin under the key.
  void savePoint(const std::string& key) const {
    quorvane::testing::PluginRunOptions o;
    o.env["QUORVANE_MACHINE"] = description;
    auto a = quorvane::testing::RunPlugin(
        {{"type", "request"},
         {"v", 1},
         {"op", "backup"},
         {"params",
          {{"target", {{"type", "local"}, {"path", "D:\\Sicherung"}, {"host", ""}, {"port", 0}, {"username", ""},
                       {"auth", {{"password", ""}}}, {"host_key", ""}}},
           {"encryption", {{"key", key}}},
           {"device", {{"id", "pc-recover"}, {"hostname", "werkstatt"}}},
           {"sources", {"disk2"}},
           {"state_dir", dir + "/state"}}}},
        o);
    ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  }
  std::string command() const {
    return "env QUORVANE_MACHINE=" + description + " QUORVANE_TARVO_HOME=" + dir + "/medium QUORVANE_LANG=de TZ=UTC " +
           QUORVANE_BACKUP_PROGRAM + " recover";
  }
};

bool canRun() { return ::geteuid() == 0 && !base::FindProgram("tmux").empty() && !base::FindProgram("losetup").empty(); }

TEST(RecoverProgram, RestoresThePointOntoTheChosenDiskAfterEveryWrongAnswerIsAskedAgain) {
  if (!canRun()) GTEST_SKIP() << "needs root, losetup and tmux (tools/install-deps.sh)";
  RecoveryMachine m;
  ASSERT_TRUE(m.loop.starts_with("/dev/loop")) << m.loop;
  // Set up where the computer's Windows reaches the folder; the medium
  // finds it as D:\Sicherung.
  std::string code =
      keys::testing::setUpRepository(m.home, {"-target", m.target + "/Sicherung"}, kPassword + "\n" + kPassword + "\n");
  ASSERT_EQ(code.size(), 34u);
  std::string key = keys::testing::shownKey(program(m.home, {"export-key"}, kPassword + "\n").out);
  ASSERT_EQ(key.size(), 64u);
  m.savePoint(key);

  // A confirmation that names another disk writes nothing.
  fs::create_directories(m.dir + "/medium");
  auto refused = program(m.dir + "/medium", {"recover"}, "1\n" + kPassword + "\n\nhd2\nhd3\n");
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("abgebrochen, nichts geschrieben"));
  EXPECT_NE(sh("cmp -n 1048576 '" + m.loop + "' /dev/zero && echo untouched || true").find("untouched"), std::string::npos);

  Terminal t(m.command(), "qv-recover-" + std::to_string(::getpid()));
  const std::string place = "Wo liegt die Sicherung? Nummer aus der Liste oder ein Pfad [1]: ";
  ASSERT_TRUE(t.waitFor(place)) << t.screen();
  std::string s = t.screen();
  EXPECT_THAT(s, HasSubstr("quorvane-backup-qov – ganzen Rechner zurückholen"));
  EXPECT_THAT(s, HasSubstr("Laufwerke:"));
  EXPECT_THAT(s, HasSubstr("  ← Sicherung 1: D:\\Sicherung"));
  t.type("7");  // not in the list: a path named 7, which is no target
  ASSERT_TRUE(t.waitFor(place, 2)) << t.screen();
  // A share that does not open is told and the place asked again; one that
  // is reachable is taken without asking for a user.
  t.type("\\\\nirgends\\frei\\pc");
  ASSERT_TRUE(t.waitFor("Benutzer für \\\\nirgends\\frei\\pc: ")) << t.screen();
  t.type("mirel");
  ASSERT_TRUE(t.waitFor("Kennwort: ")) << t.screen();
  t.type("geheim");
  ASSERT_TRUE(t.waitFor("   Die Freigabe öffnet sich nicht:")) << t.screen();
  ASSERT_TRUE(t.waitFor(place, 3)) << t.screen();
  EXPECT_THAT(t.screen(), Not(HasSubstr("geheim")));
  t.type("\\\\nas\\sicherung\\Sicherung");
  const std::string unlock = "Kennwort oder Wiederherstellungscode: ";
  ASSERT_TRUE(t.waitFor(unlock)) << t.screen();
  t.type("not the password");
  ASSERT_TRUE(t.waitFor("   Passt nicht.")) << t.screen();
  ASSERT_TRUE(t.waitFor(unlock, 2)) << t.screen();
  t.type(code);  // the recovery code opens it too
  const std::string which = "Welcher Punkt? [1 = der neueste]: ";
  ASSERT_TRUE(t.waitFor(which)) << t.screen();
  EXPECT_THAT(t.screen(), HasSubstr("disk2"));
  t.type("5");
  ASSERT_TRUE(t.waitFor("   Bitte eine Zahl von 1 bis 1")) << t.screen();
  t.type("");
  const std::string onto = "Auf welche Platte schreiben? (z. B. HD1): ";
  ASSERT_TRUE(t.waitFor(onto)) << t.screen();
  s = t.screen();
  EXPECT_THAT(s, HasSubstr("Platten dieses Rechners:"));
  EXPECT_THAT(s, HasSubstr("  HD2 "));
  t.type("hd9");
  ASSERT_TRUE(t.waitFor("   Diese Platte gibt es nicht.")) << t.screen();
  t.type("hd2");
  ASSERT_TRUE(t.waitFor("Alles auf HD2 wird überschrieben. Zur Bestätigung HD2 noch einmal eintippen: ")) << t.screen();
  t.type(" hd2 ");
  ASSERT_TRUE(t.waitFor("EXIT=")) << t.screen();
  s = t.screen();
  EXPECT_THAT(s, HasSubstr("Fertig. Medium abziehen und den Rechner neu starten."));
  EXPECT_THAT(s, HasSubstr("EXIT=0"));

  // The loop device now carries the saved disk's partitions, and their
  // FAT volume byte for byte.
  std::string saved = machine::MachineDir() + "/mbr.img";
  auto parts = [](const std::string& dump) {
    std::vector<std::string> out;
    for (auto line : base::Split(dump, "\n"))
      if (line.find(" : start=") != std::string_view::npos) out.emplace_back(line.substr(line.find(" : ")));
    return out;
  };
  auto want = parts(sh("sfdisk -d '" + saved + "'"));
  auto got = parts(sh("sfdisk -d '" + m.loop + "'"));
  ASSERT_EQ(got.size(), want.size()) << sh("sfdisk -d '" + m.loop + "'");
  EXPECT_EQ(got[1], want[1]);  // the FAT volume keeps its place
  int same = 1;
  sh("cmp -i " + std::to_string(67584 * 512) + " -n " + std::to_string(32768 * 512) + " '" + saved + "' '" + m.loop + "'",
     &same);
  EXPECT_EQ(same, 0);
}

}  // namespace
}  // namespace quorvane::daily
