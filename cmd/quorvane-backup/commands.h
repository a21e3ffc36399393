// The console program's entry: the command table, the usage text and the
// rule that turns a command's result into the error line and exit code.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/console/engineclient/lock.h"

namespace quorvane::backupcli {

// A command's handler gets the arguments after the command name.
using Handler = std::function<base::Status(const std::vector<std::string>& args)>;
using CommandTable = std::map<std::string, Handler, std::less<>>;

// Exit codes: success, failure, wrong command line, a failure that may pass
// on a later try, and the backup lock held by another process (nothing was
// done, which the service's scheduler must tell apart from a failure).
inline constexpr int kExitOK = 0, kExitFailed = 1, kExitUsage = 2, kExitRetry = 3;
inline constexpr int kExitBusy = engineclient::kExitBusy;

// The table of every command, built at each start; `out` is where inline
// commands such as `version` print.
CommandTable commands(std::ostream& out);

void usage(std::ostream& out);

// Dispatches one command line (program name removed) through the table and
// gives the exit code. Errors go to `err` as "Fehler:" and their text.
int dispatch(const std::vector<std::string>& args, const CommandTable& table, std::ostream& out, std::ostream& err);

// The whole start of the program: console, language, then dispatch.
int programMain(const std::vector<std::string>& args);

}  // namespace quorvane::backupcli
