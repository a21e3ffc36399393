// The table of the plugin's operations: each operation's name and the
// handler of the layer that does its work, and the plugin's own record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/protocol/protocol.h"

namespace quorvane::pluginimage {

using protocol::Answer;
using protocol::Output;
using protocol::RawParams;
using base::OrderedJson;

// Looks the operation up and calls its handler; an unknown name is
// "unsupported".
Answer run(std::string_view op, const RawParams& params, Output& out);

// Identity and capabilities.
Answer describe(const RawParams&, Output&);
OrderedJson describeRecord();
std::vector<std::string> capabilities();

}  // namespace quorvane::pluginimage
