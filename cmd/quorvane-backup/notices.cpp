/*
 * Appends each notice as one JSON line to a file in the notices folder. The event log and toast
 * calls only build their entry; one helper reads the whole record, adds the line and writes the
 * file back.
 */
#include "cmd/quorvane-backup/notices.h"

#include <filesystem>

#include "cmd/quorvane-backup/config.h"
#include "cmd/quorvane-backup/plugin.h"
#include "internal/base/file.h"
#include "internal/base/json.h"

namespace quorvane::backupcli {

namespace {
// A record that grows past this starts afresh, so it cannot fill the disk.
constexpr size_t kMaxRecord = 1 << 20;

void record(std::string_view file, const base::OrderedJson& entry) {
  std::string path = (std::filesystem::path(noticesDir()) / std::string(file)).string();
  auto old = base::ReadFile(path);
  // The size is checked before the new line is added, so a record may pass 1 MiB once and starts
  // empty at the next notice. A file that cannot be read counts as empty too.
  std::string text = old && old->size() < kMaxRecord ? *old : std::string();
  text += base::JsonLine(entry) + "\n";
  (void)writeFileAtomic(path, text);
}
}  // namespace

std::string noticesDir() { return (std::filesystem::path(baseDir()) / "events").string(); }

std::vector<std::string> eventCreateArgs(std::string_view text) {
  std::string shown(cutUTF8(text, 900));
  if (shown.size() < text.size()) shown += " …";
  return {"eventcreate", "/T", "ERROR", "/ID", "100", "/L", "APPLICATION", "/SO", std::string(kProgramName),
          "/D",          shown};
}

void eventLog(std::string_view text) { record("eventlog.jsonl", base::OrderedJson(eventCreateArgs(text))); }

void toast(std::string_view title, std::string_view text) {
  record("toasts.jsonl", base::OrderedJson{{"title", std::string(title)}, {"text", std::string(text)}});
}

}  // namespace quorvane::backupcli
