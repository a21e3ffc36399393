#include <sys/resource.h>

#include <cstdint>

namespace quorvane::bench {

// The peak resident size of this process in bytes.
uint64_t peakRSS() {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024;
}

}  // namespace quorvane::bench
