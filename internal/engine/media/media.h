// Start media: the USB sticks that can take one, the start medium built on
// the chosen stick (a point stick with a copy of one point, or a transport
// stick), and the results read back from sticks into targets.
#pragma once

#include "internal/engine/protocol/protocol.h"

namespace quorvane::media {

using protocol::Answer;
using protocol::Output;
using protocol::RawParams;

Answer buildMedia(const RawParams&, Output&);
Answer mediaTargets();
Answer mediaResults(const RawParams&, Output&);

}  // namespace quorvane::media
