// Target addresses: the one line of text that names a storage target, to
// the storage-target record and back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/archive/target.h"
#include "internal/base/error.h"

namespace quorvane::keys {

// Asks for the target's secret with the prompt given. The command line
// shows the prompt and reads with echo off (failing at the end of input);
// the service answers with the secret sent along.
using AskFunc = std::function<base::Result<std::string>(std::string_view prompt)>;

struct Addressed {
  std::string secret;
  archive::Target target;  // without password
};

// Parses and checks an address, then asks for its secret (at most once,
// only after every check passed).
[[nodiscard]] base::Result<Addressed> targetOf(std::string_view address, std::string_view hostKey,
                                               const AskFunc& ask);
// The common checks of a remote target.
[[nodiscard]] base::Status checkRemote(const archive::Target& t);
// 1 to 65535, else -1.
int portOf(std::string_view text);
// Whether the text looks like one line of an SSH public key.
bool hostKeyShape(std::string_view text);
// The prompt for a target's secret; empty for a folder, which has none.
std::string secretPrompt(const archive::Target& t);
// The address text of a record.
std::string describeTarget(const archive::Target& t);
// A short text for people.
std::string placeText(const archive::Target& t);

// Platform: whether a folder target lies on the volume the system runs
// from (the disk being backed up). Windows paths are mapped to this
// machine's folders first; a path that maps nowhere is not on it.
bool onSystemVolume(std::string_view path);

}  // namespace quorvane::keys
