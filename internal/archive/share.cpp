#include "internal/archive/share.h"

#include <algorithm>
#include <array>

namespace quorvane::archive {

std::string shareOf(std::string_view path) {
  if (!path.starts_with("\\\\")) return "";
  std::string_view rest = path.substr(2);
  size_t a = rest.find('\\');
  if (a == std::string_view::npos) return "";
  std::string_view host = rest.substr(0, a);
  std::string_view share = rest.substr(a + 1);
  share = share.substr(0, share.find('\\'));
  if (host.empty() || share.empty()) return "";
  return "\\\\" + std::string(host) + "\\" + std::string(share);
}

std::optional<std::u16string> toUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == 0) return std::nullopt;
    char32_t cp = 0xFFFD;
    size_t len = 1;
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
      cp = (static_cast<char32_t>(b & 0x1F) << 6) | bits(1);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
      char32_t c = (static_cast<char32_t>(b & 0x0F) << 12) | (bits(1) << 6) | bits(2);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        cp = c;
        len = 3;
      }
    } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
      char32_t c = (static_cast<char32_t>(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        len = 4;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {
// Results of a share connection that leave the share usable: connected, the
// name is in use already (85), a connection with other credentials exists
// (1219), connected with another password (2108).
constexpr std::array<uint32_t, 4> kConnected = {0, 85, 1219, 2108};

bool oneOf(uint32_t code, std::initializer_list<uint32_t> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

const char16_t* ptr(const std::optional<std::u16string>& s) { return s ? s->c_str() : nullptr; }
}  // namespace

std::optional<base::Error> connectShare(const Target& target) {
  std::string share = shareOf(target.Path);
  if (share.empty() || target.Username.empty()) return std::nullopt;
  auto remote = toUTF16(share);
  auto user = toUTF16(target.Username);
  auto password = toUTF16(target.Auth.Password);
  // A NUL would cut the text short for the system: a password would go as
  // none at all, which means the logon's own credentials.
  if (!remote || !user || !password) {
    return base::Error::Coded(CodeInvalidParams, "the share's name, user or password holds a NUL character", false);
  }
  NetResource res;
  res.Type = kResourceTypeDisk;
  res.RemoteName = ptr(remote);
  // No local drive letter and no remembered connection: flags 0.
  uint32_t rc = wnetAddConnection2(res, ptr(password), ptr(user), 0);
  if (std::find(kConnected.begin(), kConnected.end(), rc) != kConnected.end()) return std::nullopt;
  return shareProblem(share, rc);
}

base::Error shareProblem(std::string_view share, uint32_t code) {
  std::string message = std::string(share) + ": " + systemMessage(code);
  std::string_view kind = CodeUnreachable;
  if (oneOf(code, {5, 65})) {
    kind = CodeNoAccess;
  } else if (oneOf(code, {51, 53, 64, 121, 1203, 1222, 1231, 1232, 1311})) {
    kind = reachableWithoutShares(share, netlayer::ProbePort()) ? CodeNoSMB : CodeHostUnknown;
  } else if (oneOf(code, {67, 2311})) {
    kind = CodeShareUnknown;
  } else if (oneOf(code, {86, 1326, 1327, 1330, 1331, 2202})) {
    kind = CodeAuth;
  }
  // A NAS that sleeps answers "network path not found" (53) or "network
  // name no longer available" (64) until it is awake: a later try may pass.
  return base::Error::Coded(kind, std::move(message), oneOf(code, {53, 64}));
}

base::Error localProblem(std::string_view path, const base::Error& err) {
  if (const SystemCode* c = err.Detail<SystemCode>()) {
    std::string share = shareOf(path);
    if (!share.empty()) return shareProblem(share, c->Code);
    if (c->Code == wincode::kAccessDenied) return base::Error::Coded(CodeNoAccess, err.Message(), false);
  }
  return base::Error::Coded(CodeUnreachable, err.Message(), false);
}

}  // namespace quorvane::archive
