// Library `settings`: the data folder and the configuration kept in it:
// config.json with its plan records and advanced settings, and the chosen
// language.
//
// The data folder, its public subfolder, atomic writes and the
// configuration record kept in config.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"
#include "internal/console/settings/advanced.h"
#include "internal/console/settings/plans.h"

namespace quorvane::settings {

// The program's name in texts and hints, and its display name.
inline constexpr std::string_view kProgramName = "quorvane-backup-qov";
inline constexpr std::string_view kDisplayName = "quorvane backup Zumbrell";

// QUORVANE_TARVO_HOME when set and not empty, else the machine's data folder.
std::string baseDir();
// The public subfolder of the data folder (created by others).
std::string publicDir();
// The file in the public folder when that folder exists, else in the data
// folder; looked up on every call since the public folder may appear later.
std::string publicPath(std::string_view name);
std::string secretsPath();
std::string stateDir();

// Writes a whole file so that readers and concurrent writers never see a
// mix: folders made with mode 0700, the file written under a name of its own
// with mode 0600 and renamed over the final name.
[[nodiscard]] base::Status writeFileAtomic(const std::string& path, std::string_view data);

// config.json. The whole-computer plan lives in the top-level fields
// (sources, exclude, keep_points, keepDays, keepWeeks, keepMonths, schedule,
// staleDays, imageName); folder plans are `jobs`. The advanced settings
// (label, exclude, keep counts, stale age, speed, load, channel) are the
// record their check works on.
struct Config : Advanced {
  // The storage-target record, stored without its password.
  base::OrderedJson target;
  // Absent is written as null; an empty list as [].
  std::optional<std::vector<std::string>> sources;
  int64_t keepPoints = 0;
  std::string device;
  std::string keyFile;
  // When the repository was set up; unset is the zero time.
  std::optional<base::TimePoint> created;
  std::optional<base::OrderedJson> schedule;
  bool noCatchUp = false;
  bool wake = false;
  bool ransomCheckOff = false;
  bool autoPruneOff = false;
  bool autoVerifyOff = false;
  bool notifyOff = false;
  std::vector<BackupJob> jobs;
  bool noImage = false;
  std::string imageName;
};

base::OrderedJson ToJson(const Config& c);
// Reads the keys it knows; unknown keys are ignored, missing keys keep their
// zero values. The first wrong value ends decoding and is the error.
base::Status DecodeJson(const base::Json& j, Config& c);
// The file's text: indented by two spaces, no line end after the brace.
std::string encodeConfig(const Config& c);

// A computer that was never set up: config.json does not exist. Only this
// case may start from the empty configuration; a file that is there but does
// not read or decode must not be replaced by one.
inline constexpr base::Sentinel ErrNotSetUp{"config: not set up"};

// Loads config.json into `out`. A missing or unreadable file is the
// "not set up" error (ErrNotSetUp reachable only when it is missing); a
// decoding error is returned beside what was decoded.
[[nodiscard]] base::Status loadConfig(Config& out);
[[nodiscard]] base::Status saveConfig(const Config& c);

// Platform: the machine's data folder when QUORVANE_TARVO_HOME is unset.
std::string machineDataDir();

}  // namespace quorvane::settings
