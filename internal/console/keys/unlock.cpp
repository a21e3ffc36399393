/*
 * The commands here share one gate, openWithEither, which turns a typed password or recovery code
 * into the master key. unlock settles the target and its secret, makes sure a key file can be read
 * there, and leaves the saving to openRepository. changePassword and exportKey start from the
 * session of a computer already set up and compare the opened backup key with the session's, so
 * another repository's key file is refused. Configuration, secrets and key files are written only
 * after the key has opened.
 */
#include "internal/console/keys/unlock.h"

#include "internal/console/keys/keys.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/keys/targets.h"
#include "internal/console/settings/plans.h"
#include "internal/console/shell/flags.h"
#include "internal/lang/lang.h"

namespace quorvane::keys {

using settings::Config;
using settings::content;
using settings::ErrNotSetUp;
using settings::loadConfig;
using settings::plan;
using settings::saveConfig;
using shell::Console;
using shell::FlagSet;

namespace {

base::Error neither() { return base::Error::New(lang::T("weder Kennwort noch Code passen")); }
base::Error otherRepository() {
  return base::Error::New(lang::T("die Schlüsseldatei gehört zu einer anderen Ablage"));
}

// The secret of a configured target, asked as targetOf asks it. A network
// share with a user is asked for too, or it would be opened with an empty
// password.
base::Result<std::string> askConfiguredSecret(const archive::Target& t, Console& c) {
  // An empty prompt means that this target needs no secret, as with a plain folder; the user is
  // then asked nothing.
  std::string prompt = secretPrompt(t);
  if (prompt.empty()) return std::string();
  return askSecretOrEnd(prompt, c);
}

}  // namespace

base::Result<tarvo::MasterKey> openWithEither(const tarvo::KeyFile& f, std::string_view typed) {
  // The password is tried first, then the code; if both fail, their own errors are dropped for the
  // single message.
  if (auto k = f.Open(typed)) return k;
  if (auto k = f.OpenWithCode(typed)) return k;
  return base::Fail(neither());
}

base::Result<Config> openRepository(std::string_view secret, std::string_view passwordOrCode,
                                    std::string_view sources, Config current, const archive::Target& t) {
  archive::Target withSecret = t;
  withSecret.Auth.Password = std::string(secret);
  QV_ASSIGN(auto kf, readKeyFile(withSecret));
  // A wrong secret has to fail here, ahead of the first write, so that a typing mistake leaves
  // configuration and secret store as they were.
  QV_ASSIGN(auto key, openWithEither(kf.file, passwordOrCode));
  QV_TRY(checkDataFolder());
  if (current.device.empty()) current.device = hostName();
  // Sources given now win over the configured ones, and "system" fills in when there are neither:
  // a saved "C:" survives an unlock without -sources.
  if (!sources.empty()) {
    current.sources = splitSources(sources);
  } else if (!current.sources || current.sources->empty()) {
    current.sources = std::vector<std::string>{"system"};
  }
  // Zero counts as not chosen: 0 becomes 14, while a configured 5 stays 5.
  if (current.keepPoints == 0) current.keepPoints = 14;
  archive::Target stored = t;
  // config.json gets the target without its password, which goes to saveSecrets together with the
  // backup key.
  stored.Auth.Password.clear();
  current.target = stored;
  current.keyFile = kf.name;
  QV_TRY(saveConfig(current));
  QV_TRY(saveSecrets(key.BackupKey(), secret));
  return current;
}

base::Result<std::string> rewrapKey(std::string_view backupKey, std::string_view targetPassword,
                                    std::string_view oldSecret, std::string_view newPassword, Config cfg,
                                    const archive::Target& t) {
  (void)targetPassword;  // `t` carries it already
  QV_TRY(checkNewPassword(newPassword));
  QV_ASSIGN(auto kf, readKeyFile(t));
  QV_ASSIGN(auto key, openWithEither(kf.file, oldSecret));
  // The typed secret may well open a key file that holds another repository's key, so opening
  // alone is not proof enough.
  if (key.BackupKey() != backupKey) return base::Fail(otherRepository());
  QV_ASSIGN(auto renewed, kf.file.WithPassword(newPassword, key));
  // The new file is written before the old one goes, so a failed write leaves the old key file in
  // place. If both names were equal, the removal would hit the file just written.
  QV_ASSIGN(auto name, writeKeyFile(renewed, t));
  if (name != kf.name) removeKeyFile(kf.name, t);
  cfg.keyFile = name;
  QV_TRY(saveConfig(cfg));
  return std::string();
}

base::Status unlock(const std::vector<std::string>& args, Console& c) {
  std::string targetText, hostKey, sources;
  FlagSet fs;
  fs.String("target", &targetText, lang::N("Ordner, Freigabe oder sftp://… (sonst das eingerichtete)"));
  fs.String("hostkey", &hostKey, lang::N("öffentlicher Schlüssel des SFTP-Servers"));
  fs.String("sources", &sources,
            lang::N("Platten, durch Komma getrennt (system, disk0, C:); sonst wie bisher bzw. system"));
  QV_TRY(fs.Parse(args));
  Config current;
  if (auto loaded = loadConfig(current); !loaded) {
    // Only a computer without config.json starts empty: a damaged file keeps
    // its label, plans and retention until someone mends it.
    if (!loaded.error().Is(ErrNotSetUp)) return loaded;
    current = Config{};
  }
  std::string secret;
  archive::Target target;
  if (!targetText.empty()) {
    QV_ASSIGN(auto where, targetOf(targetText, hostKey, [&](std::string_view p) { return askSecretOrEnd(p, c); }));
    secret = std::move(where.secret);
    target = std::move(where.target);
  } else {
    auto configured = targetOfConfig(current);
    // An empty configuration has no target type, so a computer never set up ends here unless
    // -target is given.
    if (!configured || configured->Type.empty()) return base::Failf(lang::T("-target fehlt"));
    target = std::move(*configured);
    QV_ASSIGN(secret, askConfiguredSecret(target, c));
  }
  archive::Target withSecret = target;
  withSecret.Auth.Password = secret;
  // Only a probe, its result is dropped: a wrong target or target password shows before the user
  // types the key secret. openRepository reads the file again.
  QV_TRY(readKeyFile(withSecret));
  QV_ASSIGN(auto typed, askSecretOrEnd(lang::T("Kennwort oder Wiederherstellungscode: "), c));
  QV_ASSIGN(auto cfg, openRepository(secret, typed, sources, std::move(current), target));
  *c.out << lang::T("Entsperrt: Dieser Rechner kann die Ablage lesen und weiter sichern.") << "\n";
  if (auto first = plan(cfg, "")) {
    *c.out << lang::T("Gesichert wird:") << " " << content(*first) << " "
           << lang::T("(ändern mit „unlock -sources …“)") << "\n";
  }
  return base::Ok();
}

base::Status changePassword(const std::vector<std::string>&, Console& c) {
  SessionData s;
  QV_TRY(session(s));
  QV_ASSIGN(auto old, askSecretOrEnd(lang::T("Bisheriges Kennwort oder Wiederherstellungscode: "), c));
  QV_ASSIGN(auto fresh, askSecretOrEnd(lang::T("Neues Kennwort (mindestens 12 Zeichen): "), c));
  QV_ASSIGN(auto again, askSecretOrEnd(lang::T("Noch einmal: "), c));
  // Only equality is checked here; rewrapKey checks the length, so a short password is reported
  // after all three prompts.
  if (fresh != again) return base::Failf(lang::T("die beiden Eingaben sind verschieden"));
  QV_TRY(rewrapKey(s.backupKey, s.targetPassword, old, fresh, s.cfg, s.target));
  *c.out << lang::T("Kennwort geändert; alle Punkte bleiben lesbar.") << "\n";
  return base::Ok();
}

base::Status exportKey(const std::vector<std::string>&, Console& c) {
  SessionData s;
  QV_TRY(session(s));
  QV_ASSIGN(auto kf, readKeyFile(s.target));
  QV_ASSIGN(auto typed, askSecretOrEnd(lang::T("Kennwort oder Wiederherstellungscode: "), c));
  QV_ASSIGN(auto key, openWithEither(kf.file, typed));
  // The comparison stands before the output, so a key that differs from the session's is never
  // printed.
  if (key.BackupKey() != s.backupKey) return base::Fail(otherRepository());
  *c.out << lang::T("Schlüssel dieser Ablage (für die Übernahme durch einen Backup-Server).") << "\n"
         << lang::T("Wer ihn kennt, kann alle Sicherungen lesen: nicht speichern, nicht weitergeben.") << "\n\n"
         << "  " << key.BackupKey() << "\n\n"
         << lang::F("Ablage: {}", describeTarget(s.target)) << "\n";
  return base::Ok();
}

}  // namespace quorvane::keys
