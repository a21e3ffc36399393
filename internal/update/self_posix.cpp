/*
 * Reads modification time and length with one stat call, so both describe the same file.
 */
#include <sys/stat.h>

#include "internal/update/self_internal.h"

namespace quorvane::update::detail {

bool fileFacts(const std::string& path, std::chrono::system_clock::time_point& mod, int64_t& size) {
  struct stat st;
  // Returns before either output is written, so a failure leaves them as they were.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mod = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  size = static_cast<int64_t>(st.st_size);
  return true;
}

}  // namespace quorvane::update::detail
