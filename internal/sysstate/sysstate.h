// What the due decision asks of the computer: when it started, whether it
// runs on mains or battery, whether the network connection costs by use;
// and a request that keeps it awake while a backup runs. Every probe
// answers in every case and none holds a look up for long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/timeutil.h"

namespace quorvane::sysstate {

// The power status as Windows gives it.
struct RawPower {
  int ACLineStatus = 255;       // 0 offline, 1 online, 255 unknown
  int BatteryFlag = 255;        // bit 128: no system battery
  int BatteryLifePercent = 255; // 0 to 100, 255 unknown
};

// The facilities of the operating system the probes stand on.
class Platform {
 public:
  virtual ~Platform() = default;
  // Milliseconds since the computer started; 0 when unknown.
  virtual uint64_t TickCount64() = 0;
  virtual std::optional<RawPower> PowerStatus() = 0;
  // The connection cost flags of the current connection; none when the
  // query failed. May block.
  virtual std::optional<uint32_t> ConnectionCost() = 0;
  // A request that keeps the computer from sleeping; null when it cannot be
  // made. Releasing the object clears the request.
  virtual std::unique_ptr<void, void (*)(void*)> SystemRequired(std::u16string_view reason) = 0;
};

// This computer's facilities.
Platform& System();

struct Power {
  bool Known = false;
  bool OnMains = true;
  int BatteryPercent = -1;
  bool operator==(const Power&) const = default;
};

// Cost flags that make a connection metered: fixed, variable, over the data
// limit, roaming.
inline constexpr uint32_t kMeteredMask = 0x50006;

class Probes {
 public:
  explicit Probes(Platform& p = System(), base::Clock& clock = base::RealClock(),
                  std::chrono::milliseconds costLimit = std::chrono::seconds(5));
  // The release clears the request; it does nothing when none was made.
  std::function<void()> KeepAwake(std::string_view reason);
  std::optional<base::TimePoint> Boot();
  sysstate::Power Power();
  bool Metered();

 private:
  struct Query;
  Platform& platform_;
  base::Clock& clock_;
  std::chrono::milliseconds costLimit_;
  std::mutex mu_;
  std::optional<base::TimePoint> lastStart_;
  bool lastAnswer_ = false;
  std::shared_ptr<Query> running_;
  // The thread of running_, joined once it has answered or when the probes
  // end; a query that never returns holds the probes' end.
  std::jthread worker_;
};

// The probes of this process.
Probes& Default();

}  // namespace quorvane::sysstate
