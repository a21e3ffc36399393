// Library `shell`: the command shell of the console program: flags,
// console input and output, display texts, local times, API problems and
// the reading of outside texts. It knows nothing of backups.
//
// Console prompts and the console's own settings.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/lines.h"

namespace quorvane::shell {

using base::ByteSource;
using base::LineReader;

// The size of each read of the console's input. One LineReader is shared by
// every prompt of a process, so that input typed ahead is not lost between
// two prompts.
inline constexpr size_t kConsoleBuffer = 4096;

// Switches echo off on a terminal for its lifetime.
class EchoOff {
 public:
  virtual ~EchoOff() = default;
};

struct Console {
  LineReader* in;
  std::ostream* out;
  // Turns echo off on the input when it is a terminal; nullptr otherwise.
  std::unique_ptr<EchoOff> (*hideInput)();
};

// The console of this process: standard input and output.
Console& stdConsole();

// Prints the prompt and reads one line: byte-order mark and surrounding
// white space removed.
std::string ask(std::string_view prompt, Console& c = stdConsole());
// As ask, with echo off, keeping blanks inside and around the secret.
std::string askSecret(std::string_view prompt, Console& c = stdConsole());

// Platform: sets the console to UTF-8 where it has code pages.
void consoleUTF8();
// Platform: standard input as a byte source; echo control on a terminal.
std::unique_ptr<ByteSource> stdinSource();
std::unique_ptr<EchoOff> hideStdinEcho();
// Platform: echo control of a terminal given by its descriptor; nullptr
// when it is no terminal.
std::unique_ptr<EchoOff> hideEcho(int fd);

}  // namespace quorvane::shell
