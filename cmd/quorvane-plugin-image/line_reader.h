#pragma once

#include <string>

#include "cmd/quorvane-plugin-image/protocol.h"

namespace quorvane::pluginimage {

// A buffered reader of lines over a Reader, with a 1 MiB buffer. Lines have
// no length limit of their own.
class LineReader {
 public:
  explicit LineReader(Reader& r) : r_(r), buf_(1 << 20) {}
  // Reads up to and including the next line feed. Gives the bytes read
  // (possibly without a line feed at the end of input) and whether the
  // input ended or failed after them.
  struct Line {
    std::string bytes;
    bool ended = false;
  };
  Line readLine(std::stop_token stop = {});

 private:
  Reader& r_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace quorvane::pluginimage
