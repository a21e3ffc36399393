// Texts from outside the program (the operating system, the SSH and HTTP
// libraries, servers) that say a try may pass later. The program's own
// errors carry a retryable mark from where they arise; this list is read
// only for an outside text that came without one, never for a text of the
// program, translated or not.
#pragma once

#include <string_view>

namespace quorvane::shell {

// True when an outside text names a network or connection failure
// (compared without regard to ASCII case).
bool transientText(std::string_view outsideText);

}  // namespace quorvane::shell
