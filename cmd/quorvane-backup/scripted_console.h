// Test helper: a console whose input is a fixed text and whose output is
// kept, for driving the dialogues of the key commands.
#pragma once

#include <cstring>
#include <sstream>
#include <string>

#include "cmd/quorvane-backup/console.h"

namespace quorvane::backupcli::testing {

class stringSource : public byteSource {
 public:
  explicit stringSource(std::string text) : text_(std::move(text)) {}
  // Hands out at most a few bytes at a time, as a pipe may.
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), text_.size() - pos_, size_t(7)});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

struct scriptedConsole {
  explicit scriptedConsole(std::string input)
      : reader(std::make_unique<stringSource>(std::move(input))), con{&reader, &out, nullptr} {}
  lineReader reader;
  std::ostringstream out;
  console con;
};

}  // namespace quorvane::backupcli::testing
