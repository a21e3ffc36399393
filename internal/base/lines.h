// Reading a program's input line by line: the console's prompts and the
// plugin's request and cancel lines share this one buffered reader.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::base {

// A source of input bytes. Read gives some bytes, 0 at the end of input; a
// stop request may end a wait early.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf, std::stop_token stop) = 0;
};

// A buffered reader of lines over a ByteSource. Lines have no length limit
// of their own; the buffer only sets the size of each read, and bytes read
// ahead stay for the next line.
class LineReader {
 public:
  LineReader(ByteSource& src, size_t bufSize) : src_(&src), buf_(bufSize) {}
  LineReader(std::unique_ptr<ByteSource> src, size_t bufSize)
      : owned_(std::move(src)), src_(owned_.get()), buf_(bufSize) {}
  // The bytes up to and including the next line feed. At the end of input,
  // or after a read error, what was read (possibly nothing), and AtEnd()
  // is then true.
  std::string ReadLine(std::stop_token stop = {});
  // True once the input has ended (or failed) and every byte was read.
  bool AtEnd() const { return ended_ && start_ >= end_; }

 private:
  std::unique_ptr<ByteSource> owned_;
  ByteSource* src_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool ended_ = false;
};

}  // namespace quorvane::base
