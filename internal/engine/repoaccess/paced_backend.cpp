/*
 * Delays each object creation by its byte count before passing it on to the wrapped backend.
 */
#include "internal/engine/repoaccess/paced_backend.h"

#include "internal/engine/protocol/codes.h"

namespace quorvane::repoaccess {

using protocol::cancelledFailure;

PacedBackend::PacedBackend(std::shared_ptr<imagerepo::Backend> next, int64_t perSecond, std::stop_token cancel,
                           base::Clock& clock)
    : ForwardingBackend(std::move(next)), cancel_(std::move(cancel)) {
  pace_.perSecond = perSecond;
  pace_.clock = &clock;
}

base::Status PacedBackend::Create(std::string_view name, std::span<const uint8_t> data) {
  // Goes through CreateParts so that the bytes are counted in one place, once.
  return CreateParts(name, std::span<const std::span<const uint8_t>>(&data, 1));
}

base::Status PacedBackend::CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) {
  int64_t n = 0;
  for (auto p : parts) n += static_cast<int64_t>(p.size());
  {
    // Uploads run on several tasks; the pace's account is one.
    std::lock_guard lock(mu_);
    // The lock is held while waiting, so parallel uploads queue up; the upload itself runs outside
    // it.
    pace_.Wait(n, cancel_);
  }
  // A cancel can end the wait early, so it is checked before anything is created.
  if (cancel_.stop_requested()) return base::Fail(cancelledFailure());
  return next_->CreateParts(name, parts);
}

}  // namespace quorvane::repoaccess
