#include "internal/console/tasks/notices.h"

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/console/engineclient/plugin.h"
#include "internal/console/settings/config.h"

namespace quorvane::tasks {

using settings::baseDir;
using settings::kProgramName;
using settings::writeFileAtomic;

namespace {
// A record that grows past this starts afresh, so it cannot fill the disk.
constexpr size_t kMaxRecord = 1 << 20;

void record(std::string_view file, const base::OrderedJson& entry) {
  std::string dir = noticesDir();
  if (!base::MkdirAll(dir, 0700)) return;
  // Writers of several processes and tasks append at once: each line goes
  // in one write to the end, so none is lost.
  (void)base::AppendRecordLine((std::filesystem::path(dir) / std::string(file)).string(), base::JsonLine(entry) + "\n",
                         kMaxRecord);
}
}  // namespace

std::string noticesDir() { return (std::filesystem::path(baseDir()) / "events").string(); }

std::string cutChars(std::string_view text, size_t max) {
  size_t chars = 0, cut = 0;
  for (; cut < text.size(); cut++) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80 && chars++ == max) break;
  }
  std::string out(text.substr(0, cut));
  if (cut < text.size()) out += " …";
  return out;
}

std::vector<std::string> eventCreateArgs(std::string_view text) {
  return {"eventcreate", "/L", "APPLICATION", "/T", "ERROR", "/SO", std::string(kProgramName),
          "/ID",         "100", "/D",         cutChars(text, 900)};
}

void eventLog(std::string_view text) { record("eventlog.jsonl", base::OrderedJson(eventCreateArgs(text))); }

std::vector<std::string> eventEntryArgs(int id, EventType type, std::string_view text) {
  return {"eventcreate", "/L",  "APPLICATION",         "/T", type == EventType::Error ? "ERROR" : "INFORMATION",
          "/SO",         std::string(kProgramName), "/ID", std::to_string(id), "/D", cutChars(text, 900)};
}

void eventEntry(int id, EventType type, std::string_view text) {
  record("eventlog.jsonl", base::OrderedJson(eventEntryArgs(id, type, text)));
}

namespace {
// Text inside XML inside a single-quoted PowerShell string: the XML
// specials as entities, and every quote PowerShell takes for a single
// quote doubled, so the text can never end the string.
std::string toastSafe(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '\'') {
      out += "''";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      // U+2018 to U+201B, written twice.
      out += s.substr(i, 3);
      out += s.substr(i, 3);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string toastScript(std::string_view title, std::string_view text) {
  std::string s;
  s += "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] "
       "| Out-Null\n";
  s += "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | Out-Null\n";
  s += "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n";
  s += "$xml.LoadXml('<toast><visual><binding template=\"ToastGeneric\"><text>" + toastSafe(title) + "</text><text>" +
       toastSafe(text) + "</text></binding></visual></toast>')\n";
  s += "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier("
       "'{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe')"
       ".Show([Windows.UI.Notifications.ToastNotification]::new($xml))\n";
  return s;
}

std::vector<std::string> toastArgs(std::string_view title, std::string_view text) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", toastScript(title, text)};
}

base::Status toast(std::string_view title, std::string_view text) {
  // No desktop shows toasts here; the call is recorded as PowerShell would
  // get it.
  std::string path = (std::filesystem::path(noticesDir()) / "toasts.jsonl").string();
  auto old = base::ReadFile(path);
  std::string all = old && old->size() < kMaxRecord ? *old : std::string();
  all += base::JsonLine(base::OrderedJson{
             {"title", std::string(title)}, {"text", std::string(text)}, {"args", toastArgs(title, text)}}) +
         "\n";
  return writeFileAtomic(path, all);
}

}  // namespace quorvane::tasks
