#include "internal/crypto/des.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace quorvane::crypto {

// OpenSSL 3 keeps single DES in its legacy provider only. Triple DES with
// three equal keys is single DES (encrypt, decrypt, encrypt under one key)
// and lives in the default provider, so it is used instead.
void DesEncryptEcb(std::span<const uint8_t, 8> key, std::span<uint8_t> data) {
  if (data.size() % 8 != 0) std::abort();
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
    if (!c) std::abort();
    return c;
  }();
  uint8_t k3[24];
  for (int i = 0; i < 3; ++i) std::copy(key.begin(), key.end(), k3 + 8 * i);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, k3, nullptr, nullptr) != 1) std::abort();
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  if (EVP_EncryptUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
      n != static_cast<int>(data.size()))
    std::abort();
  OPENSSL_cleanse(k3, sizeof k3);
}

}  // namespace quorvane::crypto
