// Signs of ransomware between two file lists of one volume: renamed
// extensions, known ransomware extensions and names new in many folders.
// This only counts; judging the figures is the caller's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs {

// A name that is new in many folders.
struct Note {
  std::string Name;
  int Dirs = 0;
  bool Pattern = false;  // the name looks like a ransom note
  bool operator==(const Note&) const = default;
};
inline auto JsonFieldsOf(const Note*) {
  using base::JsonField;
  return std::tuple{JsonField{"name", &Note::Name}, JsonField{"dirs", &Note::Dirs},
                    JsonField{"pattern", &Note::Pattern}};
}
// A template so that ordered JSON keeps the keys in this order.
template <class J>
void to_json(J& j, const Note& n) {
  j = J(base::EncodeFields(n));
}

struct Activity {
  int64_t Files = 0;
  int64_t New = 0;
  int64_t Changed = 0;
  int64_t Deleted = 0;
  int64_t ExtChanged = 0;
  int64_t KnownExt = 0;
  std::vector<Note> Notes;            // at most 5
  std::vector<std::string> Examples;  // at most 3

  // Adds another volume's figures into these.
  void Add(const Activity& other);
};

Activity Compare(const std::vector<Info>& previous, const std::vector<Info>& current);
bool LooksLikeNote(std::string_view name);

}  // namespace quorvane::ntfs
