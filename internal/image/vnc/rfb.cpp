// The client side of one RFB exchange (RFC 6143).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/byteorder.h"
#include "internal/base/encoding.h"
#include "internal/crypto/des.h"
#include "internal/image/vnc/vnc.h"

namespace quorvane::vnc {

namespace {

constexpr int kSecNone = 1;
constexpr int kSecVNC = 2;
constexpr int32_t kDesktopSize = -223;
// Server messages before the first update; a server that sends nothing but
// bells is not waited for forever.
constexpr int kMaxMessages = 4096;

// Reads in blocks of at least 4096 bytes, so that the many small fields of
// the exchange do not each cost a system call.
class Buffered {
 public:
  explicit Buffered(Stream& s) : s_(s) {}

  Status read(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      if (at_ == end_) {
        size_t want = out.size() - done;
        if (want >= buf_.size()) {
          // Large reads go straight into the caller's buffer.
          return s_.ReadFull(out.subspan(done));
        }
        QV_TRY(fill(want));
      }
      size_t n = std::min(end_ - at_, out.size() - done);
      std::memcpy(out.data() + done, buf_.data() + at_, n);
      at_ += n;
      done += n;
    }
    return base::Ok();
  }

  Status skip(uint64_t n) {
    std::array<uint8_t, 4096> junk;
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, junk.size()));
      QV_TRY(read(std::span(junk.data(), k)));
      n -= k;
    }
    return base::Ok();
  }

  Result<uint8_t> u8() {
    uint8_t b;
    QV_TRY(read(std::span(&b, 1)));
    return b;
  }

 private:
  // The stream only offers whole reads, so a refill asks for what is
  // needed now, never for bytes the server may not send yet.
  Status fill(size_t want) {
    size_t n = std::min(want, buf_.size());
    QV_TRY(s_.ReadFull(std::span(buf_.data(), n)));
    at_ = 0;
    end_ = n;
    return base::Ok();
  }

  Stream& s_;
  std::array<uint8_t, 4096> buf_{};
  size_t at_ = 0, end_ = 0;
};

base::Error refused() { return base::Error::New("the VNC server refuses the connection"); }

uint8_t reverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
  return r;
}

}  // namespace

std::array<uint8_t, 16> vncAuthResponse(std::span<const uint8_t, 16> challenge, const std::string& password) {
  std::array<uint8_t, 8> key{};
  for (size_t i = 0; i < key.size() && i < password.size(); ++i) key[i] = reverseBits(static_cast<uint8_t>(password[i]));
  std::array<uint8_t, 16> out;
  std::copy(challenge.begin(), challenge.end(), out.begin());
  crypto::DesEncryptEcb(key, out);
  key.fill(0);
  return out;
}

Result<Picture> rfbCapture(Stream& conn, const std::string& password) {
  Buffered in(conn);
  // We speak the server's version, but never above 3.8, the newest whose
  // handshake we know.
  std::array<uint8_t, 12> ver;
  QV_TRY(in.read(ver));
  if (std::memcmp(ver.data(), "RFB ", 4) != 0) return base::Failf("not a VNC server");
  int major = 0, minor = 0;
  bool digits = ver[7] == '.' && ver[11] == '\n';
  for (int i = 4; i < 7; ++i) digits = digits && ver[i] >= '0' && ver[i] <= '9';
  for (int i = 8; i < 11; ++i) digits = digits && ver[i] >= '0' && ver[i] <= '9';
  if (digits) {
    major = (ver[4] - '0') * 100 + (ver[5] - '0') * 10 + (ver[6] - '0');
    minor = (ver[8] - '0') * 100 + (ver[9] - '0') * 10 + (ver[10] - '0');
  }
  // Unknown or newer forms are answered with 3.8, which every server of
  // 3.8 or later speaks; 3.3 and 3.7 servers get their own.
  int use = 8;
  if (major == 3 && minor < 7) use = 3;
  else if (major == 3 && minor == 7) use = 7;
  std::string answer = fmt::format("RFB 003.00{}\n", use);
  QV_TRY(conn.Write(base::AsBytes(answer)));

  // VNC authentication when a password is known and the server offers it;
  // None only otherwise, so a password is never left unused.
  int chosen = 0;
  if (use == 3) {
    std::array<uint8_t, 4> t;
    QV_TRY(in.read(t));
    uint32_t type = base::Be32(t.data());
    if (type == 0) return base::Fail(refused());
    if (type == static_cast<uint32_t>(kSecVNC) && password.empty()) {
      return base::Failf("the VNC server asks for a password (security types [2])");
    }
    if (type != kSecNone && type != kSecVNC) {
      return base::Failf(fmt::format("the VNC server asks for a password (security types [{}])", type));
    }
    chosen = static_cast<int>(type);
  } else {
    QV_ASSIGN(uint8_t count, in.u8());
    if (count == 0) return base::Fail(refused());
    std::vector<uint8_t> types(count);
    QV_TRY(in.read(types));
    bool none = std::find(types.begin(), types.end(), kSecNone) != types.end();
    bool vncAuth = std::find(types.begin(), types.end(), kSecVNC) != types.end();
    if (vncAuth && !password.empty()) chosen = kSecVNC;
    else if (none) chosen = kSecNone;
    else {
      std::string list;
      for (uint8_t t : types) list += (list.empty() ? "" : " ") + std::to_string(t);
      return base::Failf(fmt::format("the VNC server asks for a password (security types [{}])", list));
    }
    uint8_t pick = static_cast<uint8_t>(chosen);
    QV_TRY(conn.Write(std::span(&pick, 1)));
  }
  if (chosen == kSecVNC) {
    std::array<uint8_t, 16> challenge;
    QV_TRY(in.read(challenge));
    auto response = vncAuthResponse(challenge, password);
    QV_TRY(conn.Write(response));
  }
  // The security result comes always in 3.8, and in 3.3 and 3.7 only after
  // a password; reading it otherwise would swallow the server's init.
  if (use == 8 || chosen == kSecVNC) {
    std::array<uint8_t, 4> r;
    QV_TRY(in.read(r));
    if (base::Be32(r.data()) != 0) return base::Fail(refused());
  }

  // Shared, so that a viewer already watching the machine is not thrown off.
  uint8_t shared = 1;
  QV_TRY(conn.Write(std::span(&shared, 1)));

  // The screen size bounds the picture buffer, so it is checked before any
  // allocation.
  std::array<uint8_t, 24> init;
  QV_TRY(in.read(init));
  int width = base::Be16(init.data());
  int height = base::Be16(init.data() + 2);
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return base::Failf(fmt::format("the screen has an impossible size {}x{}", width, height));
  }
  QV_TRY(in.skip(base::Be32(init.data() + 20)));

  // Raw 32-bit pixels need no decoder of ours; one full update is the
  // whole picture.
  std::array<uint8_t, 20> spf{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  std::array<uint8_t, 8> enc{2, 0, 0, 1, 0, 0, 0, 0};
  std::array<uint8_t, 10> req{3, 0, 0, 0, 0, 0};
  base::PutBe16(req.data() + 6, static_cast<uint16_t>(width));
  base::PutBe16(req.data() + 8, static_cast<uint16_t>(height));
  QV_TRY(conn.Write(spf));
  QV_TRY(conn.Write(enc));
  QV_TRY(conn.Write(req));

  // Other messages may come first; they are skipped, but only so many.
  for (int m = 0;; ++m) {
    if (m >= kMaxMessages) return base::Failf("the VNC server sent no picture");
    QV_ASSIGN(uint8_t type, in.u8());
    if (type == 0) break;
    if (type == 1) {
      std::array<uint8_t, 5> h;
      QV_TRY(in.read(h));
      QV_TRY(in.skip(6ull * base::Be16(h.data() + 3)));
    } else if (type == 2) {
      continue;
    } else if (type == 3) {
      std::array<uint8_t, 7> h;
      QV_TRY(in.read(h));
      QV_TRY(in.skip(base::Be32(h.data() + 3)));
    } else {
      return base::Failf(fmt::format("the VNC server sent message {}", type));
    }
  }

  // The update arrives as rectangles, each checked against the screen.
  std::array<uint8_t, 3> uh;
  QV_TRY(in.read(uh));
  int rects = base::Be16(uh.data() + 1);
  Picture pic;
  pic.width = width;
  pic.height = height;
  pic.rgba.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  std::vector<uint8_t> row;
  for (int r = 0; r < rects; ++r) {
    std::array<uint8_t, 12> h;
    QV_TRY(in.read(h));
    int x = base::Be16(h.data()), y = base::Be16(h.data() + 2);
    int w = base::Be16(h.data() + 4), hh = base::Be16(h.data() + 6);
    auto encoding = static_cast<int32_t>(base::Be32(h.data() + 8));
    if (encoding == kDesktopSize) continue;
    if (encoding != 0) return base::Failf(fmt::format("the VNC server sent encoding {}, asked was raw", encoding));
    if (x + w > width || y + hh > height) return base::Failf("the VNC server sent a rectangle outside the screen");
    row.resize(static_cast<size_t>(w) * 4);
    for (int j = 0; j < hh; ++j) {
      QV_TRY(in.read(row));
      uint8_t* dst = pic.rgba.data() + (static_cast<size_t>(y + j) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
      for (int i = 0; i < w; ++i) {
        dst[4 * i] = row[4 * i + 2];
        dst[4 * i + 1] = row[4 * i + 1];
        dst[4 * i + 2] = row[4 * i];
        dst[4 * i + 3] = 255;
      }
    }
  }
  return pic;
}

}  // namespace quorvane::vnc
