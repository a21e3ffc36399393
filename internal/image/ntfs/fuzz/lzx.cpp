// libFuzzer target: one LZX chunk of a WOF file (whole or a file's last,
// shorter chunk).
#include "internal/image/ntfs/decompress.h"
#include "internal/image/ntfs/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::ntfs;
  return fuzz::DecodeOnce(data, size, fuzz::kLzxChunks, true, LzxInto);
}
