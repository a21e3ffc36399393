/*
 * Checks the builder without a real stick or a real PowerShell. The plain text functions are
 * compared with fixed results, while the build itself runs against a shell script that takes the
 * place of powershell.exe. That script replays prepared output, can delay its end or fail, and
 * records each command it gets. The tests then compare the events, the result, the recorded
 * commands and the emptied temp folder.
 */
#include "internal/stickmedia/builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/base/file.h"
#include "internal/base/winpath.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::stickmedia {
namespace {

namespace fs = std::filesystem;
namespace testing = standin::testing;

// The steps carry endings as the script prints them, a package, a folder or a drive, to show that
// the prefix decides. The last two are real steps without a phase, so they give the empty phase
// and -1.
TEST(Builder, PhasesOfTheSteps) {
  struct Case {
    const char* step;
    const char* phase;
    int percent;
  };
  std::vector<Case> cases = {
      {"WinPE einhängen", "prepare", 5},       {"Paket WinPE-WMI", "prepare", 20},
      {"Sprache WinPE-WMI", "prepare", 20},    {"Treiber aus D:\\x", "prepare", 50},
      {"WinPE schließen", "prepare", 60},      {"Stick einrichten", "write", 75},
      {"Dateien auf den Stick (E:)", "write", 80}, {"Startbereich für BIOS", "write", 95},
      {"Zeitzone W. Europe Standard Time", "", -1}, {"WinPE verwerfen", "", -1},
  };
  for (const auto& c : cases) {
    auto [phase, percent] = Phase(c.step);
    EXPECT_EQ(phase, c.phase) << c.step;
    EXPECT_EQ(percent, c.percent) << c.step;
  }
}

// Covers the blanks around the serial, the doubled quote in a path and the absence of options that
// were not set.
TEST(Builder, ArgumentsAreQuotedAndOptionalOnesOnlyWhenGiven) {
  BuildOptions o;
  o.disk = 3;
  o.serial = "  SER 1 ";
  o.size = 8004304896;
  o.recovery = "C:\\Agent's\\quorvane-recovery.exe";
  EXPECT_EQ(Args("C:\\Temp\\w", o),
            (std::vector<std::string>{"-UsbDisk", "3", "-UsbSerial", "'SER 1'", "-UsbSize", "8004304896", "-Recovery",
                                      "'C:\\Agent''s\\quorvane-recovery.exe'", "-Work", "'C:\\Temp\\w'"}));
  o.imagePlugin = "C:\\p.exe";
  o.server = "https://s";
  o.drivers = "D:\\Treiber";
  o.testImage = "C:\\t.vhdx";
  auto a = Args("w", o);
  // Five pairs are always there and four are optional: 2 * 5 + 2 * 4 = 18. The optional ones
  // therefore start at index 10.
  ASSERT_EQ(a.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(a.begin() + 10, a.end()),
            (std::vector<std::string>{"-ImagePlugin", "'C:\\p.exe'", "-Server", "'https://s'", "-Drivers",
                                      "'D:\\Treiber'", "-TestVhdx", "'C:\\t.vhdx'"}));
}

TEST(Builder, TailKeepsThreeMeaningfulLines) {
  Tail t;
  // Four lines have content, so "one" is pushed out by "four"; the blank line and the rulers in
  // between must not count.
  for (const char* l : {"one", "  ", "=====", "two", "- - -", "three", "*_.", "four", "  ----  "}) t.Add(l);
  EXPECT_EQ(t.Joined(), "two / three / four");
}

// Every LF has to follow a CR, so equal counts mean that no bare line end is left.
TEST(Builder, ScriptFileHasAByteOrderMarkAndCrLf) {
  std::string f = ScriptFile();
  ASSERT_TRUE(f.starts_with("\xEF\xBB\xBF"));
  size_t lf = 0, crlf = 0;
  for (size_t i = 0; i < f.size(); i++)
    if (f[i] == '\n') {
      lf++;
      if (i > 0 && f[i - 1] == '\r') crlf++;
    }
  EXPECT_EQ(lf, crlf);
  // Makes sure that the embedded text really holds the disk check and is not empty or cut short.
  EXPECT_NE(Script().find("Assert-UsbTarget"), std::string_view::npos);
}

// A computer whose powershell.exe is a shell script that prints the file
// "out.txt" beside it, then sleeps as long as "sleep.txt" says, and notes
// each command it was given in "commands.txt".
struct FakeShell {
  // The members are initialised in this order and each path builds on an earlier one, so they must
  // not be rearranged.
  std::string dir = testing::TempFolder("qv-builder-");
  std::string c = dir + "/c";
  std::string temp = dir + "/temp";
  std::string bin = c + "/Windows/System32/WindowsPowerShell/v1.0";

  FakeShell() {
    fs::create_directories(bin);
    fs::create_directories(temp);
    // The last argument is the command text, which is noted before anything else happens. A
    // command naming dism.exe ends at once with 0, so the discard after a cancellation neither
    // replays the output nor sleeps. Without code.txt the exit status is 0.
    std::ofstream(bin + "/powershell.exe") << "#!/bin/sh\n"
                                              "here=$(dirname \"$0\")\n"
                                              "for a in \"$@\"; do last=$a; done\n"
                                              "printf '%s\\n' \"$last\" >> \"$here/commands.txt\"\n"
                                              "case \"$last\" in *dism.exe*) exit 0;; esac\n"
                                              "cat \"$here/out.txt\"\n"
                                              "[ -f \"$here/sleep.txt\" ] && sleep $(cat \"$here/sleep.txt\")\n"
                                              "exit $(cat \"$here/code.txt\" 2>/dev/null || echo 0)\n";
    // The file has to be executable, since it is started as a program.
    fs::permissions(bin + "/powershell.exe", fs::perms::owner_all);
    base::Json desc = {{"windows_dir", "C:\\Windows"}, {"disks", base::Json::array()}, {"folders", {{"C:", c}}}};
    testing::UseDescription(dir, desc);
    // Leads paths on C: into the temp folder, where the fake powershell.exe lies in its usual
    // Windows place.
    base::winpath::MapRoot("C:", c);
  }
  // Replaces the output and the exit status for the next run, so one shell can serve several runs;
  // a call without a code sets the status back to 0.
  void prints(const std::string& text, int code = 0) {
    std::ofstream(bin + "/out.txt") << text;
    std::ofstream(bin + "/code.txt") << code;
  }
  // One entry per line, oldest first; empty if nothing was run yet. The file is only ever appended
  // to, so counts add up over the runs of one shell.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::ifstream f(bin + "/commands.txt");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  BuildOptions options() const {
    BuildOptions o;
    o.disk = 3;
    o.serial = "S";
    o.size = 1 << 30;
    o.recovery = "C:\\r.exe";
    o.tempDir = temp;
    return o;
  }
  // Run makes its build folder in temp, so an empty temp shows that it was removed again.
  bool tempEmpty() const { return fs::is_empty(temp); }
};

// The callbacks keep a pointer to this object, so it has to outlive the run. They copy the views
// they get, which end with the line.
struct Seen {
  std::vector<std::string> progress, logs;
  Events events() {
    Events e;
    e.Progress = [this](std::string_view phase, int percent, std::string_view msg) {
      progress.push_back(std::string(phase) + " " + std::to_string(percent) + " " + std::string(msg));
    };
    e.Log = [this](std::string_view t) { logs.emplace_back(t); };
    return e;
  }
};

// Plays a successful build with mixed line ends, a step without a phase and a warning on either
// side of the closing line.
TEST(Builder, RunTurnsTheOutputIntoProgressWarningsAndAResult) {
  FakeShell sh;
  sh.prints("== WinPE einhängen\r\n== Paket WinPE-WMI\n== Zeitzone W. Europe Standard Time\n"
            "WARNUNG: Paket WinPE-NetFx fehlt auf dem Medium: kaputt\n"
            "Fertig: Stick 3 (E:, 1.234 MB)\nWARNING: second\n");
  Seen seen;
  auto r = stickmedia::Run(seen.events(), sh.options());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Letter, "E:");
  // 1234 MB times 1048576 bytes.
  EXPECT_EQ(r->SizeBytes, 1293942784);
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{"Paket WinPE-NetFx fehlt auf dem Medium: kaputt", "second"}));
  // The first entry ends in a blank because the message of the opening report is empty. The time
  // zone step is missing here but appears in the log.
  EXPECT_EQ(seen.progress, (std::vector<std::string>{"prepare 0 ", "prepare 5 WinPE einhängen",
                                                     "prepare 20 Paket WinPE-WMI"}));
  EXPECT_EQ(seen.logs, (std::vector<std::string>{"WinPE einhängen", "Paket WinPE-WMI", "Zeitzone W. Europe Standard Time"}));
  EXPECT_TRUE(sh.tempEmpty());
  // The command: the script in the build folder with the quoted arguments.
  auto cmds = sh.commands();
  // A successful build runs PowerShell once; there is no second command to discard an image.
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(cmds[0].starts_with("[Console]::OutputEncoding = [Text.Encoding]::UTF8; $ErrorActionPreference = 'Stop'; & '" +
                                  sh.temp + "/quorvane-media-"))
      << cmds[0];
  EXPECT_NE(cmds[0].find("/build-media.ps1' -UsbDisk 3 -UsbSerial 'S' -UsbSize 1073741824 -Recovery 'C:\\r.exe' -Work '"),
            std::string::npos)
      << cmds[0];

  sh.prints("Fertig: Stick 3 (E:, 1,234 MB)\n");
  // Empty events: no callback is set and the stop token can never be triggered, so Run has to do
  // without either. The comma as separator must give the same size.
  r = stickmedia::Run({}, sh.options());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SizeBytes, 1293942784);
}

// The first run ends with status 0 but prints no closing line, which is a failure too. Its step
// line is pushed out of the message by the three lines that follow, and the rulers do not appear.
TEST(Builder, FailuresCarryTheLastMeaningfulLines) {
  FakeShell sh;
  sh.prints("== WinPE einhängen\nerste\n=======\nzweite\n-----\ndritte\n");
  auto r = stickmedia::Run({}, sh.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the start medium was not built: erste / zweite / dritte");
  // Here the closing line is there, but the exit status is 1; the status wins, and the closing
  // line is just part of the message.
  sh.prints("Fertig: Stick 3 (E:, 1 MB)\nDatenträger 3 trägt das laufende Windows.\n", 1);
  r = stickmedia::Run({}, sh.options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the start medium was not built: Fertig: Stick 3 (E:, 1 MB) / Datenträger 3 trägt das laufende Windows.");
  EXPECT_TRUE(sh.tempEmpty());
}

TEST(Builder, CancelStopsPowerShellAndDiscardsTheImage) {
  // Two ways to cancel: the caller's question, asked every little while,
  // and a stop request, which acts when it comes.
  std::atomic<int> asked = 0;
  // The first source is triggered during a run, the second already before one.
  std::stop_source stop, stopped;
  stopped.request_stop();
  auto asking = [](std::function<bool()> f) {
    Events e;
    e.Cancelled = std::move(f);
    return e;
  };
  auto stopping = [](std::stop_token t, std::function<void(std::string_view)> log) {
    Events e;
    e.Stop = std::move(t);
    e.Log = std::move(log);
    return e;
  };
  // In "asked" the first question comes before the start and the next from the watcher, so the
  // third one, after about a second, cancels. In "stop token" the first logged step requests the
  // stop, and the child is killed on the reading thread, inside the Log callback.
  struct {
    const char* name;
    Events running, before;
  } cases[] = {
      {"asked", asking([&] { return ++asked > 2; }), asking([] { return true; })},
      {"stop token", stopping(stop.get_token(), [&](std::string_view) { stop.request_stop(); }),
       stopping(stopped.get_token(), nullptr)},
  };
  for (const auto& c : cases) {
    FakeShell sh;
    sh.prints("== WinPE einhängen\n");
    // Without a kill the fake shell would go on for a minute, so the build is still running when
    // the cancellation comes.
    std::ofstream(sh.bin + "/sleep.txt") << 60;
    auto r = stickmedia::Run(c.running, sh.options());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrCancelled)) << c.name;
    EXPECT_TRUE(sh.tempEmpty()) << c.name;
    auto cmds = sh.commands();
    // The first command is the build, the second the discard of the image that the killed script
    // could have left mounted.
    ASSERT_EQ(cmds.size(), 2u) << c.name;
    EXPECT_TRUE(cmds[1].starts_with("$ErrorActionPreference='Stop'; dism.exe /Unmount-Image /MountDir:'")) << cmds[1];
    EXPECT_TRUE(cmds[1].ends_with("/work/mount' /Discard | Out-Null")) << cmds[1];

    // Cancelled before the start: PowerShell is not started at all.
    auto before = stickmedia::Run(c.before, sh.options());
    ASSERT_FALSE(before) << c.name;
    EXPECT_TRUE(before.error().Is(ErrCancelled)) << c.name;
    // Still the two commands of the run before: neither a build nor a discard was started.
    EXPECT_EQ(sh.commands().size(), 2u) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::stickmedia
