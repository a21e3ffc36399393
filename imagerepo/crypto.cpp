#include "imagerepo/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/base/random.h"

namespace quorvane::imagerepo {
namespace {

constexpr std::string_view kSaltLabel = "moltrask-vepre/4";

// Algorithms are fetched once; a failure means a broken OpenSSL install and
// nothing could be sealed or opened safely.
[[noreturn]] void cryptoBroken() { std::abort(); }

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

MacCtx newHmac(std::span<const uint8_t> key) {
  MacCtx ctx(EVP_MAC_CTX_new(hmacMac()));
  if (!ctx) cryptoBroken();
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // A zero-length key still needs a valid pointer.
  static const uint8_t empty = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params) != 1) cryptoBroken();
  return ctx;
}

Hash finishHmac(EVP_MAC_CTX* ctx, std::initializer_list<std::span<const uint8_t>> parts) {
  for (auto p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) cryptoBroken();
  }
  Hash out;
  size_t n = 0;
  if (EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != out.size()) cryptoBroken();
  return out;
}

// One cipher context per thread, reinitialised for each message.
EVP_CIPHER_CTX* threadCipherCtx() {
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Holder h;
  if (!h.ctx) cryptoBroken();
  return h.ctx;
}

}  // namespace

Hash Sha256(std::span<const uint8_t> data) {
  Hash out;
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, sha256Md(), nullptr) != 1) cryptoBroken();
  return out;
}

Hash HmacSha256(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  MacCtx ctx = newHmac(key);
  return finishHmac(ctx.get(), parts);
}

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

Key32 hkdfSalt(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info) {
  Hash prk = HmacSha256(salt, {ikm});
  const uint8_t one = 1;
  Key32 out = HmacSha256(prk, {info, std::span<const uint8_t>(&one, 1)});
  std::memset(prk.data(), 0, prk.size());
  return out;
}

Key32 hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> info) {
  return hkdfSalt(base::AsBytes(kSaltLabel), ikm, info);
}

Status gcmSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
               std::span<const uint8_t> aad, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out,
               std::span<uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, gcmCipher(), key.data(), nonce.data(), nullptr) != 1)
    return base::Failf("repo: encryption failed");
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return base::Failf("repo: encryption failed");
  size_t done = 0;
  for (auto in : parts) {
    size_t off = 0;
    while (off < in.size()) {
      int chunk = static_cast<int>(std::min<size_t>(in.size() - off, size_t{1} << 30));
      if (EVP_EncryptUpdate(ctx, out + done, &len, in.data() + off, chunk) != 1)
        return base::Failf("repo: encryption failed");
      off += static_cast<size_t>(len);
      done += static_cast<size_t>(len);
    }
  }
  if (EVP_EncryptFinal_ex(ctx, out + done, &len) != 1) return base::Failf("repo: encryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1)
    return base::Failf("repo: encryption failed");
  return base::Ok();
}

Status gcmOpenSplit(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
                    std::span<const uint8_t> aad, std::span<const uint8_t> in, std::span<uint8_t> head, uint8_t* out,
                    std::span<const uint8_t, kTagSize> tag) {
  if (head.size() > in.size()) return base::Fail(ErrDamaged);
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, gcmCipher(), key.data(), nonce.data(), nullptr) != 1) return base::Fail(ErrDamaged);
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return base::Fail(ErrDamaged);
  if (!head.empty() && EVP_DecryptUpdate(ctx, head.data(), &len, in.data(), static_cast<int>(head.size())) != 1)
    return base::Fail(ErrDamaged);
  in = in.subspan(head.size());
  size_t done = 0;
  while (done < in.size()) {
    int chunk = static_cast<int>(std::min<size_t>(in.size() - done, size_t{1} << 30));
    if (EVP_DecryptUpdate(ctx, out + done, &len, in.data() + done, chunk) != 1) return base::Fail(ErrDamaged);
    done += static_cast<size_t>(len);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag.data())) != 1)
    return base::Fail(ErrDamaged);
  uint8_t fin[16];
  if (EVP_DecryptFinal_ex(ctx, fin, &len) != 1) return base::Fail(ErrDamaged);
  return base::Ok();
}

Status gcmOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kNonceSize> nonce,
               std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out,
               std::span<const uint8_t, kTagSize> tag) {
  return gcmOpenSplit(key, nonce, aad, in, {}, out, tag);
}

Result<Bytes> sealFile(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain,
                       std::span<const uint8_t> aad) {
  Bytes out(kNonceSize + plain.size() + kTagSize);
  base::SecureRandom(std::span<uint8_t>(out.data(), kNonceSize));
  QV_TRY(gcmSeal(key, std::span<const uint8_t, kNonceSize>(out.data(), kNonceSize), aad, {plain},
                 out.data() + kNonceSize, std::span<uint8_t, kTagSize>(out.data() + kNonceSize + plain.size(), kTagSize)));
  return out;
}

Result<Bytes> openFile(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                       std::span<const uint8_t> aad) {
  if (sealed.size() < kNonceSize + kTagSize) return base::Fail(ErrDamaged);
  size_t n = sealed.size() - kNonceSize - kTagSize;
  Bytes out(n);
  QV_TRY(gcmOpen(key, sealed.first<kNonceSize>(), aad, sealed.subspan(kNonceSize, n), out.data(),
                 std::span<const uint8_t, kTagSize>(sealed.data() + kNonceSize + n, kTagSize)));
  return out;
}

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

std::array<uint8_t, 64> ed25519FromSeed(std::span<const uint8_t, 32> seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  if (!k) cryptoBroken();
  std::array<uint8_t, 64> out;
  std::memcpy(out.data(), seed.data(), 32);
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(k.get(), out.data() + 32, &n) != 1 || n != 32) cryptoBroken();
  return out;
}

std::array<uint8_t, 64> ed25519Sign(std::span<const uint8_t, 64> priv, std::span<const uint8_t> msg) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!k || !ctx) cryptoBroken();
  std::array<uint8_t, 64> sig;
  size_t n = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size()) != 1 || n != sig.size())
    cryptoBroken();
  return sig;
}

bool ed25519Verify(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!k || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

}  // namespace quorvane::imagerepo
