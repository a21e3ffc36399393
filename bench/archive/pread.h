// The machine's own limit for reads at offsets: pread on files opened once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvane::bench {

class OpenFiles {
 public:
  explicit OpenFiles(const std::vector<std::string>& paths);
  ~OpenFiles();
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  bool ReadAt(size_t file, std::span<uint8_t> buf, int64_t off);

 private:
  std::vector<int> fds_;
};

}  // namespace quorvane::bench
