// Library `keys`: keys and secrets: the repository's key files, the local
// secret store, storage targets, setting up and unlocking.
//
// The repository's key files at the target, setting a repository up, and
// the session every repository command starts with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/target.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/console.h"
#include "internal/tarvo/keyfile.h"

namespace quorvane::keys {

// The program folder at the target's root and the folder of key files.
inline constexpr std::string_view kKeyDir = "quorvane-backup/keys";
// The folder the repository itself lives in.
inline constexpr std::string_view kRepoDir = "image";

// Whether a name is a key file's: the UTC time of writing as
// YYYYMMDDTHHMMSSZ and ".json". Nothing else in the folder counts.
bool keyFileName(std::string_view name);
// The name of a key file written at `t`.
std::string keyFileNameAt(base::TimePoint t);

struct KeyFileAt {
  tarvo::KeyFile file;
  std::string name;  // relative to the target: "quorvane-backup/keys/<name>"
};

// The current key file: the greatest key-file name of the folder.
[[nodiscard]] base::Result<KeyFileAt> readKeyFile(const archive::Target& t);
// Writes a new key file, named by the time now; gives its relative name.
[[nodiscard]] base::Result<std::string> writeKeyFile(const tarvo::KeyFile& f, const archive::Target& t,
                                                     base::Clock& clock = base::RealClock());
// Removes a key file; failures are ignored.
void removeKeyFile(std::string_view name, const archive::Target& t);

// Set-up goes on only on a target that holds no key file and no
// repository; an unreachable target or an unreadable key folder stops it.
[[nodiscard]] base::Status noRepositoryYet(std::string_view secret, archive::Target t);

// Makes the key file at the target, config.json and the secret store;
// gives the recovery code.
[[nodiscard]] base::Result<std::string> createRepository(std::string_view secret, std::string_view sources,
                                                         int64_t keep, std::string_view password,
                                                         const archive::Target& t,
                                                         base::Clock& clock = base::RealClock());

// Shows the recovery code until the user types its third group.
[[nodiscard]] base::Status confirmCode(std::string_view code, shell::Console& c = shell::stdConsole());

// The `setup` command.
[[nodiscard]] base::Status setup(const std::vector<std::string>& args, shell::Console& c = shell::stdConsole());

struct SessionData {
  settings::Config cfg;
  archive::Target target;  // with its password
  std::string backupKey;
  std::string targetPassword;
};
// The configuration, the target with its stored password and the backup
// key. On an error `out` holds what could be read (the configuration).
[[nodiscard]] base::Status session(SessionData& out);

// The configured target, without password.
[[nodiscard]] base::Result<archive::Target> targetOfConfig(const settings::Config& c);

// The sources text of set-up and unlock: pieces split at "," as typed.
std::vector<std::string> splitSources(std::string_view text);
// Length in Unicode characters of UTF-8 text.
size_t runeCount(std::string_view text);
inline constexpr size_t kMinPassword = 12;
[[nodiscard]] base::Status checkNewPassword(std::string_view password);

// Prompts that end the command at the end of input instead of asking forever.
[[nodiscard]] base::Result<std::string> askOrEnd(std::string_view prompt, shell::Console& c);
[[nodiscard]] base::Result<std::string> askSecretOrEnd(std::string_view prompt, shell::Console& c);

// Platform: this computer's name; empty when it cannot be read.
std::string hostName();

}  // namespace quorvane::keys
