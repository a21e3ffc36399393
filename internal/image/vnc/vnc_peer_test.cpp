// The client against real VNC servers on loopback: qemu's own (a machine
// that paints a known picture) and Xvnc (the X root's known weave), with
// and without VNC authentication.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/image/vnc/vnc.h"
#include "tests/support/boot_disk.h"
#include "tests/peers/peers.h"
#include "tests/support/quiet_child.h"
#include "tests/support/test_helpers.h"

namespace quorvane::vnc {
namespace {

using namespace std::chrono_literals;

// Runs the VNC client against servers started as child processes on loopback and checks the
// pictures and error texts that come back. Qemu and Xvnc each choose a free display, start their
// server in the constructor, wait for its port and end it in the destructor. The tests then poll
// with captureUntil until a predicate recognises the expected screen, since an open port does not
// mean the screen is painted yet. A missing program or failed start records a failure and leaves
// child null, so each test asserts child before it connects.
std::string needProgram(const std::string& path, const std::string& package) {
  if (!base::PathExists(path)) {
    ADD_FAILURE() << path << " is missing: install the Debian package " << package;
    return "";
  }
  return path;
}

// A display number whose VNC port (5900 + n) is free now.
int freeDisplay(int from) {
  for (int n = from; n < from + 200; ++n) {
    auto r = vncCapture("127.0.0.1:" + std::to_string(5900 + n), 200ms);
    // A port is free when the connect itself is refused. A server that turns the client away
    // reports "refuses", which does not match, so its port is rightly taken as used. The X socket
    // is checked as well because Xvnc claims the display number besides the port.
    if (!r && r.error().Message().find("refused") != std::string::npos && !base::PathExists("/tmp/.X11-unix/X" + std::to_string(n)))
      return n;
  }
  return -1;
}

// Pictures until `good` holds for one or the time is up. The server
// already listens (see serverUp); what the screen shows gives no event.
Result<Picture> captureUntil(int port, const std::string& password, const std::function<bool(const Picture&)>& good,
                             std::chrono::seconds limit = 60s) {
  // What comes back is the last attempt, which may be an error or a picture that `good` did not
  // accept, so callers test the predicate again on the result.
  Result<Picture> last = base::Failf("no try");
  (void)quorvane::testing::WaitUntil(
      [&] {
        // Each attempt is a new connection with its own 15 s deadline; `limit` bounds the whole
        // series.
        last = vncCapture("127.0.0.1:" + std::to_string(port), 15s, password);
        return last && good(*last);
      },
      limit, "the awaited picture", 200ms);
  return last;
}

// Waits until the server accepts connections on its port (or has ended).
void serverUp(base::Child* child, int port) {
  if (!child) return;
  if (auto up = quorvane::testing::WaitForPort(port, 60000, child); !up) ADD_FAILURE() << up.error().Message();
}

struct Qemu {
  std::unique_ptr<base::Child> child;
  std::string dir = *base::MakeTempDir("qv-vnc-qemu-");
  // Initialised before the constructor's body runs, which builds the server's arguments from it
  // and from dir.
  int display = freeDisplay(40);
  int port() const { return 5900 + display; }
  explicit Qemu(const std::string& password = "") {
    std::string exe = needProgram("/usr/bin/qemu-system-x86_64", "qemu-system-x86");
    if (exe.empty()) return;
    quorvane::testing::WriteBootDisk(dir + "/boot.img", quorvane::testing::PaintingBootCode());
    std::vector<std::string> argv = {exe, "-nodefaults", "-display", "none", "-vga", "std", "-m", "32",
                                     "-drive", "file=" + dir + "/boot.img,format=raw,if=ide"};
    std::string vnc = "127.0.0.1:" + std::to_string(display);
    if (!password.empty()) {
      base::WriteFileAtomic(dir + "/pw", password).value();
      // The secret object reads the password from the file, and the -vnc option refers to it by
      // its id, so the file must be written before qemu starts and the two names must agree.
      argv.insert(argv.end(), {"-object", "secret,id=vncpw,file=" + dir + "/pw"});
      vnc += ",password-secret=vncpw";
    }
    argv.insert(argv.end(), {"-vnc", vnc});
    auto c = quorvane::testing::StartQuiet(argv);
    if (!c) ADD_FAILURE() << c.error().Message();
    else child = std::move(*c);
    serverUp(child.get(), port());
  }
  ~Qemu() {
    // The server is ended first, as its disk image lies in the directory that is removed next.
    quorvane::testing::EndChild(child);
    (void)base::RemoveAll(dir);
  }
};

// Mode 13h as qemu's standard VGA shows it: doubled to 640 x 400.
bool painted(const Picture& p) { return p.width == 640 && p.height == 400 && measureScreen(p).colours >= 64; }

TEST(QemuVNC, ThePaintedScreenArrives) {
  Qemu q;
  ASSERT_TRUE(q.child);
  auto p = captureUntil(q.port(), "", painted);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(painted(*p)) << p->width << "x" << p->height << " " << measureScreen(*p).colours;
  auto facts = measureScreen(*p);
  EXPECT_FALSE(facts.dark);
  // The same screen a little later is the same screen.
  auto again = vncCapture("127.0.0.1:" + std::to_string(q.port()), 15s);
  ASSERT_TRUE(again);
  // Compares coarse thumbnails rather than pixels, so up to 23 of the 768 cells may differ between
  // the two pictures.
  EXPECT_TRUE(facts.similar(measureScreen(*again)));
  auto jpg = screenshotJPEG(*p);
  ASSERT_TRUE(jpg);
  EXPECT_LE(jpg->size(), kScreenshotBudget);
}

TEST(QemuVNC, PasswordProtectedScreen) {
  Qemu q("Kx7pQ2mZ");
  ASSERT_TRUE(q.child);
  auto p = captureUntil(q.port(), "Kx7pQ2mZ", painted);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(painted(*p));
  auto none = vncCapture("127.0.0.1:" + std::to_string(q.port()), 15s);
  ASSERT_FALSE(none);
  // With no password given, the client stops after reading the offered types; the 2 in the
  // brackets is the list the server sent.
  EXPECT_EQ(none.error().Message(), "the VNC server asks for a password (security types [2])");
  auto wrong = vncCapture("127.0.0.1:" + std::to_string(q.port()), 15s, "wrongpw1");
  ASSERT_FALSE(wrong);
  // Here the handshake goes through to the end, and the text comes from the non-zero security
  // result that follows the wrong response.
  EXPECT_EQ(wrong.error().Message(), "the VNC server refuses the connection");
}

struct Xvnc {
  std::unique_ptr<base::Child> child;
  std::string dir = *base::MakeTempDir("qv-vnc-x-");
  int display = freeDisplay(120);
  int port() const { return 5900 + display; }
  explicit Xvnc(const std::string& password = "") {
    std::string exe = needProgram("/usr/bin/Xvnc", "tigervnc-standalone-server");
    if (exe.empty()) return;
    std::vector<std::string> argv = {exe, ":" + std::to_string(display), "-rfbport", std::to_string(port()),
                                     "-localhost", "-nolisten", "tcp", "-geometry", "320x240", "-depth", "24", "-retro"};
    if (password.empty()) {
      argv.insert(argv.end(), {"-SecurityTypes", "None"});
    } else {
      // The password file holds the password encrypted under the fixed
      // key every VNC server and vncpasswd use.
      std::array<uint8_t, 16> twice{};
      // vncAuthResponse encrypts 16 bytes as two separate DES blocks, while the file needs one.
      // The password fills both halves, cut or zero-padded to 8 bytes, and the first 8 bytes of
      // the result are kept.
      for (size_t i = 0; i < 8 && i < password.size(); ++i) twice[i] = twice[8 + i] = static_cast<uint8_t>(password[i]);
      const std::string fixed = {23, 82, 107, 6, 35, 78, 88, 7};
      // The key goes in as it stands, because vncAuthResponse reverses the bits of each key byte
      // itself.
      auto enc = vncAuthResponse(twice, fixed);
      base::WriteFileAtomic(dir + "/passwd", std::string(enc.begin(), enc.begin() + 8)).value();
      argv.insert(argv.end(), {"-SecurityTypes", "VncAuth", "-PasswordFile", dir + "/passwd"});
    }
    auto c = quorvane::testing::StartQuiet(argv);
    if (!c) ADD_FAILURE() << c.error().Message();
    else child = std::move(*c);
    serverUp(child.get(), port());
  }
  ~Xvnc() {
    quorvane::testing::EndChild(child);
    (void)base::RemoveAll(dir);
  }
};

// The weave of the X root: black and white only.
bool weave(const Picture& p) {
  // The size is checked first because the pixel counts below are meant for 320 x 240, which is
  // 76800 pixels.
  if (p.width != 320 || p.height != 240) return false;
  int black = 0, white = 0;
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    if (p.rgba[i] == 0 && p.rgba[i + 1] == 0 && p.rgba[i + 2] == 0) black++;
    else if (p.rgba[i] == 255 && p.rgba[i + 1] == 255 && p.rgba[i + 2] == 255) white++;
  }
  // More than 74800 pixels must be pure black or white, and over 1000 of each are needed, so a
  // screen still blank in one colour does not pass.
  return black > 1000 && white > 1000 && black + white > 320 * 240 - 2000;  // the cursor aside
}

TEST(XvncVNC, NoneAndPassword) {
  {
    // The inner scope ends this server and removes its directory before the one with a password
    // starts.
    Xvnc x;
    ASSERT_TRUE(x.child);
    auto p = captureUntil(x.port(), "", weave, 30s);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(weave(*p));
  }
  Xvnc x("s3cretPw");
  ASSERT_TRUE(x.child);
  auto p = captureUntil(x.port(), "s3cretPw", weave, 30s);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(weave(*p));
  auto none = vncCapture("127.0.0.1:" + std::to_string(x.port()), 15s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the VNC server asks for a password (security types [2])");
}

TEST(VNCCapture, NothingListeningAndSilentServer) {
  // Any failure will do here, be it a refused connect or the 2 s deadline.
  auto r = vncCapture("127.0.0.1:1", 2s);
  EXPECT_FALSE(r);
  // The host is not numeric, so getaddrinfo rejects it under AI_NUMERICHOST without a name lookup,
  // and no socket is opened.
  auto ln = vncCapture("not-an-address:80", 1s);
  EXPECT_FALSE(ln);
}

}  // namespace
}  // namespace quorvane::vnc
