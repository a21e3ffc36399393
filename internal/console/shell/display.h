// The helpers every console text uses for sizes, counts and durations, with
// the number conventions of the current language.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvane::shell {

// " GB" from 2^30 bytes, " MB" from 2^20, else whole KiB and " KB".
std::string size(int64_t bytes);
// One decimal place; the decimal mark is "," except in English.
std::string decimal(double v);
// Digits grouped by three: "," in English, a no-break space in French and
// Polish, "." otherwise.
std::string thousands(int64_t n);
// A duration for people: seconds, minutes (and seconds) or hours and minutes.
std::string lasted(std::chrono::nanoseconds d);

}  // namespace quorvane::shell
