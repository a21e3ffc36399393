// The file restore: files and folders of a point written into a
// destination folder or back to their drive, with named streams and, on
// request, Windows permissions where the destination can hold them.
#pragma once

#include "internal/engine/protocol/protocol.h"

namespace quorvane::filerestore {

using protocol::Answer;
using protocol::Output;
using protocol::RawParams;

Answer restoreFiles(const RawParams&, Output&);

}  // namespace quorvane::filerestore
