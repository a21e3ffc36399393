/*
 * Turns an address line into a target record plus its secret, and a record back into an address, a
 * prompt or a short place name. targetOf picks a parser by prefix; the parsers mostly just split
 * text and let a bad port through as -1, which checkRemote then reports. The secret is asked for
 * last and kept beside the record. A network share becomes a "local" record with a user name and a
 * path starting with two backslashes, and secretPrompt and describeTarget know it again by exactly
 * these marks. The functions share no state.
 */
#include "internal/console/keys/targets.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/archive/http.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/lang/lang.h"

namespace quorvane::keys {

namespace {

base::Error said(std::string text) { return base::Error::New(std::move(text)); }

// "/a/b/" gives "a/b", and slashes alone give an empty text; doubled slashes inside stay.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// "host:port" splits at the last colon when one stands after the first
// character; else the whole text is the host and the port is `dflt`.
void splitHostPort(std::string_view hostPart, int dflt, archive::Target& t) {
  // The last colon counts, so "[::1]:8080" gives the host "[::1]" and port 8080.
  size_t colon = hostPart.rfind(':');
  if (colon != std::string_view::npos && colon >= 1) {
    t.Host = std::string(hostPart.substr(0, colon));
    // A typed port of 0 also becomes -1 here. That leaves 0 in a record free to mean that no port
    // was given.
    t.Port = portOf(hostPart.substr(colon + 1));
  } else {
    t.Host = std::string(hostPart);
    t.Port = dflt;
  }
}

base::Result<Addressed> s3Of(std::string_view address) {
  auto bad = [] { return base::Fail(said(lang::T("S3-Ziel als s3://zugriffsschluessel@endpunkt/bucket/ordner angeben"))); };
  std::string_view rest = address.substr(address.find("://") + 3);
  size_t at = rest.find('@');
  size_t slash = rest.find('/');
  // In "k/ey@nas/b" the slash at 1 stands before the @ at 4, so no host can be cut out between
  // them.
  if (at == std::string_view::npos || slash == std::string_view::npos || slash < at) return bad();
  std::string_view path = rest.substr(slash + 1);
  // "key@nas/" ends here. "key@nas//" leaves the path "/", passes, and is refused by checkRemote
  // for want of a bucket.
  if (path.empty()) return bad();
  Addressed a;
  a.target.Type = "s3";
  a.target.TLS = address.starts_with("s3://");
  a.target.Username = std::string(rest.substr(0, at));
  // For "key@nas:9000/b" the @ is at 3 and the slash at 12, so 12 - 3 - 1 = 8 characters are cut:
  // "nas:9000".
  splitHostPort(rest.substr(at + 1, slash - at - 1), 0, a.target);
  a.target.Path = std::string(path);
  return a;
}

base::Result<Addressed> webdavOf(std::string_view address) {
  auto bad = [] { return base::Fail(said(lang::T("WebDAV-Ziel als webdavs://benutzer@host/ordner angeben"))); };
  std::string_view rest = address.substr(address.find("://") + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash < 1) return bad();
  std::string_view before = rest.substr(0, slash);
  size_t at = before.rfind('@');
  if (at == std::string_view::npos) return bad();
  Addressed a;
  a.target.Type = "webdav";
  a.target.TLS = address.starts_with("webdavs://");
  a.target.Username = std::string(before.substr(0, at));
  splitHostPort(before.substr(at + 1), 0, a.target);
  a.target.Path = std::string(rest.substr(slash + 1));
  return a;
}

base::Result<Addressed> smbOf(std::string_view address) {
  auto bad = [] { return base::Fail(said(lang::T("NAS-Ziel als smb://benutzer@nas/freigabe/ordner angeben"))); };
  std::string_view rest = address.substr(std::string_view("smb://").size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash < 1) return bad();
  std::string_view before = rest.substr(0, slash);
  // The search starts at 1, so "@nas" without a user is refused. The split itself then uses the
  // last @, which allows "dom@corp@nas".
  if (before.find('@', 1) == std::string_view::npos) return bad();
  size_t at = before.rfind('@');
  std::string_view nas = before.substr(at + 1);
  std::string_view after = rest.substr(slash + 1);
  if (nas.empty() || after.empty()) return bad();
  // Trimmed first, so that a closing slash does not add an empty last piece.
  auto pieces = base::Split(trimSlashes(after), "/");
  if (pieces.empty() || pieces[0].empty()) return bad();
  Addressed a;
  // A share is reached as a folder, so host and port stay unset and checkRemote is not run on it.
  a.target.Type = "local";
  a.target.Username = std::string(before.substr(0, at));
  a.target.Path = "\\\\" + std::string(nas) + "\\" + base::Join(pieces, "\\");
  return a;
}

base::Result<Addressed> sftpOf(std::string_view address, std::string_view hostKey) {
  std::string_view rest = address.substr(std::string_view("sftp://").size());
  size_t at = rest.find('@');
  size_t slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || slash < at) {
    return base::Fail(said(lang::T("SFTP-Ziel als sftp://benutzer@host:port/pfad angeben")));
  }
  Addressed a;
  a.target.Type = "sftp";
  a.target.Username = std::string(rest.substr(0, at));
  // Port 22 is written into the record, so an SFTP record always carries a port.
  splitHostPort(rest.substr(at + 1, slash - at - 1), 22, a.target);
  // Keeps its leading slash, unlike the S3 and WebDAV paths; describeTarget relies on that and
  // adds none.
  a.target.Path = std::string(rest.substr(slash));
  // Comes after the form check, so a malformed address is reported before a missing host key.
  if (hostKey.empty()) return base::Fail(said(lang::T("für SFTP fehlt -hostkey (der öffentliche Schlüssel des Servers)")));
  if (!hostKeyShape(hostKey)) {
    return base::Fail(said(lang::T("der Schlüssel des Servers sieht nicht aus wie „ssh-ed25519 AAAA…“ (eine Zeile aus "
                                   "ssh-keyscan oder der Datei .pub des Servers)")));
  }
  a.target.HostKey = std::string(hostKey);
  return a;
}

// A folder of this computer or the network: absolute by Windows rules, or
// an absolute path of this machine.
base::Result<Addressed> folderOf(std::string_view address) {
  bool windowsAbs = base::winpath::IsAbs(address);
  if (!windowsAbs && !address.starts_with("/")) {
    return base::Fail(
        said(lang::T("das Ziel muss ein vollständiger Pfad sein (z. B. E:\\Sicherung oder \\\\nas\\freigabe\\pc)")));
  }
  if (onSystemVolume(address)) {
    return base::Fail(
        said(lang::T("das Ziel liegt auf der Platte, die gesichert wird; bitte eine andere Platte, ein NAS oder SFTP")));
  }
  Addressed a;
  a.target.Type = "local";
  // Kept exactly as typed, with neither letter case nor closing separators changed.
  a.target.Path = std::string(address);
  return a;
}

}  // namespace

int portOf(std::string_view text) {
  std::string_view digits = text;
  // from_chars does not accept a plus sign, so one is taken off by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // All of the text must be used: "2 2" stops at the space, and twenty nines overflow and set ec.
  // Both give -1.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return -1;
  // from_chars takes a leading minus itself; "+-5" is no number.
  if (digits.size() != text.size() && digits.front() == '-') return -1;
  return v >= 1 && v <= 65535 ? int(v) : -1;
}

bool onSystemVolume(std::string_view path) {
  // The same rule the local store keeps when it would make a missing
  // target folder: the nearest existing folder decides.
  auto local = base::winpath::ToLocal(path);
  // A path that maps to no folder here, such as a share on another computer, gives false and so is
  // allowed as a target.
  return local && base::OnSystemVolume(*local);
}

bool hostKeyShape(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !space(text[i])) i++;
    // Trailing white space would otherwise add an empty field at the end.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() < 2) return false;
  static constexpr std::string_view kinds[] = {"ssh-rsa",           "ssh-ed25519",         "rsa-sha2-256",
                                               "rsa-sha2-512",      "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                               "ecdsa-sha2-nistp521"};
  bool known = false;
  for (auto k : kinds) known = known || fields[0] == k;
  // Tests the shape only and decodes nothing. The key data of an SSH key starts with a length
  // whose first three bytes are zero, which is "AAAA" in base64. Later fields are a comment and
  // are ignored.
  return known && fields[1].starts_with("AAAA") && fields[1].size() > 40;
}

base::Status checkRemote(const archive::Target& t) {
  if (base::TrimSpace(t.Username).empty()) {
    return base::Fail(said(lang::T("im Ziel fehlt der Benutzer bzw. Zugriffsschlüssel vor dem @")));
  }
  // A host with a space or a slash inside gets the same message as a missing one.
  if (base::TrimSpace(t.Host).empty() || t.Host.find_first_of(" /\\") != std::string::npos) {
    return base::Fail(said(lang::T("im Ziel fehlt der Server nach dem @")));
  }
  // 0 passes as "no port given"; a bad or zero port that was typed arrives as -1 and fails.
  if (t.Port < 0 || t.Port > 65535) return base::Fail(said(lang::T("der Port muss zwischen 1 und 65535 liegen")));
  if (t.Type == "s3" && trimSlashes(t.Path).empty()) return base::Fail(said(lang::T("im S3-Ziel fehlt der Bucket")));
  return base::Ok();
}

base::Result<Addressed> targetOf(std::string_view address, std::string_view hostKey, const AskFunc& ask) {
  // A placeholder: each branch below replaces it or returns.
  base::Result<Addressed> a = base::Failf("");
  bool remote = true;
  if (address.starts_with("s3://") || address.starts_with("s3+http://")) {
    a = s3Of(address);
  } else if (address.starts_with("webdav://") || address.starts_with("webdavs://")) {
    a = webdavOf(address);
  } else if (address.starts_with("smb://")) {
    a = smbOf(address);
    remote = false;
  } else if (address.starts_with("sftp://")) {
    a = sftpOf(address, hostKey);
  } else {
    // Plain folders leave here and never reach the prompt.
    return folderOf(address);
  }
  // Must come before any use of a->target, which exists only on success.
  if (!a) return a;
  if (remote) QV_TRY(checkRemote(a->target));
  // Basic authentication over plain HTTP would show the user's password to
  // anyone on the way; only this computer itself is trusted without TLS.
  // Refused before the prompt, so that no password is typed in vain.
  const auto& t = a->target;
  if (t.Type == "webdav" && !t.TLS && !t.Username.empty() && !archive::IsLoopbackHost(t.Host)) {
    return base::Fail(said(lang::T(
        "über webdav:// ginge das Kennwort unverschlüsselt über das Netz; bitte webdavs:// angeben (webdav:// nur zu "
        "diesem Rechner)")));
  }
  // If asking fails, its error is returned and the parsed record is dropped.
  QV_ASSIGN(a->secret, ask(secretPrompt(a->target)));
  return a;
}

std::string secretPrompt(const archive::Target& t) {
  if (t.Type == "s3") return lang::F("Geheimer Schlüssel zu {}: ", t.Username);
  if (t.Type == "sftp" || t.Type == "webdav") return lang::F("Kennwort für {}@{}: ", t.Username, t.Host);
  if (t.Type == "local" && !t.Username.empty() && t.Path.starts_with("\\\\")) {
    // From \\nas\share the two leading backslashes are skipped and the text up to the next one is
    // the server, "nas".
    std::string_view rest = std::string_view(t.Path).substr(2);
    return lang::F("Kennwort für {} am NAS {}: ", t.Username, rest.substr(0, rest.find('\\')));
  }
  return {};
}

std::string describeTarget(const archive::Target& t) {
  auto withPort = [&](std::string_view scheme) {
    // Port 0 is left out, so reading the address back gives 0 again.
    std::string port = t.Port != 0 ? ":" + std::to_string(t.Port) : "";
    return fmt::format("{}://{}@{}{}/{}", scheme, t.Username, t.Host, port, t.Path);
  };
  if (t.Type == "webdav") return withPort(t.TLS ? "webdavs" : "webdav");
  if (t.Type == "s3") return withPort(t.TLS ? "s3" : "s3+http");
  if (t.Type == "sftp") return fmt::format("sftp://{}@{}:{}{}", t.Username, t.Host, t.Port, t.Path);
  if (t.Type == "local" && !t.Username.empty() && t.Path.starts_with("\\\\")) {
    std::string rest = t.Path.substr(2);
    // Undoes the joining in smbOf, so the result can be parsed again.
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return "smb://" + t.Username + "@" + rest;
  }
  return t.Path;
}

std::string placeText(const archive::Target& t) {
  if (t.Type == "local" || t.Type.empty()) {
    // Evens out the separators first, so "//nas/share/x" is recognised as a share as well.
    std::string p = base::winpath::Backslashes(t.Path);
    if (p.starts_with("\\\\")) {
      std::string_view rest = std::string_view(p).substr(2);
      size_t first = rest.find('\\');
      // With a server but no share there is nothing to show after the arrow, and the text falls
      // through to describeTarget.
      if (first != std::string_view::npos) {
        std::string_view second = rest.substr(first + 1);
        second = second.substr(0, second.find('\\'));
        return "NAS " + std::string(rest.substr(0, first)) + " › " + std::string(second);
      }
    } else if (p.size() >= 2 && p[1] == ':') {
      // "f:\" gives "F:" with nothing left once the separators are stripped, so only the drive is
      // named.
      std::string drive = base::AsciiUpper(p.substr(0, 2));
      std::string_view rest = std::string_view(p).substr(2);
      while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
      if (rest.empty()) return lang::F("Laufwerk {}", drive);
      return lang::F("Laufwerk {} › {}", drive, rest);
    }
  } else if (t.Type == "sftp") {
    return lang::F("SFTP-Server {}", t.Host);
  } else if (t.Type == "webdav") {
    return lang::F("Online-Speicher {}", t.Host);
  }
  // Reached by S3 records and by plain paths such as /dev/shm/backup, which are shown in full.
  return describeTarget(t);
}

}  // namespace quorvane::keys
