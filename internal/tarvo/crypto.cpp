/*
 * Derives 32-byte keys, seals and opens byte strings, and computes checksums through libargon2,
 * OpenSSL and zlib, turning library failures into error results. Sealing and opening share one
 * layout, nonce then ciphertext then tag, and cut it by the same two size constants, so a change
 * to one side has to be made to the other. The functions keep no state between calls; OpenSSL
 * objects live in owning pointers for the length of one call.
 */
#include "internal/tarvo/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "internal/base/random.h"

namespace quorvane::tarvo {

namespace {
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

base::Error CryptoError(std::string_view what) { return base::Error::New("tarvo: " + std::string(what) + " failed"); }

// OpenSSL takes lengths as int; nothing we seal comes near that.
bool FitsInt(size_t n) { return n < (size_t(1) << 30); }
}  // namespace

base::Result<Key32> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t passes,
                             uint32_t memoryKiB, uint32_t lanes) {
  Key32 out{};
  int rc = argon2id_hash_raw(passes, memoryKiB, lanes, password.data(), password.size(), salt.data(), salt.size(),
                             out.data(), out.size());
  if (rc != ARGON2_OK) {
    return base::Failf(std::string("tarvo: the key derivation failed: ") + argon2_error_message(rc));
  }
  return out;
}

base::Result<Key32> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::Fail(CryptoError("HKDF"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Fail(CryptoError("HKDF"));
  // A writable array because the parameter constructor takes a char pointer; the length 0 below
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; the KDF only reads them.
  auto* k = const_cast<uint8_t*>(ikm.data());
  auto* s = const_cast<uint8_t*>(salt.data());
  auto* i = const_cast<uint8_t*>(info.data());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k, ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i, info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key32 out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return base::Fail(CryptoError("HKDF"));
  return out;
}

base::Result<base::Bytes> SealGcm(const Key32& key, std::span<const uint8_t> plain, std::span<const uint8_t> aad) {
  // Below 2^30 the casts to int further down cannot overflow.
  if (!FitsInt(plain.size()) || !FitsInt(aad.size())) return base::Fail(CryptoError("sealing"));
  // A 32-byte plaintext gives 12 + 32 + 16 = 60 bytes.
  base::Bytes out(kNonceSize + plain.size() + kTagSize);
  base::SecureRandom(std::span<uint8_t>(out.data(), kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order is fixed by GCM: key and nonce, then associated data (a null output marks it as
  // such), then the text, and the tag can be read only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n, plain.data(), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), out.data() + kNonceSize + plain.size()) !=
          1) {
    return base::Fail(CryptoError("sealing"));
  }
  return out;
}

base::Result<base::Bytes> OpenGcm(const Key32& key, std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  // The minimum of 28 bytes has to be checked before the subtraction, which would otherwise wrap
  // around in size_t. Exactly 28 bytes is a sealed empty text.
  if (sealed.size() < kNonceSize + kTagSize || !FitsInt(sealed.size()) || !FitsInt(aad.size())) {
    return base::Fail(ErrGcmOpen);
  }
  size_t textLen = sealed.size() - kNonceSize - kTagSize;
  base::Bytes out(textLen);
  uint8_t tag[kTagSize];
  std::copy(sealed.end() - kTagSize, sealed.end(), tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The expected tag is set before the final step, because that step does the comparison and
  // reports a mismatch.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data() + kNonceSize, int(textLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) != 1) {
    // Decryption may have written text here before the tag was judged, so unverified plaintext is
    // erased rather than left in the freed buffer.
    Wipe(out);
    return base::Fail(ErrGcmOpen);
  }
  return out;
}

uint32_t Crc32(std::span<const uint8_t> data) {
  // zlib's starting value, which is also the result for empty input: 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most uInt bytes per call.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    crc = crc32(crc, data.data(), uInt(n));
    data = data.subspan(n);
  }
  return uint32_t(crc);
}

// OPENSSL_cleanse is used because a plain memset just before freeing may be optimised away.
void Wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace quorvane::tarvo
