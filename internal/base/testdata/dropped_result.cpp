// Every call that drops a Result or Status must warn; each line marked
// "warns" must, and no other.
#include <functional>

#include "internal/base/error.h"

namespace quorvane::base {

Status step();
Result<int> count();
struct Store {
  virtual ~Store() = default;
  virtual Status Put(int) = 0;
};

Status dropped(Store& s, const std::function<Status()>& later) {
  step();  // warns
  count();  // warns
  s.Put(1);  // warns
  later();  // warns
  [] { return Ok(); }();  // warns
  (void)step();  // dropped on purpose: no warning
  auto kept = count();
  if (!step()) return Fail(kept.error());
  QV_TRY(s.Put(2));
  QV_ASSIGN(int n, count());
  return n > 0 ? Ok() : Status(Fail(Error::New("none")));
}

}  // namespace quorvane::base
