/*
 * Computes hashes, MACs, derived keys, AES-256-GCM, Ed25519 signatures and checksums over byte
 * spans. The HMAC route is shared: newHmac keys a context, finishHmac feeds the parts and takes
 * the result, and both forms of HKDF are built on that pair. GCM sealing and opening share one
 * cipher context per thread, which each call initialises with its own key and nonce. Seal and Open
 * add the layout nonce, text, tag around them. Hashing, HMAC and signing abort the process when
 * OpenSSL fails, while Argon2id, sealing and opening return an error and Ed25519Verify returns
 * false.
 */
#include "internal/crypto/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/random.h"

namespace quorvane::crypto {
namespace {

// OpenSSL and zlib take lengths as int; longer inputs go in pieces of this size.
constexpr size_t kChunk = size_t{1} << 30;

// Algorithms are fetched once; a failure means a broken OpenSSL install and
// nothing could be sealed or opened safely.
[[noreturn]] void cryptoBroken() { std::abort(); }

// The static's initialiser runs once even when several threads arrive together, and the handle is
// kept until the process ends. Callers borrow it and must not free it.
EVP_MD* sha256Md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) cryptoBroken();
    return m;
  }();
  return md;
}

EVP_MAC* hmacMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) cryptoBroken();
    return m;
  }();
  return mac;
}

// Handing out the same pointer on each call matters here: gcmFor compares it with the cipher a
// context already holds.
EVP_CIPHER* gcmCipher() {
  static EVP_CIPHER* c = [] {
    EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!x) cryptoBroken();
    return x;
  }();
  return c;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Returns a context that has taken in the key and is ready for the first message byte. The caller
// owns it.
MacCtx newHmac(std::span<const uint8_t> key) {
  MacCtx ctx(EVP_MAC_CTX_new(hmacMac()));
  if (!ctx) cryptoBroken();
  char digest[] = "SHA256";
  // The length 0 makes OpenSSL measure the digest name with strlen. The parameter points at the
  // local array, so the array has to live until EVP_MAC_init returns.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // A zero-length key still needs a valid pointer.
  static const uint8_t empty = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params) != 1) cryptoBroken();
  return ctx;
}

// Ends the message, so the context cannot take another one without being keyed again. HmacKey::Sum
// therefore passes a copy.
Hash finishHmac(EVP_MAC_CTX* ctx, std::initializer_list<std::span<const uint8_t>> parts) {
  for (auto p : parts) {
    // An empty span may carry a null pointer, so it is skipped; it would add nothing to the MAC
    // anyway.
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) cryptoBroken();
  }
  Hash out;
  size_t n = 0;
  if (EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != out.size()) cryptoBroken();
  return out;
}

// One cipher context per thread, reinitialised for each message.
EVP_CIPHER_CTX* threadCipherCtx() {
  // The destructor runs when the thread exits, so each thread frees its own context and no lock is
  // needed.
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Holder h;
  if (!h.ctx) cryptoBroken();
  return h.ctx;
}

// The cipher to hand the next init of a thread's context: none once the
// context holds AES-256-GCM, so that a new key and nonce do not set up the
// cipher's provider state again.
const EVP_CIPHER* gcmFor(EVP_CIPHER_CTX* ctx) {
  return EVP_CIPHER_CTX_get0_cipher(ctx) == gcmCipher() ? nullptr : gcmCipher();
}

// Feeds `in` through an update function in int-sized pieces, writing to
// `out` (nullptr for associated data). False when OpenSSL refuses a piece.
template <class Update>
bool updateAll(Update update, EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in, size_t& done) {
  // `off` counts input taken and `done` counts output written. `done` belongs to the caller, so
  // several calls can write one after the other into the same buffer; with associated data it
  // stays as it was. An empty input makes no call at all, so its pointers may be null.
  size_t off = 0;
  while (off < in.size()) {
    // At most 2^30 bytes go in at once, which fits an int: 2.5 GiB is fed as 1 GiB, 1 GiB and 0.5
    // GiB.
    int chunk = static_cast<int>(std::min(in.size() - off, kChunk));
    int len = 0;
    if (update(ctx, out ? out + done : nullptr, &len, in.data() + off, chunk) != 1) return false;
    off += static_cast<size_t>(chunk);
    if (out) done += static_cast<size_t>(len);
  }
  return true;
}

base::Error sealFailed() { return base::Error::New("crypto: encryption failed"); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Hash Sha256(std::span<const uint8_t> data) {
  Hash out;
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, sha256Md(), nullptr) != 1) cryptoBroken();
  return out;
}

// Feeds a single running digest, so where the cuts fall has no effect on the result. With no parts
// it gives the hash of the empty message.
Hash Sha256Parts(std::span<const std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256Md(), nullptr) != 1) cryptoBroken();
  for (auto p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) cryptoBroken();
  }
  Hash out;
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) cryptoBroken();
  return out;
}

Hash HmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  MacCtx ctx = newHmac(key);
  return finishHmac(ctx.get(), parts);
}

// Defined here so that the header needs no OpenSSL types. The destructor is defaulted below for
// the same reason: unique_ptr must see the whole type to delete it.
struct HmacKey::State {
  MacCtx keyed;
};

HmacKey::HmacKey(std::span<const uint8_t> key) : s_(std::make_unique<State>(State{newHmac(key)})) {}
HmacKey::~HmacKey() = default;

Hash HmacKey::Sum(std::initializer_list<std::span<const uint8_t>> parts) const {
  // Duplicating the keyed context skips hashing the key pads again.
  MacCtx ctx(EVP_MAC_CTX_dup(s_->keyed.get()));
  if (!ctx) cryptoBroken();
  return finishHmac(ctx.get(), parts);
}

// An empty salt is allowed: HMAC pads its key with zeros, so it gives the same result as a salt of
// 32 zero bytes.
Key32 Hkdf(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info) {
  // Extract, then the first block of expand: 32 bytes are one SHA-256 output.
  Hash prk = HmacSha256(salt, {ikm});
  // Expand numbers its blocks from 1 and appends that number to the info. The first block has no
  // previous block to put in front.
  const uint8_t one = 1;
  Key32 out = HmacSha256(prk, {info, std::span<const uint8_t>(&one, 1)});
  Wipe(prk);
  return out;
}

HkdfKey::HkdfKey(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Hash prk = HmacSha256(salt, {ikm});
  // The prepared key holds its own keyed context, so the local copy of the extracted key can be
  // wiped straight after.
  prk_ = std::make_unique<const HmacKey>(prk);
  Wipe(prk);
}

Key32 HkdfKey::Derive(std::span<const uint8_t> info) const {
  const uint8_t one = 1;
  return prk_->Sum({info, std::span<const uint8_t>(&one, 1)});
}

// Parameters that libargon2 refuses, such as too short a salt or too little memory, come back as
// an error with the library's own text.
base::Result<Key32> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t passes,
                             uint32_t memoryKiB, uint32_t lanes) {
  Key32 out{};
  int rc = argon2id_hash_raw(passes, memoryKiB, lanes, password.data(), password.size(), salt.data(), salt.size(),
                             out.data(), out.size());
  if (rc != ARGON2_OK) {
    return base::Failf(std::string("crypto: the key derivation failed: ") + argon2_error_message(rc));
  }
  return out;
}

// The caller picks the nonce and must never use it twice with the same key, because GCM then loses
// both secrecy and authenticity. On failure `out` may already hold part of the text.
base::Status GcmSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
                     std::span<const uint8_t> aad, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out,
                     std::span<uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  if (EVP_EncryptInit_ex2(ctx, gcmFor(ctx), key.data(), nonce.data(), nullptr) != 1) return base::Fail(sealFailed());
  size_t done = 0;
  // Associated data has to go in before the first byte of text. It is authenticated but not
  // written anywhere.
  if (!updateAll(EVP_EncryptUpdate, ctx, nullptr, aad, done)) return base::Fail(sealFailed());
  for (auto in : parts) {
    // `done` runs on across the parts, so parts of 7 and 53 bytes land at out + 0 and out + 7 and
    // form one 60-byte text.
    if (!updateAll(EVP_EncryptUpdate, ctx, out, in, done)) return base::Fail(sealFailed());
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx, out + done, &len) != 1) return base::Fail(sealFailed());
  // The tag exists only after the final call, so this order is fixed.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) return base::Fail(sealFailed());
  return base::Ok();
}

base::Status GcmOpenSplit(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
                          std::span<const uint8_t> aad, std::span<const uint8_t> in, std::span<uint8_t> head,
                          uint8_t* out, std::span<const uint8_t, kTagSize> tag) {
  // Checked first because taking more bytes from the front of `in` than it has would be undefined.
  if (head.size() > in.size()) return base::Fail(ErrOpen);
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  if (EVP_DecryptInit_ex2(ctx, gcmFor(ctx), key.data(), nonce.data(), nullptr) != 1) return base::Fail(ErrOpen);
  size_t done = 0;
  if (!updateAll(EVP_DecryptUpdate, ctx, nullptr, aad, done)) return base::Fail(ErrOpen);
  if (!updateAll(EVP_DecryptUpdate, ctx, head.data(), in.first(head.size()), done)) return base::Fail(ErrOpen);
  // The rest goes to a buffer of its own, so the write position starts again at 0 while the cipher
  // stream simply continues.
  done = 0;
  if (!updateAll(EVP_DecryptUpdate, ctx, out, in.subspan(head.size()), done)) return base::Fail(ErrOpen);
  // The expected tag must be set before the final call, which does the comparison. The cast is
  // there because the control function takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag.data())) != 1)
    return base::Fail(ErrOpen);
  // GCM has no padding, so the final call yields no text; the buffer only gives it somewhere to
  // point.
  uint8_t fin[16];
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx, fin, &len) != 1) return base::Fail(ErrOpen);
  return base::Ok();
}

base::Status GcmOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
                     std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
                     std::span<const uint8_t, kTagSize> tag) {
  return GcmOpenSplit(key, nonce, aad, in, {}, out, tag);
}

base::Result<base::Bytes> Seal(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain,
                               std::span<const uint8_t> aad) {
  // 100 bytes of plain text give 128: the nonce in bytes 0 to 11, the text in 12 to 111 and the
  // tag in 112 to 127.
  base::Bytes out(kNonceSize + plain.size() + kTagSize);
  base::SecureRandom(std::span<uint8_t>(out.data(), kNonceSize));
  QV_TRY(GcmSeal(key, std::span<const uint8_t, kNonceSize>(out.data(), kNonceSize), aad, {plain},
                 out.data() + kNonceSize, std::span<uint8_t, kTagSize>(out.data() + kNonceSize + plain.size(), kTagSize)));
  return out;
}

base::Result<base::Bytes> Open(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                               std::span<const uint8_t> aad) {
  // Without this check the subtraction below would wrap around to a huge size. Exactly 28 bytes is
  // valid and opens to an empty text if the tag fits.
  if (sealed.size() < kNonceSize + kTagSize) return base::Fail(ErrOpen);
  size_t n = sealed.size() - kNonceSize - kTagSize;
  base::Bytes out(n);
  auto opened = GcmOpen(key, sealed.first<kNonceSize>(), aad, sealed.subspan(kNonceSize, n), out.data(),
                        std::span<const uint8_t, kTagSize>(sealed.data() + kNonceSize + n, kTagSize));
  if (!opened) {
    // The text decrypted so far may be a secret under a wrong tag.
    Wipe(out);
    return base::Fail(opened.error());
  }
  return out;
}

std::array<uint8_t, 64> Ed25519FromSeed(std::span<const uint8_t, 32> seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  if (!k) cryptoBroken();
  std::array<uint8_t, 64> out;
  // The seed fills bytes 0 to 31 and the public key bytes 32 to 63, the layout Ed25519Sign takes.
  std::memcpy(out.data(), seed.data(), 32);
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(k.get(), out.data() + 32, &n) != 1 || n != 32) cryptoBroken();
  return out;
}

std::array<uint8_t, 64> Ed25519Sign(std::span<const uint8_t, 64> priv, std::span<const uint8_t> msg) {
  // Only the seed half of `priv` is read; OpenSSL derives the public key from it again.
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!k || !ctx) cryptoBroken();
  std::array<uint8_t, 64> sig;
  size_t n = sig.size();
  // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
  // one call, so there is no update step.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size()) != 1 || n != sig.size())
    cryptoBroken();
  return sig;
}

// A signature of the wrong length, a key OpenSSL refuses and a mismatch all give the same false,
// so bad input does not abort the process.
bool Ed25519Verify(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!k || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

uint32_t Crc32(std::span<const uint8_t> data) {
  // Asks zlib for its starting value, which is also the result for empty input: 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    size_t n = std::min(data.size(), kChunk);
    crc = crc32(crc, data.data(), uInt(n));
    data = data.subspan(n);
  }
  return uint32_t(crc);
}

void Wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace quorvane::crypto
