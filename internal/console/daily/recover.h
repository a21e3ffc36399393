// Whole-computer recovery from the start medium: a dialogue in the console
// that finds the repository, unlocks it, lets the person choose a point, a
// saved disk and the disk of this computer to overwrite, and restores it
// through the plugin after a typed confirmation. It uses no configuration,
// secret store or service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/console/shell/console.h"

namespace quorvane::daily {

// The address remembered on a stick ("quorvane\target.json").
struct RememberedTarget {
  std::string where;
  std::string hostKey;  // an authorized-keys line; may be empty
};
// The first remembered address on the drives C to Z.
std::optional<RememberedTarget> rememberedOnStick();

struct LocalDisk {
  int number = 0;
  int64_t size = 0;
  std::string label;
};

// The command `recover`.
[[nodiscard]] base::Status recoverDisk(const std::vector<std::string>& args, shell::Console& c = shell::stdConsole());

// Prints the drive table; gives the folders that hold a repository's key
// folder, in the order found.
std::vector<std::string> showDrives(shell::Console& c);
// Asks until an empty answer (the default) or a number from 1 to max.
[[nodiscard]] base::Result<int> chooseNumber(std::string_view prompt, int def, int max, shell::Console& c);
// The disks of this computer, through the plugin's check.
[[nodiscard]] base::Result<std::vector<LocalDisk>> localDisks();
// "\\server\share" of "\\server\share\folder"; shorter paths unchanged.
std::string shareOf(std::string_view path);
bool dirExists(std::string_view path);
// "SHA256:" and the unpadded base64 of the key's SHA-256, for one
// authorized-keys line; empty when the line holds no key.
std::string hostKeyFingerprint(std::string_view line);

// Platform: the label and total size of a drive root ("D:\"); none when
// the drive has no readable volume.
struct DriveInfo {
  std::string label;
  int64_t total = 0;
};
std::optional<DriveInfo> driveInfo(std::string_view root);
// Platform: makes this computer's drives reachable by their letters.
[[nodiscard]] base::Status useDrives();

}  // namespace quorvane::daily
