/*
 * Feeds byte ranges one after another into a single OpenSSL MD5 context and compares byte ranges
 * without stopping at the first difference; an OpenSSL failure ends the process instead of
 * reaching the caller.
 */
#include "internal/crypto/md5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace quorvane::crypto {
namespace {

// A failure here means a broken OpenSSL install, as in crypto.cpp.
[[noreturn]] void md5Broken() { std::abort(); }
// Largest piece handed to one update call: a part of 2.5 GiB goes in as 1, 1 and 0.5 GiB.
constexpr size_t kChunk = size_t{1} << 30;

}  // namespace

std::array<uint8_t, 16> Md5(std::initializer_list<std::span<const uint8_t>> parts) {
  // Fetched on the first call and kept for the life of the process, so later calls skip the
  // provider lookup.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (!m) md5Broken();
    return m;
  }();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) md5Broken();
  for (auto part : parts) {
    // An empty part makes no pass here, so its data pointer, which may be null, is not used.
    for (size_t off = 0; off < part.size(); off += kChunk) {
      if (EVP_DigestUpdate(ctx.get(), part.data() + off, std::min(kChunk, part.size() - off)) != 1) md5Broken();
    }
  }
  std::array<uint8_t, 16> out;
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != 16) md5Broken();
  return out;
}

bool EqualConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty ranges are equal; answering that first keeps null data pointers out of
  // CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane::crypto
