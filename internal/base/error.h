// Errors are values: Error carries a message, an optional sentinel compared by
// identity, the error it wraps, and, where the system has them, a code and a
// retryable flag. Result<T> is a std::expected<T, Error> that must be used.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::base {

// A fixed error value. Sentinels live as namespace-scope constants; errors
// made from one compare equal to it by address, never by text.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  // An error with its own message and nothing else.
  static Error New(std::string message);
  // The error that is this sentinel.
  Error(const Sentinel& s);  // NOLINT: implicit so `return ErrX;` reads naturally
  // An error with a code and retryable flag (plugin failures, target problems).
  static Error Coded(std::string_view code, std::string message, bool retryable);

  // A new error whose text is "context: <this text>"; sentinel, code,
  // retryable flag and detail stay reachable through it.
  Error Wrap(std::string_view context) const;
  // A new error that keeps this one as its cause but shows `message` alone.
  Error WrapAs(std::string message) const;

  // Full text of the error.
  const std::string& Message() const;
  // True when this error or one it wraps is the sentinel.
  bool Is(const Sentinel& s) const;
  // True when this very error (no unwrapping) is the sentinel.
  bool IsExactly(const Sentinel& s) const;
  // The sentinel of this very error, if it is one.
  const Sentinel* SentinelOf() const;

  // Code and retryable flag of the nearest error in the chain that has a code.
  const std::string& Code() const;
  bool Retryable() const;
  Error WithCode(std::string_view code, bool retryable) const;
  Error WithRetryable(bool retryable) const;

  // A typed detail (an error type such as a prune stop with its figures).
  template <class T>
  Error WithDetail(T value) const {
    Error e = *this;
    e.Mutable().detail = std::make_shared<std::any>(std::move(value));
    return e;
  }
  // The nearest detail of type T in the chain, or nullptr.
  template <class T>
  const T* Detail() const {
    for (const Error* e = this; e; e = e->Cause()) {
      if (e->node_ && e->node_->detail) {
        if (auto* p = std::any_cast<T>(e->node_->detail.get())) return p;
      }
    }
    return nullptr;
  }

  // The wrapped error, or nullptr.
  const Error* Cause() const;

 private:
  struct Node {
    std::string message;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<Error> cause;
    std::string code;
    bool hasCode = false;
    bool retryable = false;
    std::shared_ptr<std::any> detail;
  };
  Error() = default;
  Node& Mutable();
  std::shared_ptr<Node> node_;
};

// Result<T> is std::expected<T, Error> that must be looked at: the type
// itself is [[nodiscard]], so every call that drops one warns. A dropped
// Status on purpose is written `(void)f();` beside the reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // What std::expected's own members (and_then, transform ...) give back.
  Result(const Base& b) : Base(b) {}  // NOLINT: implicit, as the base is
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline std::unexpected<Error> Failf(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace quorvane::base

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Returns the error of a Result/Status expression from the enclosing function.
#define QV_TRY(expr)                                                   \
  do {                                                                 \
    auto&& qv_try_r_ = (expr);                                         \
    if (!qv_try_r_) return std::unexpected(std::move(qv_try_r_).error()); \
  } while (0)

// `QV_ASSIGN(auto x, f());` declares x from the value or returns the error.
#define QV_ASSIGN(lhs, expr) QV_ASSIGN_IMPL(QV_CONCAT(qv_assign_r_, __LINE__), lhs, expr)
#define QV_ASSIGN_IMPL(tmp, lhs, expr)                           \
  auto tmp = (expr);                                             \
  if (!tmp) return std::unexpected(std::move(tmp).error());      \
  lhs = std::move(*tmp)
