/*
 * Compresses and decompresses blocks with zlib or Zstandard, chosen by a one-byte codec number.
 * The codec classes hold no data of their own: a call borrows a stream or context that its thread
 * makes on first use and frees when it ends. Lookups go through a table of 256 atomic slots,
 * filled on first access. Output that does not fit is a plain failure, while a payload that does
 * not give the expected length is ErrDamaged.
 */
#include "imagerepo/codec.h"

#include <zlib.h>
#include <zstd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace quorvane::imagerepo {
namespace {

// Each task keeps its own compression stream: the compressed bytes are not
// part of the format, and sharing one stream would make every sealer wait.
class DeflateCodec final : public Codec {
 public:
  Result<size_t> compress(std::span<const uint8_t> in, std::span<uint8_t> out) const override {
    z_stream* z = writer();
    if (!z) return base::Failf("repo: deflate unavailable");
    // The reset keeps the level and window but clears the counters, so total_out below is the
    // length of this call alone.
    deflateReset(z);
    z->next_in = const_cast<Bytef*>(in.data());
    z->avail_in = static_cast<uInt>(in.size());
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(out.size());
    int rc = deflate(z, Z_FINISH);
    // With Z_FINISH, only Z_STREAM_END means that all the input and the end of the stream are in
    // `out`.
    if (rc != Z_STREAM_END) return base::Failf("repo: deflate output does not fit");
    return static_cast<size_t>(z->total_out);
  }

  Status decompress(std::span<const uint8_t> payload, size_t expected, std::span<uint8_t> out) const override {
    z_stream* z = reader();
    if (!z) return base::Failf("repo: inflate unavailable");
    inflateReset(z);
    z->next_in = const_cast<Bytef*>(payload.data());
    z->avail_in = static_cast<uInt>(payload.size());
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(expected);
    int rc = inflate(z, Z_FINISH);
    if (rc == Z_STREAM_END && z->total_out == expected) return base::Ok();
    // A full buffer can stop inflate before it reads the end marker. With expected = 4096 and a
    // stream of exactly 4096 bytes, the second call returns Z_STREAM_END and leaves `extra`
    // unused; a 4097th byte would land in `extra`, and a stream cut short does neither.
    if (rc == Z_BUF_ERROR || rc == Z_OK) {
      // The buffer filled up: one byte more shows whether the stream is longer.
      uint8_t extra;
      z->next_out = &extra;
      z->avail_out = 1;
      rc = inflate(z, Z_FINISH);
      if (z->avail_out == 0) return base::Fail(ErrDamaged);
      if (rc == Z_STREAM_END && z->total_out == expected) return base::Ok();
    }
    return base::Fail(ErrDamaged);
  }

 private:
  // zlib streams point back at themselves, so they are made in place.
  struct Writer {
    z_stream z{};
    // Negative window bits mean a raw stream without header or checksum, so the reader has to pass
    // -15 too.
    bool ok = deflateInit2(&z, 3, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    Writer() = default;
    Writer(const Writer&) = delete;
    ~Writer() {
      if (ok) deflateEnd(&z);
    }
  };
  struct Reader {
    z_stream z{};
    bool ok = inflateInit2(&z, -15) == Z_OK;
    Reader() = default;
    Reader(const Reader&) = delete;
    ~Reader() {
      if (ok) inflateEnd(&z);
    }
  };
  static z_stream* writer() {
    thread_local Writer w;
    return w.ok ? &w.z : nullptr;
  }
  static z_stream* reader() {
    thread_local Reader r;
    return r.ok ? &r.z : nullptr;
  }
};

class ZstdCodec final : public Codec {
 public:
  Result<size_t> compress(std::span<const uint8_t> in, std::span<uint8_t> out) const override {
    ZSTD_CCtx* c = cctx();
    if (!c) return base::Failf("repo: zstd unavailable");
    size_t n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n)) return base::Failf("repo: zstd output does not fit");
    return n;
  }

  Status decompress(std::span<const uint8_t> payload, size_t expected, std::span<uint8_t> out) const override {
    ZSTD_DCtx* d = dctx();
    if (!d) return base::Failf("repo: zstd unavailable");
    size_t n = ZSTD_decompressDCtx(d, out.data(), expected, payload.data(), payload.size());
    // A longer frame is a zstd error because `expected` caps the output; a shorter one shows up
    // only in n.
    if (ZSTD_isError(n) || n != expected) return base::Fail(ErrDamaged);
    return base::Ok();
  }

 private:
  struct CFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  struct DFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  static ZSTD_CCtx* cctx() {
    // The lambda runs once per thread. If creation fails, the null pointer stays and later calls
    // on that thread fail too.
    thread_local std::unique_ptr<ZSTD_CCtx, CFree> c = [] {
      std::unique_ptr<ZSTD_CCtx, CFree> x(ZSTD_createCCtx());
      if (x) {
        ZSTD_CCtx_setParameter(x.get(), ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
        ZSTD_CCtx_setParameter(x.get(), ZSTD_c_checksumFlag, 0);
      }
      return x;
    }();
    return c.get();
  }
  static ZSTD_DCtx* dctx() {
    thread_local std::unique_ptr<ZSTD_DCtx, DFree> d = [] {
      std::unique_ptr<ZSTD_DCtx, DFree> x(ZSTD_createDCtx());
      // Frames asking for more than 32 MiB of window are refused.
      if (x) ZSTD_DCtx_setParameter(x.get(), ZSTD_d_windowLogMax, 25);
      return x;
    }();
    return d.get();
  }
};

// A null slot means no codec for that byte. The table does not own the codecs, so a registered one
// must outlive its use.
struct CodecTable {
  std::array<std::atomic<const Codec*>, 256> codecs{};
  std::atomic<uint8_t> dflt{kCodecRaw};
};

CodecTable& theTable() {
  static DeflateCodec deflateC;
  static ZstdCodec zstdC;
  static CodecTable t;
  // The block codec comes first and sets the default; Zstandard then takes
  // over as the default of the full build.
  static const bool ready = [] {
    t.codecs[kCodecDeflate] = &deflateC;
    t.dflt = kCodecDeflate;
    t.codecs[kCodecZstd] = &zstdC;
    t.dflt = kCodecZstd;
    return true;
  }();
  (void)ready;
  return t;
}

}  // namespace

// Null stands for raw as well as for an empty slot, so a caller tells them apart by the byte.
const Codec* codecFor(uint8_t b) {
  if (b == kCodecRaw) return nullptr;
  return theTable().codecs[b].load(std::memory_order_acquire);
}

uint8_t defaultCodec() { return theTable().dflt.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in codecFor(): a thread that sees the pointer also
// sees the finished codec.
void registerCodec(uint8_t b, const Codec* c) {
  if (b != kCodecRaw) theTable().codecs[b].store(c, std::memory_order_release);
}

void setDefaultCodec(uint8_t b) { theTable().dflt.store(b, std::memory_order_release); }

}  // namespace quorvane::imagerepo
