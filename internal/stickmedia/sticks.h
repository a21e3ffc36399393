// USB sticks: which of the computer's disks may be written, finding the
// chosen one again, and the folders and description files kept on a stick
// below its folder "quorvane". Everything read from a stick is untrusted:
// sizes are bounded and no link on it is followed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quorvane::stickmedia {

// One disk as the listing gives it.
struct Disk {
  int Number = 0;
  std::string BusType;
  std::string FriendlyName;
  std::string SerialNumber;
  int64_t Size = 0;
  bool IsBoot = false;
  bool IsSystem = false;
  std::string Location;
  std::vector<std::string> Letters;  // "E:"
};
inline auto JsonFieldsOf(const Disk*) {
  using base::JsonField;
  return std::tuple{JsonField{"Number", &Disk::Number},         JsonField{"BusType", &Disk::BusType},
                    JsonField{"FriendlyName", &Disk::FriendlyName}, JsonField{"SerialNumber", &Disk::SerialNumber},
                    JsonField{"Size", &Disk::Size},             JsonField{"IsBoot", &Disk::IsBoot},
                    JsonField{"IsSystem", &Disk::IsSystem},     JsonField{"Location", &Disk::Location},
                    JsonField{"Letters", &Disk::Letters}};
}

// A stick that may be written, in the form sent to callers.
struct Target {
  int disk = 0;
  std::string serial;
  int64_t size_bytes = 0;
  std::string model;
  std::vector<std::string> letters;
  bool test = false;  // the test disk image, not a USB stick
};
inline auto JsonFieldsOf(const Target*) {
  using base::FieldRule;
  using base::JsonField;
  return std::tuple{JsonField{"disk", &Target::disk},         JsonField{"serial", &Target::serial},
                    JsonField{"size_bytes", &Target::size_bytes}, JsonField{"model", &Target::model},
                    JsonField{"letters", &Target::letters},   JsonField{"test", &Target::test, FieldRule::OmitEmpty}};
}

inline constexpr int64_t kMaxStickSize = int64_t{1} << 40;  // 1 TiB
inline constexpr size_t kMaxResultFile = 1 << 20;           // an ergebnis file
inline constexpr size_t kMaxDescription = 1 << 20;          // stick.json, transport.json, sicherung-*.json
inline constexpr size_t kMaxFolderFiles = 10000;             // names looked at in one stick folder

base::Json ToJson(const Target& t);
base::Json ToJson(const Disk& d);

// The computer's disks (on this machine, from the machine description).
[[nodiscard]] base::Result<std::vector<Disk>> ListDisks();
// The disks that may be written, in the order of the listing.
std::vector<Target> Sticks(const std::vector<Disk>& disks, std::string_view testImage);
// The target of that number and size whose serial equals the trimmed one.
std::optional<Target> Find(const std::vector<Target>& targets, int number, std::string_view serial, int64_t size);

// One result object per readable point folder on the sticks.
std::vector<base::Json> Results(const std::vector<Target>& targets);
// The point folder's result object, or none when stick.json is unreadable.
std::optional<base::Json> ReadPointFolder(const std::string& folder);

struct TransportCheck {
  std::string id;
  int devices = 0;
};
[[nodiscard]] base::Result<TransportCheck> CheckTransport(std::string_view description);
[[nodiscard]] base::Status WriteTransport(std::string_view description, std::string_view letter,
                                          std::string_view plugin);
// The folder of one device's backups on a transport stick.
std::string BackupFolder(std::string_view root, std::string_view deviceID);
// The device ID as a folder name: every run of other characters than ASCII
// letters, digits, "_" and "-" becomes one "-".
std::string CleanDeviceID(std::string_view deviceID);

// Writes a file (Windows path) and forces it to the device.
[[nodiscard]] base::Status WriteSynced(const std::string& path, std::string_view data);
// Forces a volume ("E:") to the device; other forms do nothing.
[[nodiscard]] base::Status FlushVolume(std::string_view letter);

// Keeps the file systems behind drive letters ("E:") reachable while it
// lives. Windows mounts a stick's volumes by itself, so there it holds
// nothing; this machine mounts them for the holder's lifetime. A letter
// that cannot be reached stays unreachable: its files are not found.
// Without `writable` nothing can be written through them.
class LetterAccess {
 public:
  virtual ~LetterAccess() = default;
  // Ends the access and answers whether what was written through the
  // letters is on the sticks: a letter that cannot be let go (its file
  // system stays busy, its writing does not end) is an error. Dropping the
  // holder without it lets go as well, unchecked, for paths that fail anyway.
  [[nodiscard]] virtual base::Status Close() { return base::Ok(); }
};
std::unique_ptr<LetterAccess> ReachLetters(const std::vector<std::string>& letters, bool writable);

}  // namespace quorvane::stickmedia
