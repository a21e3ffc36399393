// Start tests and instant recovery: a point started as a test machine or
// as a stand-in (VMware, Proxmox), its disk served over iSCSI, the stand-in's
// daemon, and what this computer is ready for. This header holds the
// operations of this layer; the other headers of the library its pieces.
#pragma once

#include <string>

#include "internal/engine/protocol/protocol.h"

namespace quorvane::starttest {

using protocol::Answer;
using protocol::Output;
using protocol::RawParams;

Answer bootTest(const RawParams&, Output&);
Answer bootTestEnd(const RawParams&, Output&);
Answer instant(const RawParams&, Output&);
Answer instantResume(const RawParams&, Output&);
Answer instantEnd(const RawParams&, Output&);
Answer instantKeep(const RawParams&, Output&);

// Body of the process started as "instant-daemon <folder>".
void instantDaemonOnWindows(const std::string& folder);

// Readiness questions of the restore side; no side effects.
bool workstationReady();
bool proxmoxNode();
bool mediaSupported();

}  // namespace quorvane::starttest
