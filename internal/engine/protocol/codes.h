// The codes of the plugin's failures. A failure is a base::Error made with
// base::Error::Coded(code, message, retryable); the result line carries its
// Code(), Message() and Retryable() as they are.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/archive/target.h"
#include "internal/base/error.h"

namespace quorvane::protocol {

// The codes a target problem carries through unchanged.
using archive::CodeAuth;
using archive::CodeAuthFailed;
using archive::CodeHostKey;
using archive::CodeHostUnknown;
using archive::CodeInvalidParams;
using archive::CodeNoAccess;
using archive::CodeNoSMB;
using archive::CodeShareUnknown;
using archive::CodeUnreachable;
using archive::CodeUnsupported;

// A failure that trying again does not mend.
inline base::Error coded(std::string_view code, std::string message) {
  return base::Error::Coded(code, std::move(message), false);
}

// The plugin's own codes.
inline constexpr std::string_view CodeBusy = "target_busy";
inline constexpr std::string_view CodeCancelled = "cancelled";
inline constexpr std::string_view CodeInternal = "internal";
inline constexpr std::string_view CodeNotReady = "not_ready";
inline constexpr std::string_view CodeVerifyFailed = "verify_failed";
inline constexpr std::string_view CodeNotFound = "not_found";
// A step of the system (shadow copies, a device, a Windows tool) failed.
inline constexpr std::string_view CodeProviderError = "provider_error";
// A disk or device of this computer that cannot be read or opened.
inline constexpr std::string_view CodeDeviceNoAccess = "no_access";
inline constexpr std::string_view CodeNothingChosen = "nothing_chosen";
// The shadow-copy service's diagnosis, asked for instead of a backup.
inline constexpr std::string_view CodeDiagnosis = "diagnosis";

// The failure of an operation stopped by a cancel line.
inline base::Error cancelledFailure() { return coded(CodeCancelled, "cancelled"); }

}  // namespace quorvane::protocol
