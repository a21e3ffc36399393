/*
 * Builds the start medium by running a PowerShell script in a temporary folder and reading its
 * output line by line. Run writes the script file, starts PowerShell with the quoted arguments and
 * turns step lines into progress, warning lines into a list and the closing line into drive letter
 * and size. The last few lines are kept as the text of a failure. While the output is read, a stop
 * callback and a polling thread can kill the child; both are taken down before its exit status is
 * collected. A cancelled build then has its mounted image discarded, and the temporary folder goes
 * last.
 */
#include "internal/stickmedia/builder.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"

namespace quorvane::stickmedia {

namespace {

// The longest output line accepted, 1 MiB; it bounds the memory that a child writing without line
// ends can take.
constexpr size_t kMaxLine = size_t{1} << 20;
// Used twice: as the pause between two questions of the watcher and as the longest single wait for
// the child's exit. A caller's cancellation is therefore noticed after about half a second.
constexpr auto kWatchEvery = std::chrono::milliseconds(500);

// True for lines such as "=====" or "- - -" that hold nothing but ruler characters. It is true for
// an empty text as well, as nothing is found there either.
bool OnlyRule(std::string_view line) {
  return line.find_first_not_of("*-=_. \t") == std::string_view::npos;
}

// The folder where the build folder is made, as a path of this machine.
base::Result<std::string> TempParent(const std::string& dir) {
  // Empty means the system's folder, a leading slash a path that is already local; anything else
  // is taken for a Windows path and translated.
  if (dir.empty()) return base::TempDir();
  if (dir.starts_with("/")) return dir;
  return base::winpath::ToLocal(dir);
}

// The size text of the result line in bytes ("1.234" or "1,234" MB); 0 when
// it is no number.
int64_t SizeOf(std::string text) {
  // Dots and commas are dropped as thousands separators whatever the language of the system. This
  // works because the script prints whole megabytes: "1.234" and "1,234" both become 1234, but
  // "1.5" would be read as 15.
  std::string digits;
  for (char c : text)
    if (c != '.' && c != ',') digits.push_back(c);
  int64_t mb = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mb);
  // The whole text has to be used up, so digits followed by something else give 0 and not a
  // partial number.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  // The limit also keeps the multiplication below in range: 2^42 MB times 2^20 is 2^62, which
  // still fits into an int64_t.
  if (mb > (int64_t{1} << 42)) return 0;  // more than any stick could hold
  return mb * (int64_t{1} << 20);
}

}  // namespace

// Blank lines and rulers are dropped before they are counted, so they cannot push a useful message
// out. The text is copied, since the caller's view ends with its line buffer.
void Tail::Add(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty() || OnlyRule(line)) return;
  lines_.emplace_back(line);
  if (lines_.size() > 3) lines_.pop_front();
}

std::string Tail::Joined() const {
  std::string out;
  for (const auto& l : lines_) {
    // An empty result marks the first entry; this holds because Add never stores an empty line.
    if (!out.empty()) out += " / ";
    out += l;
  }
  return out;
}

std::string ScriptFile() {
  // Windows PowerShell 5.1 reads a script without this mark in the system's ANSI code page. The
  // umlauts in the step names would then be garbled and "WinPE einhängen" would no longer match in
  // Phase.
  std::string out = "\xEF\xBB\xBF";
  for (char c : Script()) {
    // Expects bare LF in the embedded text; a CR LF there would come out as CR CR LF.
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// A quote inside the text is doubled, which PowerShell reads back as one: Agent's becomes
// 'Agent''s'. Dollar signs and backticks are not expanded in such a literal, so paths containing
// them arrive unchanged.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

// The result is joined with blanks into one command text, so the string values pass through Quote
// while the numbers stay bare. The serial is trimmed here and again in the script, so padding
// reported by a disk does not matter.
std::vector<std::string> Args(std::string_view work, const BuildOptions& o) {
  std::vector<std::string> a = {"-UsbDisk",   std::to_string(o.disk),
                                "-UsbSerial", Quote(base::TrimSpace(o.serial)),
                                "-UsbSize",   std::to_string(o.size),
                                "-Recovery",  Quote(o.recovery),
                                "-Work",      Quote(work)};
  // Options left empty are omitted with their name, and the script's default '' applies. The
  // pointers refer to members of o and are used within this loop only.
  for (auto [name, value] : {std::pair<const char*, const std::string*>{"-ImagePlugin", &o.imagePlugin},
                             {"-Server", &o.server},
                             {"-Drivers", &o.drivers},
                             {"-TestVhdx", &o.testImage}}) {
    if (value->empty()) continue;
    a.emplace_back(name);
    a.push_back(Quote(*value));
  }
  return a;
}

// Compares by prefix, since a step goes on with a package, a folder or a drive: "Paket WinPE-WMI"
// gives "prepare" and 20. The prefixes have to match the script's step names byte for byte,
// umlauts included; a step renamed on one side only would lose its progress.
std::pair<std::string, int> Phase(std::string_view step) {
  static const std::vector<std::tuple<std::string_view, std::string_view, int>> kSteps = {
      {"WinPE einhängen", "prepare", 5},  {"Paket", "prepare", 20},
      {"Sprache", "prepare", 20},          {"Treiber", "prepare", 50},
      {"WinPE schließen", "prepare", 60}, {"Stick einrichten", "write", 75},
      {"Dateien auf den Stick", "write", 80}, {"Startbereich", "write", 95},
  };
  for (const auto& [prefix, phase, percent] : kSteps)
    if (step.starts_with(prefix)) return {std::string(phase), percent};
  return {"", -1};
}

base::Result<BuildResult> Run(const Events& ev, const BuildOptions& o) {
  // Joins the two ways to cancel. The caller's function runs on this thread before the start and
  // after the reading, and on the watcher's thread in between, so it has to bear being called from
  // another thread while Progress or Log is running.
  auto cancelled = [&] { return ev.Stop.stop_requested() || (ev.Cancelled && ev.Cancelled()); };
  auto parent = TempParent(o.tempDir);
  if (!parent) return base::Failf(fmt::format("no folder for the build: {}", parent.error().Message()));
  auto build = base::MakeTempDir("quorvane-media-", *parent);
  if (!build) return base::Failf(fmt::format("no folder for the build: {}", build.error().Message()));
  // Deletes the build folder on every return from here on, errors included. It is declared before
  // the child, so it is destroyed after it.
  struct Remove {
    std::string dir;
    ~Remove() { (void)base::RemoveAll(dir); }
  } removeBuild{*build};

  const std::string script = *build + "/build-media.ps1";
  if (auto s = base::WriteFileAtomic(script, ScriptFile(), 0600); !s)
    return base::Failf(fmt::format("the script cannot be written: {}", s.error().Message()));
  // Only the name is formed here: the script creates this folder itself and refuses to run if it
  // already exists.
  const std::string work = *build + "/work";

  QV_ASSIGN(auto program, PowerShellProgram());
  // The encoding is set before the script runs, so its umlauts arrive as the UTF-8 bytes that
  // Phase and the patterns compare. The & calls the quoted path; without it PowerShell would take
  // the path for a plain string.
  std::string command = "[Console]::OutputEncoding = [Text.Encoding]::UTF8; $ErrorActionPreference = 'Stop'; & " +
                        Quote(script);
  for (const auto& a : Args(work, o)) command += " " + a;
  base::ProcessOptions po;
  po.in = base::Stdio::Null;
  po.out = base::Stdio::Pipe;
  // Errors join the normal output, so they pass through the same loop and can end up in the
  // failure text.
  po.err = base::Stdio::ToOut;
  po.newProcessGroup = true;

  if (ev.Progress) ev.Progress("prepare", 0, "");
  // The last exit without cleaning up an image: nothing has been started, so nothing can be
  // mounted.
  if (cancelled()) return base::Fail(ErrCancelled);
  auto child = base::Child::Start(
      {program, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", command}, po);
  if (!child) return base::Failf(fmt::format("PowerShell cannot be started: {}", child.error().Message()));

  // A stop request stops PowerShell when it comes, while its output is
  // read; the watcher asks a caller's question every little while.
  auto kill = [&] { (*child)->Kill(); };
  std::optional<std::stop_callback<decltype(kill)>> onStop;
  // If the stop was requested since the check above, the callback runs right here in the
  // constructor, so a request in that gap is not lost.
  onStop.emplace(ev.Stop, kill);
  std::mutex mu;
  std::condition_variable_any cv;
  // Declared after the mutex and the condition variable, so its destructor stops and joins the
  // thread before they are destroyed, also when an exception leaves the function.
  std::jthread watcher;
  if (ev.Cancelled) {
    watcher = std::jthread([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      // The predicate is always false, so a wait ends only by its timeout or by a stop request,
      // which wakes it at once. The second check keeps the caller from being asked again after
      // that request.
      while (!stop.stop_requested()) {
        (void)cv.wait_for(lock, stop, kWatchEvery, [] { return false; });
        if (stop.stop_requested()) return;
        if (ev.Cancelled()) {
          (*child)->Kill();
          return;
        }
      }
    });
  }

  // Takes the drive letter and the size text from the closing line: "Fertig: Stick 3 (E:, 1.234
  // MB)" gives "E" and "1.234".
  static const std::regex kDone(R"(^Fertig: Stick \d+ \((\w):, ([\d.,]+) MB\))");
  Tail tail;
  BuildResult res;
  std::string letter, sizeText;
  bool sawResult = false, tooLong = false;
  for (;;) {
    auto line = (*child)->ReadLine(kMaxLine + 1);
    if (!line) {
      // Any other reading error just ends the loop too; the exit status and the closing line then
      // decide about the result.
      tooLong = line.error().Is(base::ErrLineTooLong);
      break;
    }
    if (!*line) break;
    // A view into this round's buffer. The callbacks get parts of it, so they have to copy what
    // they want to keep.
    std::string_view l = **line;
    if (l.ends_with("\n")) l.remove_suffix(1);
    if (l.ends_with("\r")) l.remove_suffix(1);
    l = base::TrimSpace(l);
    if (l.starts_with("== ")) {
      std::string_view step = l.substr(3);
      // A step without a phase, such as "Zeitzone ...", moves no progress bar but is still logged
      // below.
      if (auto [phase, percent] = Phase(step); !phase.empty() && ev.Progress) ev.Progress(phase, percent, step);
      if (ev.Log) ev.Log(step);
    } else if (l.starts_with("WARNUNG:") || l.starts_with("WARNING:")) {
      // Cuts at the first colon only, so colons in the message itself remain. Both spellings are
      // accepted because PowerShell writes the prefix in the system's language.
      res.Warnings.emplace_back(base::TrimSpace(l.substr(l.find(':') + 1)));
    } else {
      std::cmatch m;
      if (std::regex_search(l.data(), l.data() + l.size(), m, kDone)) {
        letter = m[1].str();
        sizeText = m[2].str();
        // Reading goes on after the closing line, since the script prints its collected warnings
        // behind it.
        sawResult = true;
      }
    }
    tail.Add(l);
  }
  // A line beyond the limit ends the reading; PowerShell is stopped so
  // that the build ends.
  if (tooLong) (*child)->Kill();
  // Destroying the callback waits for one that is running on another thread. Once the watcher is
  // joined too, nobody else touches the child, and the loop below takes over the question.
  onStop.reset();
  watcher.request_stop();
  if (watcher.joinable()) watcher.join();
  // Stays -1 if the waiting itself fails, which counts as a failed build.
  int code = -1;
  for (;;) {
    // Three outcomes: an error ends the waiting, a value is the exit status, and an empty one
    // means that the child is still running. A child that closed its output but does not exit can
    // thus still be cancelled.
    auto w = (*child)->WaitFor(kWatchEvery);
    if (!w) break;
    if (*w) {
      code = **w;
      break;
    }
    if (cancelled()) (*child)->Kill();
  }

  // Comes before the exit status, so a cancelled build is reported as cancelled even if the script
  // had finished. A killed script does not reach its own finally block, so the image may still be
  // mounted; it is discarded here, before the build folder is deleted. That result is ignored, as
  // there may be no mounted image.
  if (cancelled()) {
    (void)powershell("dism.exe /Unmount-Image /MountDir:" + Quote(work + "/mount") + " /Discard | Out-Null");
    return base::Fail(ErrCancelled);
  }
  // The closing line alone is not enough, because the script can still fail after printing it; nor
  // is status 0 alone, because letter and size would be missing.
  if (code != 0 || !sawResult || tooLong)
    return base::Failf(fmt::format("the start medium was not built: {}", tail.Joined()));
  res.Letter = letter + ":";
  res.SizeBytes = SizeOf(sizeText);
  return res;
}

// Waits for the end of the run and takes no stop request, which lets Run use it for cleaning up
// after a cancellation. When PowerShell is missing or does not start, the output is empty and the
// status carries the reason.
PowerShellRun powershell(std::string_view script) {
  auto program = PowerShellProgram();
  if (!program) return {"", base::Fail(program.error())};
  base::ProcessOptions po;
  po.in = base::Stdio::Null;
  po.err = base::Stdio::ToOut;
  auto r = base::RunProcess({*program, "-NoProfile", "-NonInteractive", "-Command",
                             "$ErrorActionPreference='Stop'; " + std::string(script)},
                            {}, po);
  if (!r) return {"", base::Fail(r.error())};
  std::string out(base::TrimSpace(r->out + r->err));
  // The output is returned with the error, since the exit status alone does not tell what went
  // wrong.
  if (r->exitCode != 0) return {out, base::Failf(fmt::format("exit status {}", r->exitCode))};
  return {out, base::Ok()};
}

}  // namespace quorvane::stickmedia
