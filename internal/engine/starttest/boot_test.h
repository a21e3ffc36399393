// Pieces of the start test that the stand-ins' operations share.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/timeutil.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/starttest/instant_params.h"
#include "internal/engine/starttest/vmware.h"
#include "internal/image/vnc/vnc.h"

namespace quorvane::starttest {

using base::OrderedJson;
using protocol::Answer;
using protocol::Output;

// The first port from `start` to start + 99 on which 127.0.0.1 can listen.
[[nodiscard]] base::Result<int> freePortFrom(int start);
bool iscsiInitiatorPresent();
// "20260131_094501" in UTC.
std::string utcStamp(base::TimePoint t);
// Writes a file at a Windows path with mode 0600, whole.
[[nodiscard]] base::Status writePrivate(const std::string& windowsPath, std::string_view data);
// One picture of the machine's screen, or its end when vmrun no longer
// lists it.
[[nodiscard]] base::Result<vnc::Shot> captureStep(const std::string& vmrun, const std::string& vmxPath, int port,
                                                  const std::string& password, const std::string& stoppedReason);
// Starts the machine; when its screen's port was taken meanwhile, again on
// the next free one (the machine file rewritten).
[[nodiscard]] base::Status startOnFreePort(const std::string& vmrun, const std::string& vmxPath, WsVM& vm, Output* out);
// The watch of a started machine's screen: its pictures from `capture`, its
// times from `clock`, a stop request of the operation ending it, and a
// progress line of phase "boot" with the share of `wait` passed since
// `started` at each pause.
vnc::Watch screenWatch(Output& out, std::function<base::Result<vnc::Shot>()> capture, vnc::Duration wait,
                       base::Clock::time_point started, base::Clock& clock = base::BootClock());
void addWatchResult(OrderedJson& r, const vnc::WatchResult& w);
void addScreenshot(OrderedJson& r, const vnc::WatchResult& w);
// Removes what interrupted start tests left in the boot folder.
void sweepWSBootTests(const std::string& vmrun, const std::string& bootDir, Output& out);
// The start test kept running as a stand-in.
Answer keepRunning(Output& out, const BootParams& p);

}  // namespace quorvane::starttest
