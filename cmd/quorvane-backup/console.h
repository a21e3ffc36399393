// Console prompts and the console's own settings.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::backupcli {

// A source of input bytes; Read gives 0 at the end of input.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// One buffered reader of 4096 bytes over the input, shared by every prompt
// of a process so that input typed ahead is not lost between two prompts.
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<ByteSource> src) : src_(std::move(src)), buf_(4096) {}
  // Bytes up to and including the next line feed; a read error or the end
  // of input gives what was read (possibly nothing).
  std::string readLine();
  // True once the input has ended (or failed) and every byte was read.
  bool atEnd() const { return ended_ && start_ >= end_; }

 private:
  std::unique_ptr<ByteSource> src_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool ended_ = false;
};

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

}  // namespace quorvane::backupcli
