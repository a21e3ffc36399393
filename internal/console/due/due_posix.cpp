#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/console/due/due.h"
#include "internal/console/tasks/notices.h"

namespace quorvane::due {

using settings::writeFileAtomic;
using tasks::noticesDir;

base::Status ejectTarget(const archive::Target& t) {
  // Disks here are files and folders that nobody unplugs; the request is
  // recorded as the eject call would get it.
  std::string path = (std::filesystem::path(noticesDir()) / "ejects.jsonl").string();
  auto old = base::ReadFile(path);
  std::string text = old && old->size() < (1 << 20) ? *old : std::string();
  text += base::JsonLine(base::OrderedJson{{"path", t.Path}}) + "\n";
  return writeFileAtomic(path, text);
}

}  // namespace quorvane::due
