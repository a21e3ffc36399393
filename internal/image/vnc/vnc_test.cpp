#include "internal/image/vnc/vnc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/byteorder.h"
#include "internal/crypto/des.h"

namespace quorvane::vnc {
namespace {

// A server's bytes played back; what the client writes is kept.
struct Scripted : Stream {
  std::vector<uint8_t> in;
  size_t at = 0;
  std::vector<uint8_t> out;
  Status ReadFull(std::span<uint8_t> buf) override {
    if (in.size() - at < buf.size()) return base::Failf("short read");
    std::memcpy(buf.data(), in.data() + at, buf.size());
    at += buf.size();
    return base::Ok();
  }
  Status Write(std::span<const uint8_t> d) override {
    out.insert(out.end(), d.begin(), d.end());
    return base::Ok();
  }
};

struct Server {
  std::vector<uint8_t> b;
  Server& str(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Server& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Server& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Server& u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    return u16(static_cast<uint16_t>(v));
  }
  // Version 3.8, security None, result 0, ServerInit of w x h named "x".
  Server& hello(int w, int h, std::string_view version = "RFB 003.008\n") {
    str(version).u8(1).u8(1).u32(0);
    return init(w, h);
  }
  Server& init(int w, int h) {
    u16(static_cast<uint16_t>(w)).u16(static_cast<uint16_t>(h));
    for (int i = 0; i < 16; ++i) u8(0);
    return u32(1).str("x");
  }
  Server& update(int rects) { return u8(0).u8(0).u16(static_cast<uint16_t>(rects)); }
  Server& rect(int x, int y, int w, int h, int32_t enc) {
    return u16(static_cast<uint16_t>(x)).u16(static_cast<uint16_t>(y)).u16(static_cast<uint16_t>(w)).u16(static_cast<uint16_t>(h)).u32(static_cast<uint32_t>(enc));
  }
  // w*h pixels of one colour, as blue, green, red, unused.
  Server& pixels(int n, uint8_t r, uint8_t g, uint8_t bl) {
    for (int i = 0; i < n; ++i) u8(bl).u8(g).u8(r).u8(0);
    return *this;
  }
};

Result<Picture> capture(const Server& s, const std::string& password = "", Scripted* keep = nullptr) {
  Scripted c;
  c.in = s.b;
  auto r = rfbCapture(c, password);
  if (keep) *keep = c;
  return r;
}

std::string errorOf(const Result<Picture>& r) { return r ? "" : r.error().Message(); }

TEST(Rfb, TakesThePictureAfterOtherMessagesAndSkipsTheDesktopSize) {
  Server s;
  s.hello(4, 2).u8(2);                       // Bell
  s.u8(3).u8(0).u8(0).u8(0).u32(3).str("abc");  // ServerCutText
  s.u8(1).u8(0).u16(0).u16(2);               // SetColourMapEntries of 2 colours
  for (int i = 0; i < 12; ++i) s.u8(0);
  s.update(3).rect(0, 0, 4, 2, -223).rect(0, 0, 2, 2, 0).pixels(4, 10, 20, 30).rect(2, 1, 2, 1, 0).pixels(2, 200, 100, 50);
  Scripted c;
  auto p = capture(s, "", &c);
  ASSERT_TRUE(p) << errorOf(p);
  EXPECT_EQ(p->width, 4);
  EXPECT_EQ(p->height, 2);
  const auto& px = p->rgba;
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 8, px.begin() + 12), (std::vector<uint8_t>{0, 0, 0, 0})) << "not covered";
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 24, px.begin() + 28), (std::vector<uint8_t>{200, 100, 50, 255}));
  // What the client sent: version, None, shared, pixel format, encodings, request.
  std::vector<uint8_t> want;
  for (char ch : std::string("RFB 003.008\n")) want.push_back(static_cast<uint8_t>(ch));
  want.insert(want.end(), {1, 1});
  want.insert(want.end(), {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
  want.insert(want.end(), {2, 0, 0, 1, 0, 0, 0, 0});
  want.insert(want.end(), {3, 0, 0, 0, 0, 0, 0, 4, 0, 2});
  EXPECT_EQ(c.out, want);
}

TEST(Rfb, HostileOrRefusingServersFailCleanly) {
  struct Case {
    const char* name;
    Server s;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"http", Server().str("HTTP/1.1 200"), "not a VNC server"});
  cases.push_back({"no types", Server().str("RFB 003.008\n").u8(0), "the VNC server refuses the connection"});
  cases.push_back({"password only", Server().str("RFB 003.008\n").u8(1).u8(2),
                   "the VNC server asks for a password (security types [2])"});
  cases.push_back({"others", Server().str("RFB 003.008\n").u8(2).u8(2).u8(16),
                   "the VNC server asks for a password (security types [2 16])"});
  cases.push_back({"result", Server().str("RFB 003.008\n").u8(1).u8(1).u32(1), "the VNC server refuses the connection"});
  cases.push_back({"zero size", Server().hello(0, 10), "the screen has an impossible size 0x10"});
  cases.push_back({"too wide", Server().hello(8193, 2), "the screen has an impossible size 8193x2"});
  cases.push_back({"huge", Server().hello(65535, 65535), "the screen has an impossible size 65535x65535"});
  cases.push_back({"message", Server().hello(2, 2).u8(7), "the VNC server sent message 7"});
  cases.push_back({"encoding", Server().hello(2, 2).update(1).rect(0, 0, 2, 2, 16),
                   "the VNC server sent encoding 16, asked was raw"});
  cases.push_back({"outside", Server().hello(2, 2).update(1).rect(1, 0, 2, 2, 0),
                   "the VNC server sent a rectangle outside the screen"});
  cases.push_back({"short pixels", Server().hello(2, 2).update(1).rect(0, 0, 2, 2, 0).pixels(3, 1, 1, 1), "short read"});
  cases.push_back({"short init", Server().str("RFB 003.008\n").u8(1).u8(1).u32(0).u16(2), "short read"});
  cases.push_back({"long name", Server().str("RFB 003.008\n").u8(1).u8(1).u32(0).u16(2).u16(2).u32(0).u32(0).u32(0).u32(0).u32(0xffffffff),
                   "short read"});
  for (auto& c : cases) EXPECT_EQ(errorOf(capture(c.s)), c.want) << c.name;
}

TEST(Rfb, EndlessBellsEndTheCapture) {
  Server s;
  s.hello(2, 2);
  for (int i = 0; i < 5000; ++i) s.u8(2);
  EXPECT_EQ(errorOf(capture(s)), "the VNC server sent no picture");
}

TEST(Rfb, TheLargestScreenIsAccepted) {
  Server s;
  s.hello(8192, 1).update(1).rect(0, 0, 8192, 1, 0).pixels(8192, 1, 2, 3);
  auto p = capture(s);
  ASSERT_TRUE(p) << errorOf(p);
  EXPECT_EQ(p->width, 8192);
}

TEST(Rfb, VNCAuthenticationAnswersTheChallenge) {
  std::vector<uint8_t> challenge(16);
  for (int i = 0; i < 16; ++i) challenge[i] = static_cast<uint8_t>(i * 17);
  Server s;
  s.str("RFB 003.008\n").u8(2).u8(1).u8(2);
  for (uint8_t b : challenge) s.u8(b);
  s.u32(0).init(1, 1).update(1).rect(0, 0, 1, 1, 0).pixels(1, 9, 9, 9);
  Scripted c;
  auto p = capture(s, "secret12345", &c);
  ASSERT_TRUE(p) << errorOf(p);
  // Type 2 was chosen over None, and the response is DES under the
  // password's first 8 bytes, each bit-reversed.
  ASSERT_GE(c.out.size(), 12u + 1 + 16);
  EXPECT_EQ(c.out[12], 2);
  std::array<uint8_t, 8> key;
  const std::string pw = "secret12";
  for (int i = 0; i < 8; ++i) {
    uint8_t b = static_cast<uint8_t>(pw[i]), r = 0;
    for (int k = 0; k < 8; ++k)
      if (b & (1 << k)) r |= static_cast<uint8_t>(0x80 >> k);
    key[i] = r;
  }
  auto want = challenge;
  crypto::DesEncryptEcb(key, want);
  EXPECT_EQ(std::vector<uint8_t>(c.out.begin() + 13, c.out.begin() + 29), want);

  // Without a password None is taken when offered.
  Server n;
  n.str("RFB 003.008\n").u8(2).u8(2).u8(1).u32(0).init(1, 1).update(0);
  Scripted c2;
  ASSERT_TRUE(capture(n, "", &c2));
  EXPECT_EQ(c2.out[12], 1);
}

TEST(Rfb, OlderServersGetTheirOwnVersion) {
  // 3.3: the server picks the type as 4 bytes and sends no result for None.
  Server s;
  s.str("RFB 003.003\n").u32(1).init(1, 1).update(1).rect(0, 0, 1, 1, 0).pixels(1, 5, 6, 7);
  Scripted c;
  auto p = capture(s, "", &c);
  ASSERT_TRUE(p) << errorOf(p);
  EXPECT_EQ(std::string(c.out.begin(), c.out.begin() + 12), "RFB 003.003\n");
  // 3.7: a list of types, but no result after None.
  Server s7;
  s7.str("RFB 003.007\n").u8(1).u8(1).init(1, 1).update(0);
  Scripted c7;
  ASSERT_TRUE(capture(s7, "", &c7)) << errorOf(capture(s7));
  EXPECT_EQ(std::string(c7.out.begin(), c7.out.begin() + 12), "RFB 003.007\n");
  // A newer server is answered with 3.8.
  Server s9;
  s9.hello(1, 1, "RFB 004.001\n").update(0);
  Scripted c9;
  ASSERT_TRUE(capture(s9, "", &c9));
  EXPECT_EQ(std::string(c9.out.begin(), c9.out.begin() + 12), "RFB 003.008\n");
}

Picture solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Picture p{w, h, {}};
  p.rgba.resize(static_cast<size_t>(w * h) * 4);
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    p.rgba[i] = r;
    p.rgba[i + 1] = g;
    p.rgba[i + 2] = b;
    p.rgba[i + 3] = 255;
  }
  return p;
}

// A picture of many colours: each 20 x 20 cell's colour from its place.
Picture colourful(int w = 640, int h = 480, int changedCells = 0) {
  Picture p = solid(w, h, 0, 0, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = p.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
      int cx = x * 32 / w, cy = y * 24 / h;
      int cell = cy * 32 + cx;
      px[0] = static_cast<uint8_t>(cx * 8);
      px[1] = static_cast<uint8_t>(cy * 10);
      px[2] = static_cast<uint8_t>(cell < changedCells ? 255 : 64);
    }
  return p;
}

TEST(Screen, FactsOfPictures) {
  auto black = measureScreen(solid(64, 48, 5, 5, 5));
  EXPECT_TRUE(black.dark);
  EXPECT_EQ(black.colours, 1);
  EXPECT_EQ(black.thumbnail.size(), 2304u);
  auto c = measureScreen(colourful());
  EXPECT_FALSE(c.dark);
  EXPECT_GE(c.colours, 64);
  EXPECT_EQ(c.thumbnail[0], 0);
  EXPECT_EQ(c.thumbnail[2], 64 >> 5);
  EXPECT_EQ(c.thumbnail[(23 * 32 + 31) * 3], (31 * 8) >> 5);
  // 23 changed cells are the same screen, 24 are not.
  EXPECT_TRUE(c.similar(measureScreen(colourful(640, 480, 23))));
  EXPECT_FALSE(c.similar(measureScreen(colourful(640, 480, 24))));
  EXPECT_FALSE(c.similar(ScreenFacts{}));
}

struct FakeMachine {
  TimePoint t0 = TimePoint(std::chrono::seconds(1000));
  Duration elapsed{};
  std::function<Result<Shot>(Duration)> screen;
  int shots = 0;
  Watch watch(Duration wait) {
    Watch w;
    w.wait = wait;
    w.capture = [this] {
      shots++;
      return screen(elapsed);
    };
    w.now = [this] { return t0 + elapsed; };
    w.pause = [this](Duration d) { elapsed += d; };
    w.cancelled = [] { return false; };
    return w;
  }
};

using std::chrono::seconds;

TEST(Watch, SettlesOnceTheScreenHeldForTheStableTime) {
  FakeMachine m;
  m.screen = [](Duration at) -> Result<Shot> {
    if (at < seconds(20)) return Shot{solid(64, 48, 0, 0, 0), false, ""};
    if (at < seconds(40)) return Shot{colourful(640, 480, static_cast<int>(at / seconds(5)) * 100), false, ""};
    return Shot{colourful(640, 480, 300), false, ""};
  };
  WatchResult r;
  ASSERT_TRUE(watchBoot(m.watch(seconds(600)), r));
  EXPECT_TRUE(r.booted);
  EXPECT_EQ(r.after, seconds(40));
  EXPECT_EQ(m.elapsed, seconds(70));
  EXPECT_EQ(r.shots, 15);
}

TEST(Watch, DarkAndGreyScreensNeverSettle) {
  for (auto pic : {solid(64, 48, 0, 0, 0), solid(64, 48, 128, 128, 128)}) {
    FakeMachine m;
    m.screen = [&](Duration) -> Result<Shot> { return Shot{pic, false, ""}; };
    WatchResult r;
    ASSERT_TRUE(watchBoot(m.watch(seconds(60)), r));
    EXPECT_FALSE(r.booted);
    EXPECT_EQ(r.shots, 13);
    EXPECT_TRUE(r.stopped.empty());
  }
}

TEST(Watch, StoppedMachineAndNoPictureAtAll) {
  FakeMachine m;
  m.screen = [](Duration at) -> Result<Shot> {
    if (at < seconds(10)) return base::Failf("vnc: connection refused");
    return Shot{solid(8, 8, 200, 0, 0), true, "gone"};
  };
  WatchResult r;
  ASSERT_TRUE(watchBoot(m.watch(seconds(60)), r));
  EXPECT_EQ(r.stopped, "gone");
  EXPECT_EQ(r.shots, 1);
  EXPECT_EQ(r.picture.width, 8);

  FakeMachine none;
  none.screen = [](Duration) -> Result<Shot> { return base::Failf("vnc: connection refused"); };
  WatchResult r2;
  auto s = watchBoot(none.watch(seconds(60)), r2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "no picture of the screen could be taken: vnc: connection refused");
}

// Width and height from a baseline JPEG's SOF0 segment.
std::pair<int, int> jpegSize(const std::vector<uint8_t>& j) {
  for (size_t i = 2; i + 9 < j.size();) {
    if (j[i] != 0xff) return {0, 0};
    uint8_t m = j[i + 1];
    size_t len = static_cast<size_t>(j[i + 2] << 8 | j[i + 3]);
    if (m == 0xc0) return {j[i + 7] << 8 | j[i + 8], j[i + 5] << 8 | j[i + 6]};
    i += 2 + len;
  }
  return {0, 0};
}

TEST(Screenshot, ScalesAndFitsTheBudget) {
  auto big = scaleDown(colourful(1920, 1080), 1024);
  EXPECT_EQ(big.width, 1024);
  EXPECT_EQ(big.height, 576);
  auto same = scaleDown(colourful(640, 480), 800);
  EXPECT_EQ(same.width, 640);
  // A 2 x 2 box mean, rounded down.
  Picture p = solid(4, 2, 0, 0, 0);
  p.rgba[0] = 10, p.rgba[4] = 11, p.rgba[16] = 12, p.rgba[20] = 14;
  auto half = scaleDown(p, 2);
  EXPECT_EQ(half.height, 1);
  EXPECT_EQ(half.rgba[0], 11);
  EXPECT_EQ(half.rgba[3], 255);

  auto jpg = screenshotJPEG(colourful(1920, 1080));
  ASSERT_TRUE(jpg);
  EXPECT_LE(jpg->size(), kScreenshotBudget);
  EXPECT_EQ((*jpg)[0], 0xff);
  EXPECT_EQ((*jpg)[1], 0xd8);
  EXPECT_EQ(jpegSize(*jpg), (std::pair{1024, 576}));
  // Noise needs a smaller size to fit.
  Picture noise = solid(1024, 768, 0, 0, 0);
  uint32_t x = 1;
  for (auto& b : noise.rgba) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  auto small = screenshotJPEG(noise);
  if (small) {
    EXPECT_LE(small->size(), kScreenshotBudget);
    EXPECT_LT(jpegSize(*small).first, 1024);
  }
  EXPECT_FALSE(screenshotJPEG(Picture{}));
}

}  // namespace
}  // namespace quorvane::vnc
