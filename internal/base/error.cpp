/*
 * Builds and reads chains of errors: an Error points at a shared node, and a node may point at the
 * error it wraps. Copies share their node until Mutable gives one of them its own, so the With
 * methods copy first and then edit. Lookups of sentinel and code walk from the outermost error
 * inwards.
 */
#include "internal/base/error.h"

namespace quorvane::base {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  Error e;
  e.Mutable().message = std::move(message);
  return e;
}

Error::Error(const Sentinel& s) {
  auto& n = Mutable();
  n.message = std::string(s.Text());
  n.sentinel = &s;
}

Error Error::Coded(std::string_view code, std::string message, bool retryable) {
  Error e = New(std::move(message));
  auto& n = e.Mutable();
  n.code = std::string(code);
  n.hasCode = true;
  n.retryable = retryable;
  return e;
}

// Copy on write: a shared node is cloned before an edit, so other copies never see it. The clone
// is shallow; cause and detail stay shared.
Error::Node& Error::Mutable() {
  if (!node_) {
    node_ = std::make_shared<Node>();
  } else if (node_.use_count() > 1) {
    node_ = std::make_shared<Node>(*node_);
  }
  return *node_;
}

Error Error::Wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += Message();
  return WrapAs(std::move(text));
}

Error Error::WrapAs(std::string message) const {
  Error e;
  auto& n = e.Mutable();
  n.message = std::move(message);
  n.cause = std::make_shared<Error>(*this);
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

bool Error::Is(const Sentinel& s) const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->node_ && e->node_->sentinel == &s) return true;
  }
  return false;
}

bool Error::IsExactly(const Sentinel& s) const { return node_ && node_->sentinel == &s; }

const Sentinel* Error::SentinelOf() const { return node_ ? node_->sentinel : nullptr; }

const std::string& Error::Code() const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->node_ && e->node_->hasCode) return e->node_->code;
  }
  return kEmpty;
}

bool Error::Retryable() const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->node_ && e->node_->hasCode) return e->node_->retryable;
  }
  return false;
}

Error Error::WithCode(std::string_view code, bool retryable) const {
  Error e = *this;
  auto& n = e.Mutable();
  n.code = std::string(code);
  n.hasCode = true;
  n.retryable = retryable;
  return e;
}

Error Error::WithRetryable(bool retryable) const {
  Error e = *this;
  auto& n = e.Mutable();
  // Retryable skips nodes without a code, so the code found down the chain is copied up here for
  // the new flag to count. If none has one, an empty code is stored.
  if (!n.hasCode) {
    n.code = Code();
    n.hasCode = true;
  }
  n.retryable = retryable;
  return e;
}

const Error* Error::Cause() const { return node_ ? node_->cause.get() : nullptr; }

}  // namespace quorvane::base
