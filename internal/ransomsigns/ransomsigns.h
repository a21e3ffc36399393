// Signs of ransomware in a backup: the activity figures of one backup
// judged against the plan's recent backups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::ransomsigns {

// A file name that is new in many folders.
struct Note {
  std::string name;
  int64_t dirs = 0;
  bool pattern = false;  // the name looks like a ransom note
};

// What the plugin reports of one backup's activity.
struct Activity {
  int64_t new_bytes = 0;
  std::optional<int64_t> dense_bytes;
  int64_t packed_bytes = 0;
  bool compared = false;  // the next figures mean something only then
  int64_t files_changed = 0;
  int64_t files_deleted = 0;
  int64_t ext_changed = 0;
  int64_t known_ext = 0;
  std::vector<Note> notes;
  std::vector<std::string> ext_examples;
};

// One backup of the history.
struct Record {
  int64_t stored_bytes = 0;
  Activity activity;
};

struct Reason {
  std::string code;  // "size", "dense", "ext", "known_ext" or "notes"
  std::string text;
};

inline auto JsonFieldsOf(const Note*) {
  using base::JsonField;
  return std::tuple{JsonField{"name", &Note::name}, JsonField{"dirs", &Note::dirs},
                    JsonField{"pattern", &Note::pattern}};
}
inline auto JsonFieldsOf(const Activity*) {
  using base::FieldRule;
  using base::JsonField;
  using A = Activity;
  return std::tuple{JsonField{"new_bytes", &A::new_bytes},
                    JsonField{"dense_bytes", &A::dense_bytes, FieldRule::OmitEmpty},
                    JsonField{"packed_bytes", &A::packed_bytes, FieldRule::OmitZero},
                    JsonField{"compared", &A::compared},
                    JsonField{"files_changed", &A::files_changed},
                    JsonField{"files_deleted", &A::files_deleted},
                    JsonField{"ext_changed", &A::ext_changed},
                    JsonField{"known_ext", &A::known_ext},
                    JsonField{"notes", &A::notes, FieldRule::OmitEmpty},
                    JsonField{"ext_examples", &A::ext_examples, FieldRule::OmitEmpty}};
}
inline auto JsonFieldsOf(const Record*) {
  using base::JsonField;
  return std::tuple{JsonField{"stored_bytes", &Record::stored_bytes}, JsonField{"activity", &Record::activity}};
}
inline auto JsonFieldsOf(const Reason*) {
  using base::JsonField;
  return std::tuple{JsonField{"code", &Reason::code}, JsonField{"text", &Reason::text}};
}

base::OrderedJson ToJson(const Note& n);
base::OrderedJson ToJson(const Activity& a);
base::OrderedJson ToJson(const Record& r);
base::OrderedJson ToJson(const Reason& r);
base::Status DecodeJson(const base::Json& j, Note& n);
base::Status DecodeJson(const base::Json& j, Activity& a);
base::Status DecodeJson(const base::Json& j, Record& r);
base::Status DecodeJson(const base::Json& j, Reason& r);

// The figures of a backup result; what does not decode stays zero.
Record Parse(std::string_view result);

// The signs of `current` against the history (newest first; the first 10
// count). Empty: no sign.
std::vector<Reason> Judge(const std::vector<Record>& history, const Record& current);

// Sorts in place; the middle value, or the mean of the two middle ones.
// Needs at least one value.
double median(std::vector<double>& values);

inline constexpr size_t kHistoryKept = 10;

}  // namespace quorvane::ransomsigns
