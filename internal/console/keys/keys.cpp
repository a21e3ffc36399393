/*
 * Keeps a repository's key files at its storage target and ties them to the configuration and
 * secrets on this computer. Set-up checks that the target is unused, asks for a password, writes
 * the key file, the configuration and the secrets in that order, and then has the user confirm the
 * recovery code. A session goes the other way and joins the stored configuration and secrets into
 * a target that carries its password. Reading, writing, removing and checking each open a store of
 * their own and close it again before returning.
 */
#include "internal/console/keys/keys.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/keys/targets.h"
#include "internal/console/shell/flags.h"
#include "internal/lang/lang.h"

namespace quorvane::keys {

using settings::Config;
using settings::kProgramName;
using settings::loadConfig;
using settings::saveConfig;
using shell::ask;
using shell::askSecret;
using shell::Console;
using shell::FlagSet;

namespace {

// A key file is a few hundred bytes; a file far larger is not one, and is
// not read whole into memory.
constexpr size_t kMaxKeyFileSize = 1 << 20;
// The size check follows each read, so at most this much beyond the limit is ever held.
constexpr size_t kReadPiece = 64 * 1024;

std::string keyPath(std::string_view name) { return std::string(kKeyDir) + "/" + std::string(name); }

// The store of a target. A target problem keeps its code and retryable
// mark under the shown text, so only a problem that may pass later gives
// exit code 3 on the command line.
base::Result<std::unique_ptr<archive::Store>> openStore(const archive::Target& t) {
  auto s = t.Open();
  if (!s) return base::Fail(s.error().WrapAs(lang::F("das Ziel ist nicht erreichbar: {}", s.error().Message())));
  return std::move(*s);
}

// Declare it after the store it refers to: locals are destroyed in reverse order, so the store is
// closed while it still exists. The result of closing is dropped.
struct StoreCloser {
  archive::Store& s;
  ~StoreCloser() { (void)s.Close(); }
};

// The key-file names of a listing, greatest first.
std::vector<std::string> keyFileNames(const std::vector<archive::FileInfo>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (!e.IsDir && keyFileName(e.Name)) names.push_back(e.Name);
  }
  // The names have a fixed width and run from year to second, so text order is time order:
  // 20261227T043544Z.json comes before 20261226T235959Z.json here.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// Errors are kept in `result` instead of being returned from inside the loop, so that the reader
// is closed on every way out of it.
base::Result<std::string> readAll(archive::Store& s, const std::string& rel) {
  QV_ASSIGN(auto r, s.Open(rel));
  std::string data;
  std::vector<uint8_t> piece(kReadPiece);
  base::Status result = base::Ok();
  for (;;) {
    auto got = r->Read(piece);
    // The bytes are taken before the error is looked at, because a last piece may arrive together
    // with the end of the file.
    data.append(reinterpret_cast<const char*>(piece.data()), got.n);
    if (data.size() > kMaxKeyFileSize) {
      result = base::Fail(tarvo::ErrNoKeyFile);
      break;
    }
    if (got.err) {
      // A failing read is an error, not a shorter key file.
      if (!got.err->Is(archive::ErrEOF)) result = base::Fail(*got.err);
      break;
    }
    // A read that gives neither bytes nor an error also ends the loop, which would otherwise spin.
    if (got.n == 0) break;
  }
  (void)r->Close();
  if (!result) return base::Fail(result.error());
  return data;
}

base::Error noRepository() { return base::Error::New(lang::T("am Ziel liegt keine Ablage von quorvane backup")); }

base::Error inUse() {
  return base::Error::New(lang::F("am Ziel liegt schon eine Ablage: auf diesem Rechner „{} unlock“", kProgramName));
}

base::Error endOfInput() { return base::Error::New(lang::T("die Eingabe ist zu Ende, bevor alles beantwortet war")); }

}  // namespace

// The length is 8 digits, T, 6 digits, Z and ".json": 21 characters. It is tested first, which
// makes the access to name[8] valid.
bool keyFileName(std::string_view name) {
  // 20261227T043544Z.json
  if (name.size() != 21 || !name.ends_with("Z.json") || name[8] != 'T') return false;
  // Positions 0 to 7 hold the date and 9 to 14 the time; position 8 is the T checked above.
  for (size_t i = 0; i < 15; i++) {
    if (i == 8) continue;
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Dropping "-" and ":" turns 2026-12-27T04:35:44Z into 20261227T043544Z, the form keyFileName
// accepts. Names are exact to the second, so two calls within one second give the same name.
std::string keyFileNameAt(base::TimePoint t) {
  std::string rfc = base::FormatRFC3339(t);  // 2026-12-27T04:35:44Z
  std::string out;
  for (char ch : rfc) {
    if (ch != '-' && ch != ':') out.push_back(ch);
  }
  return out + ".json";
}

base::Result<KeyFileAt> readKeyFile(const archive::Target& t) {
  QV_ASSIGN(auto store, openStore(t));
  StoreCloser closer{*store};
  auto entries = store->List(kKeyDir);
  // A folder that cannot be listed and one without key files give the same answer.
  if (!entries) return base::Fail(noRepository());
  auto names = keyFileNames(*entries);
  if (names.empty()) return base::Fail(noRepository());
  std::string rel = keyPath(names.front());
  QV_ASSIGN(auto data, readAll(*store, rel));
  QV_ASSIGN(auto file, tarvo::UnmarshalKeyFile(data));
  return KeyFileAt{std::move(file), rel};
}

base::Result<std::string> writeKeyFile(const tarvo::KeyFile& f, const archive::Target& t, base::Clock& clock) {
  QV_ASSIGN(auto store, openStore(t));
  StoreCloser closer{*store};
  QV_TRY(store->MkdirAll(kKeyDir));
  std::string text = f.Marshal();
  std::string rel = keyPath(keyFileNameAt(clock.Now()));
  QV_ASSIGN(auto w, store->Create(rel));
  auto written = archive::WriteAll(*w, base::AsBytes(text));
  // The write error is the one reported; the writer is still closed, but that result no longer
  // matters.
  if (!written) {
    (void)w->Close();
    return base::Fail(written.error());
  }
  // Here the result of closing counts, since a store may report a failed write only at this point.
  QV_TRY(w->Close());
  return rel;
}

// The name is the relative path that writeKeyFile returns, with the key folder in it, not the bare
// file name.
void removeKeyFile(std::string_view name, const archive::Target& t) {
  auto store = openStore(t);
  if (!store) return;
  (void)(*store)->Remove(std::string(name));
  (void)(*store)->Close();
}

base::Status noRepositoryYet(std::string_view secret, archive::Target t) {
  // The target is a copy, so the caller's own stays without the password.
  t.Auth.Password = std::string(secret);
  QV_ASSIGN(auto store, openStore(t));
  StoreCloser closer{*store};
  auto keys = store->List(kKeyDir);
  // A missing folder is what a fresh target looks like. Any other error stops the set-up, because
  // a repository could lie behind it.
  if (!keys && !archive::IsNotFound(keys.error())) return base::Fail(keys.error().Wrap(keyPath("")));
  if (keys && !keyFileNames(*keys).empty()) return base::Fail(inUse());
  // A repository whose key files are gone is still someone's backup.
  auto repo = store->List(kRepoDir);
  if (!repo && !archive::IsNotFound(repo.error())) return base::Fail(repo.error().Wrap(kRepoDir));
  // An empty repository folder does not count as one in use.
  if (repo && !repo->empty()) return base::Fail(inUse());
  return base::Ok();
}

// createRepository clears the password before it stores the target, so the decoded one has to get
// it from the secret store, as session does.
base::Result<archive::Target> targetOfConfig(const Config& c) {
  archive::Target t;
  QV_ASSIGN(auto j, base::ParseJson(c.target.dump()));
  QV_TRY(base::DecodeValue(j, t, "target"));
  return t;
}

std::vector<std::string> splitSources(std::string_view text) { return base::Split(text, ","); }

size_t runeCount(std::string_view text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are skipped: "Käse" has 5 bytes and counts
  // as 4.
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

base::Status checkNewPassword(std::string_view password) {
  if (runeCount(password) < kMinPassword) {
    return base::Failf(lang::F("das Kennwort braucht mindestens {} Zeichen", kMinPassword));
  }
  return base::Ok();
}

base::Result<std::string> createRepository(std::string_view secret, std::string_view sources, int64_t keep,
                                           std::string_view password, const archive::Target& t,
                                           base::Clock& clock) {
  QV_TRY(checkNewPassword(password));
  // Nothing is written, not even the key file, where the secret store could not be.
  QV_TRY(checkDataFolder());
  QV_ASSIGN(auto made, tarvo::NewKeyFile(password, {}, clock));
  // The target is used in two copies: this one carries the password to open the store, the other
  // goes into the configuration with the password cleared. The secret itself is handed to
  // saveSecrets.
  archive::Target withSecret = t;
  withSecret.Auth.Password = std::string(secret);
  QV_ASSIGN(auto name, writeKeyFile(made.file, withSecret, clock));
  Config c;
  archive::Target stored = t;
  stored.Auth.Password.clear();
  c.target = stored;
  // A blank text means the system drive; "system,C:" gives the two entries "system" and "C:".
  c.sources = base::TrimSpace(sources).empty() ? std::vector<std::string>{"system"} : splitSources(sources);
  c.keepPoints = keep;
  c.device = hostName();
  c.keyFile = name;
  c.created = clock.Now();
  QV_TRY(saveConfig(c));
  QV_TRY(saveSecrets(made.key.BackupKey(), secret));
  // The code was passed to neither saveConfig nor saveSecrets, so the caller has to show it now.
  return made.code;
}

base::Result<std::string> askOrEnd(std::string_view prompt, Console& c) {
  std::string answer = ask(prompt, c);
  // An empty answer alone is just the Enter key. A last line without a line end still counts as an
  // answer, because it is not empty.
  if (answer.empty() && c.in->AtEnd()) return base::Fail(endOfInput());
  return answer;
}

base::Result<std::string> askSecretOrEnd(std::string_view prompt, Console& c) {
  std::string answer = askSecret(prompt, c);
  if (answer.empty() && c.in->AtEnd()) return base::Fail(endOfInput());
  return answer;
}

base::Status confirmCode(std::string_view code, Console& c) {
  // Each group takes four characters and a dash, so the third begins at 10: AAAA-BBBB-CCCC gives
  // CCCC. A code shorter than 10 characters would make substr throw.
  std::string_view third = code.substr(10, 4);
  for (;;) {
    *c.out << "\n"
           << lang::T("  WIEDERHERSTELLUNGSCODE (ausdrucken oder aufschreiben, getrennt vom Rechner aufbewahren):")
           << "\n\n      " << code << "\n\n";
    // The end of input leaves the loop with an error, so a script that runs dry does not repeat
    // the prompt forever.
    QV_ASSIGN(auto typed, askOrEnd(lang::T("Zur Kontrolle die dritte Vierergruppe eintippen: "), c));
    if (base::EqualFoldAscii(base::TrimSpace(typed), third)) return base::Ok();
    *c.out << lang::T("Das passt nicht – bitte den Code noch einmal prüfen.") << "\n";
  }
}

base::Status setup(const std::vector<std::string>& args, Console& c) {
  std::string targetText, sources = "system", hostKey;
  int64_t keep = 14;
  FlagSet fs;
  fs.String("target", &targetText, lang::N("Ordner, Freigabe oder sftp://…"));
  fs.String("sources", &sources, lang::N("Platten, durch Komma getrennt (system, disk0, C:)"));
  fs.Int("keep", &keep, lang::N("so viele Punkte bleiben"));
  fs.String("hostkey", &hostKey, lang::N("öffentlicher Schlüssel des SFTP-Servers"));
  QV_TRY(fs.Parse(args));
  if (targetText.empty()) return base::Failf(lang::T("-target fehlt"));
  // The callback lets targetOf ask for the secret on this console.
  QV_ASSIGN(auto where, targetOf(targetText, hostKey, [&](std::string_view p) { return askSecretOrEnd(p, c); }));
  // Checked before the password dialogue, so a target in use is refused before the user has to
  // choose one.
  QV_TRY(noRepositoryYet(where.secret, where.target));
  *c.out << lang::T("Das Kennwort schützt die Sicherung. Ohne Kennwort und ohne Wiederherstellungscode") << "\n"
         << lang::T("ist sie verloren – niemand sonst hat einen Schlüssel.") << "\n";
  std::string password;
  for (;;) {
    QV_ASSIGN(password, askSecretOrEnd(lang::T("Neues Kennwort (mindestens 12 Zeichen): "), c));
    // createRepository tests the length again, but a failure there would end the command; here the
    // user gets another try.
    if (runeCount(password) < kMinPassword) {
      *c.out << lang::T("Zu kurz.") << "\n";
      continue;
    }
    QV_ASSIGN(auto again, askSecretOrEnd(lang::T("Noch einmal: "), c));
    if (again == password) break;
    *c.out << lang::T("Die beiden Eingaben sind verschieden.") << "\n";
  }
  *c.out << lang::T("Der Schlüssel entsteht (etwa eine Sekunde) …") << "\n" << std::flush;
  QV_ASSIGN(auto code, createRepository(where.secret, sources, keep, password, where.target));
  // The key file, configuration and secrets are written by now. If the input ends here the command
  // fails, but none of them is undone.
  QV_TRY(confirmCode(code, c));
  *c.out << lang::F("Eingerichtet. Jetzt sichern: „{} backup“, täglich: „{} schedule 02:00“.", kProgramName,
                    kProgramName)
         << "\n";
  return base::Ok();
}

base::Status session(SessionData& out) {
  // Loaded straight into `out`, so the configuration is still there for the caller when the
  // secrets cannot be read.
  QV_TRY(loadConfig(out.cfg));
  auto s = loadSecrets();
  if (s.error) return base::Fail(*s.error);
  QV_ASSIGN(out.target, targetOfConfig(out.cfg));
  out.target.Auth.Password = s.value.targetPassword;
  out.backupKey = s.value.backupKey;
  out.targetPassword = s.value.targetPassword;
  return base::Ok();
}

}  // namespace quorvane::keys
