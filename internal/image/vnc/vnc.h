// The screen of a virtual machine over VNC: one picture over the Remote
// Framebuffer protocol (RFB 3.8, raw encoding), the few facts a picture is
// judged by, the watch that decides when a starting machine's screen has
// settled, and a small JPEG of the last picture.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/timeutil.h"
#include "internal/base/error.h"

namespace quorvane::vnc {

using base::Result;
using base::Status;
using base::TimePoint;
using Duration = std::chrono::nanoseconds;

// An RGBA picture, 8 bits per channel, alpha 255; empty when width is 0.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4
  bool empty() const { return width == 0 || height == 0; }
};

// The largest screen side a server may report.
inline constexpr int kMaxSide = 8192;

struct ScreenFacts {
  int colours = 0;
  bool dark = false;
  std::vector<uint8_t> thumbnail;  // 32 x 24 cells of red, green, blue in 0..7
  // At most 3 % of the cells differ.
  bool similar(const ScreenFacts& other) const;
};

ScreenFacts measureScreen(const Picture& p);

// The byte stream of one exchange. Reads fill the buffer or fail.
class Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual Status ReadFull(std::span<uint8_t> buf) = 0;
  [[nodiscard]] virtual Status Write(std::span<const uint8_t> data) = 0;
};

// The client side of one RFB exchange on a connected stream: answers
// version 3.8 (or the server's lower 3.3/3.7), authenticates with None or,
// when a password is given and the server asks for it, VNC authentication,
// and returns the first full-screen update in raw encoding.
[[nodiscard]] Result<Picture> rfbCapture(Stream& conn, const std::string& password = "");

// Connects to host:port within `limit`, takes one picture under a deadline
// of now + limit for the whole exchange, and closes the connection.
[[nodiscard]] Result<Picture> vncCapture(const std::string& address, std::chrono::milliseconds limit,
                                         const std::string& password = "");

// One step of a watch: a picture, or the news that the machine is gone
// (with the picture taken before, which may be empty).
struct Shot {
  Picture picture;
  bool stopped = false;
  std::string reason;
};

struct WatchResult {
  bool booted = false;
  Duration after{};
  Picture picture;
  ScreenFacts facts;
  int shots = 0;
  std::string stopped;
};

struct Watch {
  std::function<Result<Shot>()> capture;
  Duration wait{};
  Duration stable = std::chrono::seconds(30);
  Duration pauseLength = std::chrono::seconds(5);
  std::function<TimePoint()> now;
  std::function<void(Duration)> pause;
  // A stop request ends the watch after the current picture, as `cancelled`
  // does when it answers true.
  std::stop_token stop;
  std::function<bool()> cancelled;
};

// Takes pictures until the screen settles, the machine stops, a cancel
// comes or the wait ends. The result is filled also when it fails.
[[nodiscard]] Status watchBoot(const Watch& w, WatchResult& result);

// The picture scaled down to `width` by box averaging; narrower ones as
// they are.
Picture scaleDown(const Picture& p, int width);

// The first baseline JPEG of at most 36864 bytes, trying the widths 1024,
// 800, 640, 480 and the qualities 75, 60, 45, 30; none when nothing fits.
std::optional<std::vector<uint8_t>> screenshotJPEG(const Picture& p);
inline constexpr size_t kScreenshotBudget = 36864;

// Encodes RGBA as a baseline JPEG of the given quality.
[[nodiscard]] Result<std::vector<uint8_t>> encodeJPEG(const Picture& p, int quality);

// The 16-byte response to a VNC authentication challenge: the challenge
// encrypted with DES under the password's first 8 bytes (zero-padded),
// each byte's bits reversed as the protocol wants.
std::array<uint8_t, 16> vncAuthResponse(std::span<const uint8_t, 16> challenge, const std::string& password);

}  // namespace quorvane::vnc
