#include "internal/console/engineclient/plugin.h"

#include <unistd.h>

namespace quorvane::engineclient {

// Programs here carry no file extension.
std::string programFile(std::string_view name) { return std::string(name); }

bool stdoutIsTerminal() { return ::isatty(1) == 1; }

}  // namespace quorvane::engineclient
