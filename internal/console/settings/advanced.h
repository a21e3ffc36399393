// The checks of the advanced settings of a backup: label, exclusions,
// retention counts, stale age, speed limit and update channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::settings {

// The advanced settings of a computer's backups, as they stand in
// config.json (the configuration record carries them as its base).
struct Advanced {
  std::string label;
  std::vector<std::string> exclude;
  int64_t keepDays = 0;
  int64_t keepWeeks = 0;
  int64_t keepMonths = 0;
  bool verifyAfter = false;
  int64_t staleDays = 0;
  bool fullSpeed = false;
  int64_t limitMBps = 0;
  std::string load;
  std::string channel;
};

// Trims label and channel and replaces exclude by its cleaned list; the
// first rule broken is the problem.
std::optional<base::Error> checkAdvanced(Advanced& a);

// Code points of a UTF-8 text and whether it holds a control character
// (U+0000-U+001F, U+007F-U+009F).
size_t codePoints(std::string_view s);
bool hasControl(std::string_view s);

}  // namespace quorvane::settings
