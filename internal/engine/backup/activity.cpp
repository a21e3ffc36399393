#include "internal/engine/backup/activity.h"

#include <filesystem>
#include <optional>

#include "internal/base/file.h"
#include "internal/image/ntfs/catalog.h"

using namespace quorvane::protocol;
using quorvane::base::OrderedJson;


namespace quorvane::backup {

namespace {

// The previous list's bytes, or none when there is no readable file (as
// before the first backup of a volume). An oversized file reads as an
// empty one, which does not decode.
std::optional<std::string> previousList(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size > static_cast<uintmax_t>(kMaxSnapshotFile)) return std::string();
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

base::Status keep(const std::string& stateDir, const std::string& path, const std::vector<ntfs::Info>& list) {
  QV_ASSIGN(auto encoded, ntfs::EncodeSnapshot(list));
  QV_TRY(base::MkdirAll(stateDir, 0700));
  std::string_view bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  return base::WriteFileAtomic(path, bytes, 0600);
}

}  // namespace

FileActivity fileActivity(const std::string& stateDir, const FileLists& lists, Output& out) {
  FileActivity result;
  if (stateDir.empty()) return result;
  for (const auto& [stream, current] : lists) {
    const std::string path = stateDir + "/" + stream + ".cat";
    if (auto previous = previousList(path)) {
      auto decoded = ntfs::DecodeSnapshot(base::AsBytes(*previous));
      if (!decoded) {
        out.log("warn", stream + ": the previous file list is damaged; no comparison this time");
      } else {
        result.sum.Add(ntfs::Compare(*decoded, current));
        result.compared = true;
      }
    }
    if (auto st = keep(stateDir, path, current); !st) {
      out.log("warn", stream + ": the file list for the next comparison could not be kept: " + st.error().Message());
    }
  }
  return result;
}

OrderedJson activityResult(bool compared, int64_t dataBytes, int64_t denseBytes, const ntfs::Activity& a) {
  OrderedJson j = OrderedJson::object();
  j["new_bytes"] = dataBytes;
  j["dense_bytes"] = denseBytes;
  j["compared"] = compared;
  if (!compared) return j;
  j["files"] = a.Files;
  j["files_new"] = a.New;
  j["files_changed"] = a.Changed;
  j["files_deleted"] = a.Deleted;
  j["ext_changed"] = a.ExtChanged;
  j["known_ext"] = a.KnownExt;
  if (!a.Examples.empty()) j["ext_examples"] = a.Examples;
  if (!a.Notes.empty()) {
    OrderedJson notes = OrderedJson::array();
    for (const auto& n : a.Notes) {
      OrderedJson one;
      to_json(one, n);
      notes.push_back(one);
    }
    j["notes"] = notes;
  }
  return j;
}

}  // namespace quorvane::backup
