/*
 * Writes a prompt, flushes it so that it shows before the read waits, and returns one cleaned line
 * from the console's reader.
 */
#include "internal/console/shell/console.h"

#include <cstring>
#include <iostream>

#include "internal/base/strings.h"

namespace quorvane::shell {

namespace {
std::string_view dropBOM(std::string_view s) {
  if (s.size() > 2 && s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}
}  // namespace

Console& stdConsole() {
  static LineReader reader(stdinSource(), kConsoleBuffer);
  static Console c{&reader, &std::cout, &hideStdinEcho};
  return c;
}

std::string ask(std::string_view prompt, Console& c) {
  *c.out << prompt << std::flush;
  std::string line = c.in->ReadLine();
  // The mark goes first, so that blanks behind it come to the front and are trimmed.
  return std::string(base::TrimSpace(dropBOM(line)));
}

std::string askSecret(std::string_view prompt, Console& c) {
  *c.out << prompt << std::flush;
  std::string line;
  {
    // Lives until the block ends, when its destructor restores echo; null means reading without
    // echo control.
    auto hidden = c.hideInput ? c.hideInput() : nullptr;
    line = c.in->ReadLine();
    // The Enter was not echoed.
    *c.out << '\n' << std::flush;
  }
  std::string_view s = line;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(dropBOM(s));
}

}  // namespace quorvane::shell
