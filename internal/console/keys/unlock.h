// Working on an existing repository's key file: connecting this computer
// (unlock), a new password, and showing the backup key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/target.h"
#include "internal/base/error.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/console.h"
#include "internal/tarvo/keyfile.h"

namespace quorvane::keys {

// The master key from what the user typed: the password, else the
// recovery code.
[[nodiscard]] base::Result<tarvo::MasterKey> openWithEither(const tarvo::KeyFile& f, std::string_view typed);

// Connects this computer to the repository at `t`: rewrites config.json
// (target, key file, defaults) and the secret store. `current` may be the
// empty configuration of a computer never set up.
[[nodiscard]] base::Result<settings::Config> openRepository(std::string_view secret, std::string_view passwordOrCode,
                                                            std::string_view sources, settings::Config current,
                                                            const archive::Target& t);

// Seals the master key for a new password into a new key file and removes
// the old one; gives the recovery code text, always empty (the code stays).
[[nodiscard]] base::Result<std::string> rewrapKey(std::string_view backupKey, std::string_view targetPassword,
                                                  std::string_view oldSecret, std::string_view newPassword,
                                                  settings::Config cfg, const archive::Target& t);

// The commands `unlock`, `password` and `export-key`.
[[nodiscard]] base::Status unlock(const std::vector<std::string>& args, shell::Console& c = shell::stdConsole());
[[nodiscard]] base::Status changePassword(const std::vector<std::string>& args,
                                          shell::Console& c = shell::stdConsole());
[[nodiscard]] base::Status exportKey(const std::vector<std::string>& args, shell::Console& c = shell::stdConsole());

}  // namespace quorvane::keys
