// The answer lines of an operation run in this process, for the tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/engine/protocol/protocol.h"

namespace quorvane::protocol {

struct Captured {
  std::mutex mu;
  std::vector<Json> lines;
  Output out{[this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.push_back(*base::ParseJson(l));
  }};

  std::vector<Json> OfType(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<Json> r;
    for (auto& l : lines) {
      if (l["type"] == type) r.push_back(l);
    }
    return r;
  }
  // The messages of the log lines of one level ("info", "warn", ...).
  std::vector<std::string> Logs(const std::string& level) {
    std::vector<std::string> r;
    for (auto& l : OfType("log")) {
      if (l["level"] == level) r.push_back(l["message"]);
    }
    return r;
  }
  std::vector<std::string> Warnings() { return Logs("warn"); }
};

}  // namespace quorvane::protocol
