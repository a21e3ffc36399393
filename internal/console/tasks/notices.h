// Notices to the people of the computer outside the console: entries of
// the Windows Application event log and toast notifications. This platform
// has neither, so each is recorded as one JSON line in the data folder's
// `events` folder, in the form the Windows calls get it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::tasks {

// The folder of the recorded notices.
std::string noticesDir();

// The first `max` characters (code points) of a UTF-8 text, followed by
// " …" when it was longer.
std::string cutChars(std::string_view text, size_t max);

// The command line that writes an error entry with event id 100 under the
// program's source; the text is cut to 900 characters plus " …".
std::vector<std::string> eventCreateArgs(std::string_view text);
// Writes the entry; failures are ignored.
void eventLog(std::string_view text);

// Entries of other ids and types under the program's source (the
// service's changes and restarts), written as eventLog writes its own.
enum class EventType { Information, Error };
std::vector<std::string> eventEntryArgs(int id, EventType type, std::string_view text);
void eventEntry(int id, EventType type, std::string_view text);


// The PowerShell script that shows a toast with the title and text; both
// are made safe inside its single-quoted XML string.
std::string toastScript(std::string_view title, std::string_view text);
// The command line that runs the script.
std::vector<std::string> toastArgs(std::string_view title, std::string_view text);
// Shows a notification; its failure is given back.
[[nodiscard]] base::Status toast(std::string_view title, std::string_view text);

}  // namespace quorvane::tasks
