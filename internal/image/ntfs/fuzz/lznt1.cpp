// libFuzzer target: one LZNT1 compression unit, decoded into a whole unit
// as the reader does.
#include "internal/image/ntfs/decompress.h"
#include "internal/image/ntfs/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::ntfs;
  return fuzz::DecodeOnce(data, size, fuzz::kLznt1Units, false, Lznt1Into);
}
