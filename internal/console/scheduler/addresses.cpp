#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "internal/console/scheduler/scheduler.h"

namespace quorvane::scheduler {

namespace {

bool readNumber(std::string_view s, int base, unsigned limit, unsigned& out) {
  if (s.empty() || s.size() > (base == 10 ? 3u : 4u)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && out <= limit;
}

// The four bytes of dotted IPv4 text; none when it is not that.
std::optional<std::array<uint8_t, 4>> ipv4(std::string_view s) {
  std::array<uint8_t, 4> b{};
  for (int i = 0; i < 4; i++) {
    size_t dot = s.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    // A leading zero reads as octal to some parsers: not an address here.
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    unsigned v = 0;
    if (!readNumber(part, 10, 255, v)) return std::nullopt;
    b[i] = static_cast<uint8_t>(v);
    s = i < 3 ? s.substr(dot + 1) : std::string_view{};
  }
  return b;
}

// The first 16-bit group of IPv6 text when the whole text reads as an
// IPv6 address; none otherwise.
std::optional<unsigned> ipv6FirstGroup(std::string_view s) {
  size_t gap = s.find("::");
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  std::string_view head = gap == std::string_view::npos ? s : s.substr(0, gap);
  std::string_view tail = gap == std::string_view::npos ? std::string_view{} : s.substr(gap + 2);
  unsigned groups = 0;
  std::optional<unsigned> first;
  auto readPart = [&](std::string_view part, bool last) -> bool {
    if (part.empty()) return true;
    size_t from = 0;
    while (true) {
      size_t colon = part.find(':', from);
      std::string_view g = part.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
      if (last && colon == std::string_view::npos && g.find('.') != std::string_view::npos) {
        if (!ipv4(g)) return false;
        groups += 2;
        return true;
      }
      unsigned v = 0;
      if (!readNumber(g, 16, 0xffff, v)) return false;
      groups++;
      if (!first) first = v;
      if (colon == std::string_view::npos) return true;
      from = colon + 1;
    }
  };
  if (!readPart(head, gap == std::string_view::npos)) return std::nullopt;
  bool headEmpty = !first;
  if (!readPart(tail, true)) return std::nullopt;
  if (gap == std::string_view::npos ? groups != 8 : groups > 7) return std::nullopt;
  // "::" before any group: the address begins with zeros.
  if (gap != std::string_view::npos && headEmpty) return 0u;
  return first;
}

// Whether the text is an address that counts: it reads as IPv4 or IPv6 and
// is not link-local unicast.
bool counts(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos) {
    auto b = ipv4(ip);
    return b && !((*b)[0] == 169 && (*b)[1] == 254);
  }
  auto g = ipv6FirstGroup(ip);
  return g && (*g & 0xffc0) != 0xfe80;
}

}  // namespace

std::string addressSetOf(const std::vector<InterfaceAddress>& list) {
  std::vector<std::string> ips;
  for (const auto& a : list) {
    if (a.up && !a.loopback && counts(a.ip)) ips.push_back(a.ip);
  }
  std::sort(ips.begin(), ips.end());
  std::string out;
  for (const auto& ip : ips) {
    if (!out.empty()) out += ",";
    out += ip;
  }
  return out;
}

}  // namespace quorvane::scheduler
