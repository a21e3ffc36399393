/*
 * Asks questions on the console, plain or with hidden input, through one shared reader whose
 * buffer carries what was read past a line end over to the next question.
 */
#include "cmd/quorvane-backup/console.h"

#include <cstring>
#include <iostream>

#include "internal/base/strings.h"

namespace quorvane::backupcli {

// The line keeps its newline, so an empty string means the input has ended. A failed read counts
// as the end too, and no further read follows it.
std::string LineReader::readLine() {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const char* from = buf_.data() + start_;
      const void* nl = std::memchr(from, '\n', end_ - start_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : end_ - start_;
      line.append(from, take);
      start_ += take;
      if (nl) return line;
    }
    if (ended_) return line;
    auto n = src_->Read(buf_);
    if (!n || *n == 0) {
      ended_ = true;
      return line;
    }
    start_ = 0;
    end_ = *n;
  }
}

namespace {
std::string_view dropBOM(std::string_view s) {
  if (s.size() > 2 && s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}
}  // namespace

Console& stdConsole() {
  static LineReader reader(stdinSource());
  static Console c{&reader, &std::cout, &hideStdinEcho};
  return c;
}

std::string ask(std::string_view prompt, Console& c) {
  *c.out << prompt << std::flush;
  std::string line = c.in->readLine();
  return std::string(base::TrimSpace(dropBOM(line)));
}

std::string askSecret(std::string_view prompt, Console& c) {
  *c.out << prompt << std::flush;
  std::string line;
  {
    auto hidden = c.hideInput ? c.hideInput() : nullptr;
    line = c.in->readLine();
    // The Enter was not echoed.
    *c.out << '\n' << std::flush;
  }
  // Only the line end goes, not spaces as in ask(), since they may belong to the secret.
  std::string_view s = line;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(dropBOM(s));
}

}  // namespace quorvane::backupcli
