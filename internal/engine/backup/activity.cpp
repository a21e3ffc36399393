/*
 * Compares each stream's current file list with the snapshot kept by an earlier run, adds up the
 * differences, and then stores the current list in the snapshot's place. Within a stream the
 * reading must come before the storing, as both use the same path. Trouble with one stream becomes
 * a warning and the loop goes on, so the other streams still count. The sum is finally turned into
 * the JSON record of the backup's result.
 */
#include "internal/engine/backup/activity.h"

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
  // Checked before reading, so a huge file is not loaded into memory. The empty string, unlike
  // none, makes the caller log the damage warning instead of taking this for a first backup.
  if (size > static_cast<uintmax_t>(kMaxSnapshotFile)) return std::string();
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

base::Status keep(const std::string& stateDir, const std::string& path, const std::vector<ntfs::Info>& list) {
  // Encoding comes first: a list that cannot be encoded returns here, with the folder and the old
  // snapshot untouched.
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
    // No previous list is the normal first run, so it passes without a warning and leaves
    // `compared` as it is.
    if (auto previous = previousList(path)) {
      auto decoded = ntfs::DecodeSnapshot(base::AsBytes(*previous));
      if (!decoded) {
        out.log("warn", stream + ": the previous file list is damaged; no comparison this time");
      } else {
        result.sum.Add(ntfs::Compare(*decoded, current));
        // One compared stream is enough to set this, so the sum may cover fewer streams than
        // `lists` holds.
        result.compared = true;
      }
    }
    // Also done after a damaged list, which gives the next backup a whole one to compare with.
    if (auto st = keep(stateDir, path, current); !st) {
      out.log("warn", stream + ": the file list for the next comparison could not be kept: " + st.error().Message());
    }
  }
  return result;
}

namespace {
// The activity of the backup's result. The file figures are there only
// when the catalogs were compared.
struct ActivityRecord {
  int64_t newBytes = 0, denseBytes = 0;
  bool compared = false;
  // Optional, so that OmitEmpty drops a figure that was not set but still writes a counted zero as
  // 0.
  std::optional<int64_t> files, filesNew, filesChanged, filesDeleted, extChanged, knownExt;
  std::vector<std::string> extExamples;
  std::vector<ntfs::Note> notes;
};
inline auto JsonFieldsOf(const ActivityRecord*) {
  using base::FieldRule;
  using base::JsonField;
  using A = ActivityRecord;
  constexpr auto E = FieldRule::OmitEmpty;
  // The order here is the order of the keys in the JSON, which the tests compare byte for byte.
  return std::tuple{JsonField{"new_bytes", &A::newBytes},        JsonField{"dense_bytes", &A::denseBytes},
                    JsonField{"compared", &A::compared},         JsonField{"files", &A::files, E},
                    JsonField{"files_new", &A::filesNew, E},     JsonField{"files_changed", &A::filesChanged, E},
                    JsonField{"files_deleted", &A::filesDeleted, E}, JsonField{"ext_changed", &A::extChanged, E},
                    JsonField{"known_ext", &A::knownExt, E},     JsonField{"ext_examples", &A::extExamples, E},
                    JsonField{"notes", &A::notes, E}};
}
}  // namespace

OrderedJson activityResult(bool compared, int64_t dataBytes, int64_t denseBytes, const ntfs::Activity& a) {
  ActivityRecord r;
  r.newBytes = dataBytes;
  r.denseBytes = denseBytes;
  r.compared = compared;
  // Without a comparison the figures stay unset even when `a` holds some, so a reader cannot
  // mistake "not compared" for "nothing changed".
  if (compared) {
    r.files = a.Files;
    r.filesNew = a.New;
    r.filesChanged = a.Changed;
    r.filesDeleted = a.Deleted;
    r.extChanged = a.ExtChanged;
    r.knownExt = a.KnownExt;
    r.extExamples = a.Examples;
    r.notes = a.Notes;
  }
  return base::EncodeFields(r);
}

}  // namespace quorvane::backup
