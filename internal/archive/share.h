// Network shares of local targets: connecting a share with an account, the
// mapping of Windows error codes to target problems, and the probe of the
// SMB port that tells a host without file sharing from an unknown one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/target.h"

namespace quorvane::archive {

inline constexpr uint16_t kSMBPort = 445;

// "\\host\share" for a UNC path ("\\host\share\..."), else "". Forward
// slashes are not recognised.
std::string shareOf(std::string_view path);

// Connects the share of a local target's path with its account. Nothing is
// done when the path names no share or the user name is empty.
[[nodiscard]] std::optional<base::Error> connectShare(const Target& target);

// The problem for a Windows error code of a share connection.
base::Error shareProblem(std::string_view share, uint32_t code);

// The problem for a failure to make a local or UNC target folder.
base::Error localProblem(std::string_view path, const base::Error& err);

// True when the share's host name resolves but nothing answers on the SMB
// port of its first address within 1.5 seconds.
bool reachableWithoutShares(std::string_view share, uint16_t port = kSMBPort);

// The Windows NETRESOURCE record of a share connection.
struct NetResource {
  uint32_t Scope = 0;
  uint32_t Type = 0;
  uint32_t DisplayType = 0;
  uint32_t Usage = 0;
  const char16_t* LocalName = nullptr;
  const char16_t* RemoteName = nullptr;
  const char16_t* Comment = nullptr;
  const char16_t* Provider = nullptr;
};
inline constexpr uint32_t kResourceTypeDisk = 1;

// UTF-16 of a text for the system's wide-string calls; a text holding a NUL
// cannot be passed and gives nothing. Invalid UTF-8 becomes U+FFFD.
std::optional<std::u16string> toUTF16(std::string_view s);

// The system's share connection (WNetAddConnection2W): its result code.
// This machine has no Windows networking: a share counts as connected when
// its root is mapped to a local folder, else the network name is unknown
// (67). Tests script the result.
uint32_t wnetAddConnection2(const NetResource& res, const char16_t* password, const char16_t* user, uint32_t flags);

// The system's message text for a Windows error code.
std::string systemMessage(uint32_t code);

// Scripting of the share layer for tests.
namespace netlayer {
// One call of wnetAddConnection2 while a script is set, as it was made (the
// password is not kept).
struct Call {
  uint32_t Type = 0;
  std::optional<std::u16string> RemoteName;
  std::optional<std::u16string> User;
  bool PasswordGiven = false;
  bool OnlyTypeAndRemote = false;  // every other field of the record was zero
  uint32_t Flags = 0;
};
using Script = std::function<uint32_t(const NetResource& res, const char16_t* password, const char16_t* user)>;
// Replaces the machine's behaviour; an empty script restores it.
void SetScript(Script script);
std::vector<Call> Calls();
void ClearCalls();
// The port the share problem mapping probes (445 unless a test moves it).
void SetProbePort(uint16_t port);
uint16_t ProbePort();
}  // namespace netlayer

}  // namespace quorvane::archive
