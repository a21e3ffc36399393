#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/sysstate/sysstate.h"

namespace quorvane::sysstate {

namespace {

std::string readLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return std::string(base::TrimSpace(line));
}

// The power supplies of /sys/class/power_supply (another root through
// QUORVANE_POWER_ROOT), as Windows would report them.
class PosixPlatform : public Platform {
 public:
  uint64_t TickCount64() override {
    // The boot clock counts the time the computer was suspended, as the
    // tick count does.
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }

  std::optional<RawPower> PowerStatus() override {
    const char* root = std::getenv("QUORVANE_POWER_ROOT");
    std::filesystem::path dir = root && *root ? root : "/sys/class/power_supply";
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    RawPower r{.ACLineStatus = 255, .BatteryFlag = 128, .BatteryLifePercent = 255};
    bool mainsSeen = false, online = false;
    // A folder of power supplies holds a handful of entries; more is not a
    // power-supply folder.
    int entries = 0;
    for (const auto& e : it) {
      if (++entries > 64) break;
      std::string type = readLine(e.path() / "type");
      if (type == "Mains") {
        mainsSeen = true;
        online = online || readLine(e.path() / "online") == "1";
      } else if (type == "Battery" && readLine(e.path() / "scope") != "Device") {
        r.BatteryFlag = 0;
        std::string cap = readLine(e.path() / "capacity");
        int v = -1;
        if (!cap.empty() && cap.size() <= 3 && cap.find_first_not_of("0123456789") == std::string::npos)
          v = std::stoi(cap);
        if (v >= 0 && v <= 100) r.BatteryLifePercent = v;
      }
    }
    if (mainsSeen) r.ACLineStatus = online ? 1 : 0;
    return r;
  }

  std::optional<uint32_t> ConnectionCost() override {
    // A connection's cost flags set from outside, as a test or a person
    // trying the conditions sets them (decimal or 0x hexadecimal).
    if (const char* cost = std::getenv("QUORVANE_NETWORK_COST"); cost && *cost) {
      char* end = nullptr;
      unsigned long v = std::strtoul(cost, &end, 0);
      if (end && *end == '\0' && v <= 0xFFFFFFFFul) return static_cast<uint32_t>(v);
      return std::nullopt;
    }
    // NetworkManager's answer: 1 yes, 3 guessed yes; 2 no, 4 guessed no.
    std::string busctl = base::FindProgram("busctl");
    if (busctl.empty()) return std::nullopt;
    base::ProcessOptions o;
    o.in = base::Stdio::Null;
    o.err = base::Stdio::Null;
    auto r = base::RunProcess({busctl, "--system", "get-property", "org.freedesktop.NetworkManager",
                               "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "Metered"},
                              {}, o, std::chrono::seconds(4));
    if (!r || r->exitCode != 0) return std::nullopt;
    std::string v(base::TrimSpace(r->out));
    if (v == "u 1" || v == "u 3") return 0x2u;
    return 0x1u;
  }

  std::unique_ptr<void, void (*)(void*)> SystemRequired(std::u16string_view) override {
    // Nothing on this machine sends it to sleep on its own; the request is
    // a token that is released like the real one.
    static int token;
    return std::unique_ptr<void, void (*)(void*)>(&token, [](void*) {});
  }
};

}  // namespace

Platform& System() {
  static PosixPlatform p;
  return p;
}

}  // namespace quorvane::sysstate
