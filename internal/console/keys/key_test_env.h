// Test helpers of the key commands: a console whose input is a fixed text
// and whose output is kept, and a target folder on a drive of its own.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/archive/target.h"
#include "internal/base/file.h"
#include "internal/base/winpath.h"
#include "internal/console/shell/console.h"
#include "tests/support/test_helpers.h"

namespace quorvane::keys::testing {

class StringSource : public shell::ByteSource {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  // Hands out at most a few bytes at a time, as a pipe may.
  base::Result<size_t> Read(std::span<char> buf, std::stop_token) override {
    size_t n = std::min({buf.size(), text_.size() - pos_, size_t(7)});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

struct ScriptedConsole {
  explicit ScriptedConsole(std::string input)
      : reader(std::make_unique<StringSource>(std::move(input)), shell::kConsoleBuffer), con{&reader, &out, nullptr} {}
  shell::LineReader reader;
  std::ostringstream out;
  shell::Console con;
};

// The drive Q: mapped to a folder on another volume than "/" (set-up refuses
// the system's own volume, so the folder lies in /dev/shm); the target is its
// folder Q:\Ablage.
class TargetDrive {
 public:
  TargetDrive() : q_("Q:", "qvdrive", "/dev/shm"), drive(q_.local), dir(drive + "/Ablage") {
    target.Type = "local";
    target.Path = where;
  }
  // The names in the target's key folder, sorted.
  std::vector<std::string> keyFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir) / "quorvane-backup" / "keys", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const std::string where = "Q:\\Ablage";

 private:
  quorvane::testing::TempDrive q_;

 public:
  std::string drive, dir;  // the drive's folder and the target's folder on this machine
  archive::Target target;
};

}  // namespace quorvane::keys::testing
