// A backend over another that slows down only the creation of objects, by
// their length: the upload limit of a backup.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>

#include "imagerepo/backend.h"
#include "internal/archive/pace.h"
#include "internal/base/clock.h"

namespace quorvane::repoaccess {

// Slows down only the creation of objects, by their length.
class PacedBackend final : public imagerepo::ForwardingBackend {
 public:
  // A cancelled run stops waiting and creates nothing more.
  PacedBackend(std::shared_ptr<imagerepo::Backend> next, int64_t perSecond, std::stop_token cancel = {},
               base::Clock& clock = base::RealClock());
  base::Status Create(std::string_view name, std::span<const uint8_t> data) override;
  base::Status CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) override;
  int64_t PerSecond() const { return pace_.perSecond; }

 private:
  std::mutex mu_;
  archive::Pace pace_;
  std::stop_token cancel_;
};

}  // namespace quorvane::repoaccess
