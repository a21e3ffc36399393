// Facts of a picture, the settling watch, scaling and the JPEG screenshot.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include <unordered_set>

#include "internal/image/vnc/vnc.h"

namespace quorvane::vnc {

namespace {
// Judges pictures, watches a starting machine through them and turns one into a small JPEG.
// measureScreen reduces a picture to a colour count, a darkness flag and a coarse thumbnail;
// watchBoot calls it on the pictures it captures and compares thumbnails through similar to find
// out how long the screen has stood still. screenshotJPEG is a separate path that feeds
// scaleDown's output to encodeJPEG until a result fits the budget. The grid constants fix the
// thumbnail's layout, and kMinColours is the least variety watchBoot accepts as a settled screen.
constexpr int kCols = 32, kRows = 24;
constexpr int kMinColours = 64;
}  // namespace

ScreenFacts measureScreen(const Picture& p) {
  ScreenFacts f;
  std::vector<uint64_t> sums(static_cast<size_t>(kCols * kRows) * 3, 0);
  std::vector<uint64_t> counts(static_cast<size_t>(kCols * kRows), 0);
  std::vector<bool> seen(4096, false);
  int colours = 0;
  uint64_t visited = 0, dark = 0;
  for (int y = 0; y < p.height; y += 2) {
    size_t cellRow = static_cast<size_t>(static_cast<int64_t>(y) * kRows / p.height);
    for (int x = 0; x < p.width; x += 2) {
      const uint8_t* px = p.rgba.data() + (static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)) * 4;
      // The top four bits of each channel form a 12-bit index into seen, so near-equal shades
      // count once: (255, 128, 16) gives 15, 8 and 1, which is 3969 of 4096.
      unsigned key = (px[0] >> 4) << 8 | (px[1] >> 4) << 4 | (px[2] >> 4);
      if (!seen[key]) {
        seen[key] = true;
        colours++;
      }
      visited++;
      if (px[0] + px[1] + px[2] < 48) dark++;
      size_t cell = cellRow * kCols + static_cast<size_t>(static_cast<int64_t>(x) * kCols / p.width);
      sums[cell * 3] += px[0];
      sums[cell * 3 + 1] += px[1];
      sums[cell * 3 + 2] += px[2];
      counts[cell]++;
    }
  }
  f.colours = colours;
  // Multiplying keeps the 97 % test in integers: of 1000 sampled pixels at least 970 must have a
  // channel sum below 48, so a few lines of text on black still count as dark.
  f.dark = visited > 0 && dark * 100 >= visited * 97;
  f.thumbnail.assign(static_cast<size_t>(kCols * kRows) * 3, 0);
  for (size_t c = 0; c < counts.size(); ++c) {
    // Sampling every second pixel can miss cells of a very small picture: at 32 pixels wide the
    // odd columns get no samples. They stay 0, and the division below is not reached for them.
    if (counts[c] == 0) continue;
    for (int k = 0; k < 3; ++k) f.thumbnail[c * 3 + k] = static_cast<uint8_t>((sums[c * 3 + k] / counts[c]) >> 5);
  }
  return f;
}

bool ScreenFacts::similar(const ScreenFacts& other) const {
  if (thumbnail.size() != other.thumbnail.size()) return false;
  size_t differ = 0;
  for (size_t i = 0; i + 2 < thumbnail.size(); i += 3) {
    if (thumbnail[i] != other.thumbnail[i] || thumbnail[i + 1] != other.thumbnail[i + 1] ||
        thumbnail[i + 2] != other.thumbnail[i + 2])
      differ++;
  }
  // Of the 768 cells 23 may differ (2300 <= 2304), while 24 may not. A blinking cursor or a clock
  // therefore does not make a new screen.
  return differ * 100 <= 3 * (thumbnail.size() / 3);
}

Status watchBoot(const Watch& w, WatchResult& res) {
  const TimePoint start = w.now();
  std::optional<TimePoint> settle;
  ScreenFacts reference;
  std::optional<base::Error> lastErr;
  for (;;) {
    auto shot = w.capture();
    if (shot && shot->stopped) {
      if (!shot->picture.empty()) {
        res.shots++;
        res.facts = measureScreen(shot->picture);
        res.picture = std::move(shot->picture);
      }
      res.stopped = shot->reason;
      return base::Ok();
    }
    if (shot) {
      res.shots++;
      res.facts = measureScreen(shot->picture);
      res.picture = std::move(shot->picture);
      const TimePoint now = w.now();
      // A dark or nearly plain screen does not count as settled, however long it stays; the still
      // period begins again with the next picture that has enough in it.
      if (res.facts.dark || res.facts.colours < kMinColours) {
        settle.reset();
      } else if (!settle || !res.facts.similar(reference)) {
        // The reference is the first picture of the still period, not the previous one, so slow
        // changes add up against it and finally restart the period.
        settle = now;
        reference = res.facts;
      } else if (now - *settle >= w.stable) {
        res.booted = true;
        // The time reported is when the still screen was first seen, without the wait that
        // confirmed it: still from 40 s on with 30 s of stability, it is found at 70 s or later
        // and reported as 40 s.
        res.after = *settle - start;
        return base::Ok();
      }
    } else {
      // A failed capture leaves the still period running; the error is reported only if the wait
      // ends without a single picture.
      lastErr = shot.error();
    }
    if (w.stop.stop_requested() || (w.cancelled && w.cancelled())) return base::Ok();
    if (w.now() - start >= w.wait) {
      if (res.shots > 0) return base::Ok();
      return base::Failf(fmt::format("no picture of the screen could be taken: {}",
                                     lastErr ? lastErr->Message() : std::string("no attempt")));
    }
    w.pause(w.pauseLength);
  }
}

Picture scaleDown(const Picture& p, int width) {
  if (p.width <= width || width <= 0) return p;
  Picture out;
  out.width = width;
  out.height = static_cast<int>(static_cast<int64_t>(width) * p.height / p.width);
  if (out.height == 0) out.height = 1;
  out.rgba.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  for (int i = 0; i < out.height; ++i) {
    int y0 = static_cast<int>(static_cast<int64_t>(i) * p.height / out.height);
    int y1 = static_cast<int>(static_cast<int64_t>(i + 1) * p.height / out.height);
    // Each box covers at least one source row, and below one column, so n is never 0 in the
    // divisions. Going from 1920 to 1024 wide, column 0 averages source column 0 and column 1
    // averages source columns 1 and 2.
    if (y1 <= y0) y1 = y0 + 1;
    for (int j = 0; j < out.width; ++j) {
      int x0 = static_cast<int>(static_cast<int64_t>(j) * p.width / width);
      int x1 = static_cast<int>(static_cast<int64_t>(j + 1) * p.width / width);
      if (x1 <= x0) x1 = x0 + 1;
      uint64_t s[3] = {0, 0, 0}, n = 0;
      for (int y = y0; y < y1; ++y) {
        const uint8_t* px = p.rgba.data() + (static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x0)) * 4;
        for (int x = x0; x < x1; ++x, px += 4) {
          s[0] += px[0];
          s[1] += px[1];
          s[2] += px[2];
          n++;
        }
      }
      uint8_t* d = out.rgba.data() + (static_cast<size_t>(i) * static_cast<size_t>(out.width) + static_cast<size_t>(j)) * 4;
      d[0] = static_cast<uint8_t>(s[0] / n);
      d[1] = static_cast<uint8_t>(s[1] / n);
      d[2] = static_cast<uint8_t>(s[2] / n);
      d[3] = 255;
    }
  }
  return out;
}

namespace {
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// libjpeg's own error_exit ends the process, and a replacement must not return. The cast works
// because mgr is the first member of JpegError, so c->err also points at the whole struct.
void onJpegError(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
}  // namespace

Result<std::vector<uint8_t>> encodeJPEG(const Picture& p, int quality) {
  if (p.empty()) return base::Failf("vnc: no picture to encode");
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // Allocated before setjmp, so that a jump back does not skip the destructor of a vector created
  // after it.
  std::vector<uint8_t> rowBuf(static_cast<size_t>(p.width) * 3);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return base::Failf("vnc: the picture cannot be encoded as JPEG");
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(p.width);
  c.image_height = static_cast<JDIMENSION>(p.height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    const uint8_t* src = p.rgba.data() + static_cast<size_t>(c.next_scanline) * static_cast<size_t>(p.width) * 4;
    for (int x = 0; x < p.width; ++x) {
      rowBuf[static_cast<size_t>(x) * 3] = src[x * 4];
      rowBuf[static_cast<size_t>(x) * 3 + 1] = src[x * 4 + 1];
      rowBuf[static_cast<size_t>(x) * 3 + 2] = src[x * 4 + 2];
    }
    JSAMPROW row = rowBuf.data();
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The memory destination settles mem and size only when jpeg_finish_compress flushes it, so the
  // copy has to come after that call.
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

std::optional<std::vector<uint8_t>> screenshotJPEG(const Picture& p) {
  if (p.empty()) return std::nullopt;
  for (int width : {1024, 800, 640, 480}) {
    Picture scaled = scaleDown(p, width);
    // Width is given up last: 1024 at quality 30 is tried before 800 at quality 75. An encoding
    // that fails is passed over just like one that is too large.
    for (int q : {75, 60, 45, 30}) {
      auto j = encodeJPEG(scaled, q);
      if (j && j->size() <= kScreenshotBudget) return std::move(*j);
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::vnc
