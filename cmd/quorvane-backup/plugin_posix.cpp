#include "cmd/quorvane-backup/plugin.h"

namespace quorvane::backupcli {

// Programs here carry no file extension.
std::string programFile(std::string_view name) { return std::string(name); }

}  // namespace quorvane::backupcli
