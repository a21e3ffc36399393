// Notices to the people of the computer outside the console: entries of
// the Windows Application event log and toast notifications. This platform
// has neither, so each is recorded as one JSON line in the data folder's
// `events` folder, in the form the Windows calls get it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::backupcli {

// The folder of the recorded notices.
std::string noticesDir();

// The command line that writes an error entry with event id 100 under the
// program's source; the text is cut to 900 bytes plus " …".
std::vector<std::string> eventCreateArgs(std::string_view text);
// Writes the entry; failures are ignored.
void eventLog(std::string_view text);

// Shows a notification; failures are ignored.
void toast(std::string_view title, std::string_view text);

}  // namespace quorvane::backupcli
