/*
 * Converts time points to and from RFC 3339 text, Unix seconds and FILETIME. Both formatters go
 * through whole seconds rounded down, then a day number, then a calendar date; parsing takes the
 * opposite way through DaysFromCivil. The OrZero pair adds fractions, offsets and a text for a
 * time that is not set.
 */
#include "internal/base/timeutil.h"

#include <fmt/format.h>

#include <cstdio>

namespace quorvane::base {

namespace {
// Days from 1970-01-01 to y-m-d (proleptic Gregorian), after H. Hinnant.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of its year. 1970-01-01 becomes year
  // 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down; doe then
  // stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

constexpr int64_t kFiletimeUnixDiff = 116444736000000000LL;  // 1601 to 1970 in 100 ns
}  // namespace

int64_t UnixSeconds(TimePoint t) {
  // Rounds down before 1970 too: half a second before the epoch is -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
TimePoint FromUnixSeconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

std::string FormatRFC3339(TimePoint t) {
  int64_t s = UnixSeconds(t);
  // Rounds the day down so that rem is never negative: s = -1 gives day -1 and rem 86399, which is
  // 23:59:59.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Failf("base: not an RFC 3339 time: " + std::string(text)); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length test must come before the single characters are indexed; num checks its own range.
  // Twenty characters is the shortest full form, with "Z" at the end.
  if (!num(0, 4, y) || text.size() < 20 || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' || !num(8, 2, d) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s))
    return bad();
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  size_t p = 19;
  int64_t nanos = 0;
  if (p < text.size() && text[p] == '.') {
    p++;
    int digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      // Digits after the ninth are read over but dropped, as nanos holds nine. The loop further
      // down scales short fractions: ".5" becomes 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (text[p] - '0');
        digits++;
      }
      p++;
    }
    if (digits == 0) return bad();
    for (; digits < 9; digits++) nanos *= 10;
  }
  int offset = 0;
  if (p < text.size() && (text[p] == 'Z' || text[p] == 'z')) {
    p++;
  } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    int oh, om;
    if (!num(p + 1, 2, oh) || p + 3 >= text.size() || text[p + 3] != ':' || !num(p + 4, 2, om)) return bad();
    // The offset is subtracted below to reach UTC: 09:36 at "+01:00" gives 3600 and so 08:36.
    offset = (oh * 60 + om) * 60 * (text[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  if (p != text.size()) return bad();
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                 s - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(nanos)));
}

int64_t ToFiletime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns / 100 + kFiletimeUnixDiff;
}

TimePoint FromFiletime(int64_t ft) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds((ft - kFiletimeUnixDiff) * 100)));
}

std::string FormatTimeOrZero(const std::optional<TimePoint>& t, std::chrono::seconds offset) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t->time_since_epoch());
  // Rounding down keeps frac from being negative: a quarter second before 1970 is second -1 plus
  // 750000000 ns.
  auto secs = floor<seconds>(ns);
  int64_t frac = (ns - secs).count();
  // Shifts the clock by the offset before formatting, so date and year roll over as well; the "Z"
  // is then replaced by the real suffix.
  std::string text = FormatRFC3339(TimePoint(duration_cast<system_clock::duration>(secs + offset)));
  text.pop_back();  // the "Z"
  if (frac != 0) {
    // Padded to nine digits so leading zeros survive, then trimmed at the end: 250000000 becomes
    // ".25". A frac other than 0 guarantees a digit that stops the trimming.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  int64_t off = offset.count();
  if (off == 0) return text + "Z";
  int64_t a = off < 0 ? -off : off;
  return text + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

Result<std::optional<TimePoint>> ParseTimeOrZero(std::string_view text) {
  if (text.size() >= 4 && text.substr(0, 4) < "1678") {
    // The year is swapped for one a time point can hold, just to check the rest. A malformed text
    // with an early year therefore still fails instead of reading as not set.
    QV_TRY(ParseRFC3339(std::string("1970") + std::string(text.substr(4))));
    return std::optional<TimePoint>();
  }
  QV_ASSIGN(auto t, ParseRFC3339(text));
  return std::optional<TimePoint>(t);
}

}  // namespace quorvane::base
