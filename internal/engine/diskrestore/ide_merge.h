// Makes an old Windows (before build 6000) start on the common IDE
// controllers after a restore onto other hardware: the four IDE driver
// files made present, and the registry entries that bind the controllers
// to them imported into every control set of the restored system hive.
#pragma once

#include <string>
#include <string_view>

#include "internal/engine/diskrestore/windows_tools.h"
#include "internal/engine/protocol/protocol.h"

namespace quorvane::diskrestore {

using protocol::Output;

// `root` is a drive letter followed by ":\".
[[nodiscard]] base::Status mergeIDE(WindowsTools& tools, const std::string& root, Output& out);
[[nodiscard]] base::Status expandDriver(WindowsTools& tools, const std::string& root, const std::string& file,
                                        const std::string& driversFolder);
// Appends the entries of one control set (its key in the loaded hive).
void writeMergeIDE(std::string& text, const std::string& controlSet);
// The registry file's hex(2) form of a text: UTF-16LE with a final NUL,
// bytes as two lower-case hex digits separated by commas.
std::string regExpandHex(std::string_view text);
// UTF-16LE bytes behind the byte-order mark FF FE.
std::string utf16LE(std::string_view text);

}  // namespace quorvane::diskrestore
