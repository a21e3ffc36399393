// The NTFS change journal of a volume: its identity and positions, and the
// records between two positions.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::win {

struct Journal {
  uint64_t ID = 0;
  int64_t FirstUsn = 0;
  int64_t NextUsn = 0;
  bool operator==(const Journal&) const = default;
};
inline auto JsonFieldsOf(const Journal*) {
  using base::JsonField;
  return std::tuple{JsonField{"id", &Journal::ID}, JsonField{"firstUsn", &Journal::FirstUsn},
                    JsonField{"nextUsn", &Journal::NextUsn}};
}
template <class J>
void to_json(J& j, const Journal& v) {
  j = J(base::EncodeFields(v));
}

inline constexpr base::Sentinel ErrNoJournal{"win: the volume has no change journal"};
inline constexpr base::Sentinel ErrJournalGone{"win: change journal records are gone"};
// A record inside the asked range cannot be read, or the journal ends
// before the asked position: the walk cannot vouch for what changed.
inline constexpr base::Sentinel ErrJournalDamaged{"win: change journal cannot be read to the asked position"};

inline constexpr uint32_t kUsnReasonClose = 0x80000000;

[[nodiscard]] base::Result<Journal> QueryJournal(std::string_view volume);

// Calls `record` with (file reference, parent reference, reason) for every
// record from `from` up to, not including, `to`, in journal order.
using JournalRecordFn = std::function<void(uint64_t file, uint64_t parent, uint32_t reason)>;
[[nodiscard]] base::Status ReadJournal(std::string_view volume, uint64_t id, int64_t from, int64_t to,
                                       const JournalRecordFn& record);

}  // namespace quorvane::win
