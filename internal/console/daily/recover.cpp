/*
 * Leads a person at a console through writing a saved disk image back to a disk of this computer.
 * It looks for key folders on the drives and a remembered place on a stick, asks for the place
 * until a key file can be read there, unlocks the key, and then lets the person pick a point, one
 * of its disks and the disk to overwrite. Up to the final confirmation nothing is written to a
 * disk; the plugin does the writing through one restore request. Numbers shown to the person start
 * at 1 and index the lists built just before, so those lists must not change between display and
 * choice.
 */
#include "internal/console/daily/recover.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/archive/share.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/console/daily/points.h"
#include "internal/console/engineclient/plugin.h"
#include "internal/console/engineclient/repo_ops.h"
#include "internal/console/keys/keys.h"
#include "internal/console/keys/targets.h"
#include "internal/console/settings/config.h"
#include "internal/console/shell/display.h"
#include "internal/console/shell/localtime.h"
#include "internal/crypto/crypto.h"
#include "internal/lang/lang.h"

namespace quorvane::daily {

using engineclient::PluginAnswer;
using engineclient::runOp;
using keys::askOrEnd;
using keys::askSecretOrEnd;
using keys::readKeyFile;
using keys::targetOf;
using settings::kProgramName;
using shell::Console;
using shell::fullTime;
using shell::size;

namespace wp = base::winpath;

namespace {

// Limit for reading target.json, as a file of that name on some drive could be of any size.
constexpr size_t kMaxRemembered = 64 * 1024;
// One try is one typed line, tested both as password and as recovery code.
constexpr int kUnlockTries = 5;

// A whole number from 1 to max, or 0.
int numberIn(std::string_view text, int max) {
  int n = 0;
  // from_chars takes no leading blanks or plus sign, and the end test refuses trailing text: "2"
  // gives 2, while "2x", " 2", "0" and a number too large for int give 0. With max 0 nothing
  // passes, which askPlace relies on when no backup was found.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > max) return 0;
  return n;
}

// Lets " hd1" match "HD1" when a disk is typed.
std::string upper(std::string_view s) { return wp::Upper(base::TrimSpace(s)); }

// A folder counts as a backup when quorvane-backup\keys below it can be listed.
bool holdsKeyFolder(const std::string& folder) {
  return dirExists(wp::Join({folder, "quorvane-backup", "keys"}));
}

// Gives an empty string when the path has no local form; callers test for that before opening
// anything.
std::string localOf(std::string_view path) {
  auto l = wp::ToLocal(path);
  return l ? *l : std::string();
}

}  // namespace

// Cuts a network path down to server and share: \\nas\backup\pc gives \\nas\backup. A path that is
// not of that kind, has an empty server or share name, or ends at the share already comes back
// unchanged.
std::string shareOf(std::string_view path) {
  if (!path.starts_with("\\\\")) return std::string(path);
  size_t server = path.find('\\', 2);
  if (server == std::string_view::npos || server == 2) return std::string(path);
  size_t share = path.find('\\', server + 1);
  if (share == server + 1) return std::string(path);
  if (share == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, share));
}

// Existence is tested by listing, so a folder that is there but may not be read counts as absent.
// For a network path that is the sign for askPlace to ask for a user and password.
bool dirExists(std::string_view path) {
  std::string l = localOf(path);
  if (l.empty()) return false;
  auto entries = base::ListFolder(l);
  return entries.has_value();
}

// Takes the second field of a line such as "ssh-ed25519 AAAA…", decodes it and hashes the bytes,
// giving the SHA256 form that ssh tools print, without padding. A line with no decodable key gives
// "", and askPlace then shows no fingerprint.
std::string hostKeyFingerprint(std::string_view line) {
  auto parts = base::Split(base::TrimSpace(line), " ");
  if (parts.size() < 2) return "";
  auto blob = base::Base64Decode(parts[1]);
  if (!blob || blob->empty()) return "";
  auto h = crypto::Sha256(*blob);
  return "SHA256:" + base::Base64Encode(h, base::Base64Kind::StdRaw);
}

// The first drive from C to Z whose target.json names a place wins. A missing, malformed or
// incomplete file only moves the search on to the next drive.
std::optional<RememberedTarget> rememberedOnStick() {
  for (char l = 'C'; l <= 'Z'; l++) {
    std::string file = localOf(std::string(1, l) + ":\\quorvane\\target.json");
    if (file.empty()) continue;
    auto f = base::OpenFile(file);
    if (!f) continue;
    auto data = f->ReadAll(kMaxRemembered);
    if (!data) continue;
    auto j = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!j || !j->is_object()) continue;
    RememberedTarget t;
    // A field of the wrong type is ignored like a missing one. A host key may be absent, but
    // without a place the file is of no use.
    if (auto w = j->find("where"); w != j->end() && w->is_string()) t.where = w->get<std::string>();
    if (auto k = j->find("hostKey"); k != j->end() && k->is_string()) t.hostKey = k->get<std::string>();
    if (!t.where.empty()) return t;
  }
  return std::nullopt;
}

// Prints the drives and, in the same pass, collects the folders that hold a backup. Their order is
// the numbering askPlace uses to turn a typed number back into a path.
std::vector<std::string> showDrives(Console& c) {
  std::vector<std::string> candidates;
  *c.out << lang::T("Laufwerke:") << "\n";
  for (char l = 'C'; l <= 'Z'; l++) {
    std::string root = std::string(1, l) + ":\\";
    auto info = driveInfo(root);
    if (!info) continue;
    std::string mark;
    if (holdsKeyFolder(root)) {
      // Added before the mark is made, so that the list's size is this entry's number, starting at
      // 1.
      candidates.push_back(root);
      mark = lang::F("  ← Sicherung {}: {}", candidates.size(), root);
    } else if (auto entries = base::ListFolder(localOf(root))) {
      // Looks just one level below the root; a backup lying deeper has to be typed as a path.
      for (const auto& e : *entries) {
        if (!e.dir) continue;
        std::string below = wp::Join(root, e.name);
        if (!holdsKeyFolder(below)) continue;
        candidates.push_back(below);
        mark = lang::F("  ← Sicherung {}: {}", candidates.size(), below);
      }
    }
    *c.out << fmt::format("  {}  {:<24} {:>10}{}\n", root, info->label, size(info->total), mark);
  }
  *c.out << "\n";
  return candidates;
}

// Asks again until the answer is a number in range or empty; only a failing askOrEnd ends it
// otherwise. `def` is returned without a range test, so callers must pass one that fits and a max
// of at least 1.
base::Result<int> chooseNumber(std::string_view prompt, int def, int max, Console& c) {
  for (;;) {
    QV_ASSIGN(auto answer, askOrEnd(prompt, c));
    std::string_view a = base::TrimSpace(answer);
    if (a.empty()) return def;
    if (int n = numberIn(a, max)) return n;
    *c.out << lang::T("   Bitte eine Zahl von 1 bis") << " " << max << "\n";
  }
}

// Only a failed plugin call is an error; an answer without a usable list of sources gives an empty
// list.
base::Result<std::vector<LocalDisk>> localDisks() {
  PluginAnswer a = runOp("check", base::OrderedJson::object(), false);
  if (a.err) return base::Fail(*a.err);
  std::vector<LocalDisk> out;
  auto j = base::ParseJson(a.data);
  if (!j || !j->is_object()) return out;
  auto sources = j->find("sources");
  if (sources == j->end() || !sources->is_array()) return out;
  for (const auto& s : *sources) {
    if (!s.is_object()) continue;
    std::string id = s.value("id", std::string());
    // Keeps "disk" followed by one or two digits, five or six characters in all. Other sources
    // such as "system" are dropped, and with the digit test below std::stoi can neither throw nor
    // overflow.
    if (!id.starts_with("disk") || id.size() == 4 || id.size() > 6) continue;
    std::string_view n = std::string_view(id).substr(4);
    if (n.find_first_not_of("0123456789") != std::string_view::npos) continue;
    LocalDisk d;
    // Counted from 0 here but shown from 1: "disk0" becomes number 0 and is offered as HD1.
    d.number = std::stoi(std::string(n));
    if (auto it = s.find("size_bytes"); it != s.end() && it->is_number_integer()) d.size = it->get<int64_t>();
    d.label = s.value("label", std::string());
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// Asks for the place of the backup until a key file can be read there;
// gives the target with its password.
base::Result<archive::Target> askPlace(const std::vector<std::string>& candidates,
                                       const std::optional<RememberedTarget>& remembered, Console& c) {
  if (remembered) {
    // What the stick says is shown whole before it is taken.
    *c.out << lang::F("Auf dem Stick gemerkt: {}", remembered->where) << "\n";
    if (std::string fp = hostKeyFingerprint(remembered->hostKey); !fp.empty())
      *c.out << lang::F("Schlüssel des Servers dort: {}", fp) << "\n";
  }
  for (;;) {
    std::string prompt;
    if (remembered) prompt = lang::F("Wo liegt die Sicherung? Eingabe übernimmt {}, sonst Nummer oder Pfad: ", remembered->where);
    else if (!candidates.empty()) prompt = lang::T("Wo liegt die Sicherung? Nummer aus der Liste oder ein Pfad [1]: ");
    else prompt = lang::T("Wo liegt die Sicherung? (z. B. D:\\Backup, \\\\nas\\backup\\pc oder sftp://benutzer@host:22/pfad): ");
    QV_ASSIGN(auto answer, askOrEnd(prompt, c));
    std::string address = answer, hostKey;
    // An empty answer takes the remembered place first and the first listed backup only if nothing
    // was remembered. The remembered host key is used only along with its own place; an address
    // typed by hand gets none from the stick.
    if (answer.empty() && remembered) {
      address = remembered->where;
      hostKey = remembered->hostKey;
    } else if (int n = numberIn(answer, static_cast<int>(candidates.size()))) {
      address = candidates[static_cast<size_t>(n - 1)];
    } else if (answer.empty() && !candidates.empty()) {
      address = candidates[0];
    }
    // An SFTP place needs the server's public key, so it is asked for when the stick did not
    // supply it.
    if (address.starts_with("sftp://") && hostKey.empty()) {
      QV_ASSIGN(hostKey, askOrEnd(lang::T("Öffentlicher Schlüssel des SFTP-Servers (ssh-ed25519 …): "), c));
    }
    const bool unc = address.starts_with("\\\\");
    auto addressed = targetOf(address, hostKey, [&](std::string_view p) { return askSecretOrEnd(p, c); });
    archive::Target target;
    std::string secret;
    if (addressed) {
      target = addressed->target;
      // Kept apart from the target, because the branch for network paths below builds the target
      // anew.
      secret = addressed->secret;
    } else if (c.in->AtEnd()) {
      // With no input left, asking again could not help, so the error ends the loop.
      return base::Fail(addressed.error());
    } else if (!unc) {
      *c.out << "  " << addressed.error().Message() << "\n";
      continue;
    }
    if (unc) {
      // A network path is used as a local folder whatever targetOf made of it, which is why its
      // failure above is not reported for such a path.
      target = archive::Target{};
      target.Type = "local";
      target.Path = address;
      // User and password are asked for only if the folder cannot be listed yet.
      if (!dirExists(address)) {
        QV_ASSIGN(auto user, askOrEnd(lang::F("Benutzer für {}: ", address), c));
        QV_ASSIGN(auto password, askSecretOrEnd(lang::T("Kennwort: "), c));
        // The share layer takes the password itself; it is never put on a
        // command line.
        archive::Target share;
        share.Type = "local";
        // The connection is made to the share itself, not to the folder below it. User and
        // password stay in this separate target and are not part of the one returned.
        share.Path = shareOf(address);
        share.Username = user;
        share.Auth.Password = password;
        if (auto err = archive::connectShare(share)) {
          *c.out << lang::T("   Die Freigabe öffnet sich nicht:") << " " << base::TrimSpace(err->Message()) << "\n";
          continue;
        }
      }
    }
    target.Auth.Password = secret;
    // Reading the key file proves the place. If that fails, the person sees why and is asked for
    // the place again.
    auto kf = readKeyFile(target);
    if (!kf) {
      *c.out << "  " << kf.error().Message() << "\n";
      continue;
    }
    return target;
  }
}

}  // namespace

base::Status recoverDisk(const std::vector<std::string>&, Console& c) {
  QV_TRY(useDrives());
  // The person sees what will be lost and which drives hold a key folder
  // before anything is asked.
  *c.out << "\n"
         << lang::F("{} – ganzen Rechner zurückholen", kProgramName) << "\n"
         << lang::T("Ein Punkt wird auf eine Platte dieses Rechners geschrieben; was dort liegt, geht verloren.") << "\n\n";
  auto candidates = showDrives(c);
  auto remembered = rememberedOnStick();

  // The key file comes from the chosen place, so a wrong place fails here,
  // before a password is asked.
  QV_ASSIGN(auto target, askPlace(candidates, remembered, c));
  // askPlace read this file to test the place but gives back only the target, so it is read once
  // more. A failure now ends the command instead of asking again.
  QV_ASSIGN(auto kf, readKeyFile(target));

  // Either the password or the recovery code opens the key; a few tries,
  // as the person may have only one of them.
  std::optional<tarvo::MasterKey> key;
  for (int i = 0; i < kUnlockTries && !key; i++) {
    QV_ASSIGN(auto typed, askSecretOrEnd(lang::T("Kennwort oder Wiederherstellungscode: "), c));
    // The same line is tried as password first and as recovery code second, so the person need not
    // say which one it is.
    if (auto k = kf.file.Open(typed)) key = *k;
    else if (auto k2 = kf.file.OpenWithCode(typed)) key = *k2;
    else *c.out << lang::T("   Passt nicht.") << "\n";
  }
  if (!key) return base::Failf(lang::T("weder Kennwort noch Code passen"));
  // Opens the point list here and goes to the plugin with the restore request at the end.
  const std::string backupKey = key->BackupKey();

  // Only whole-computer points can be written to a disk; the newest first,
  // as that is nearly always the one wanted.
  QV_ASSIGN(auto all, listPoints(backupKey, target));
  // An empty content marks an image of the computer; folder points have "files" there.
  std::vector<PointItem> images;
  for (const auto& p : all)
    if (p.content.empty()) images.push_back(p);
  std::stable_sort(images.begin(), images.end(),
                   [](const PointItem& a, const PointItem& b) { return a.createdAt > b.createdAt; });
  // Two different messages, so that a person whose backup holds only folders does not take it for
  // empty.
  if (images.empty()) {
    if (!all.empty())
      return base::Failf(lang::T(
          "in der Ablage liegen nur Sicherungen von Ordnern, kein Abbild des Rechners; Ordner holt das Programm unter Windows zurück"));
    return base::Failf(lang::T("in der Ablage liegt kein Punkt"));
  }
  *c.out << "\n";
  for (size_t i = 0; i < images.size(); i++) {
    std::string sources;
    for (const auto& s : images[i].sources) sources += (sources.empty() ? "" : ", ") + s;
    *c.out << fmt::format("  {:>2}  {}  {}  {}\n", i + 1, fullTime(images[i].createdAt), size(images[i].sourceBytes),
                          sources);
  }
  // The list is not empty here, so the default of 1 is valid and means the newest point.
  QV_ASSIGN(int chosen, chooseNumber(lang::T("Welcher Punkt? [1 = der neueste]: "), 1, static_cast<int>(images.size()), c));
  const PointItem& point = images[static_cast<size_t>(chosen - 1)];

  // A point of several disks restores one at a time.
  if (point.sources.empty()) return base::Failf(lang::T("der Punkt nennt keine gesicherte Platte; so lässt er sich nicht zurückholen"));
  // With a single saved disk nothing is asked; the choice below appears only for two or more.
  std::string source = point.sources[0];
  if (point.sources.size() > 1) {
    for (size_t i = 0; i < point.sources.size(); i++) *c.out << fmt::format("  {}  {}\n", i + 1, point.sources[i]);
    QV_ASSIGN(int n, chooseNumber(lang::T("Welche Platte des Punkts? [1]: "), 1, static_cast<int>(point.sources.size()), c));
    source = point.sources[static_cast<size_t>(n - 1)];
  }

  // The disk to overwrite is typed twice: a slip would destroy its data.
  QV_ASSIGN(auto disks, localDisks());
  *c.out << "\n" << lang::T("Platten dieses Rechners:") << "\n";
  // These names are what the person must type and what the plugin gets as destination.
  for (const auto& d : disks) *c.out << fmt::format("  HD{}  {:>10}  {}\n", d.number + 1, size(d.size), d.label);
  std::string name;
  // There is no default here: an empty answer matches no disk and is asked again, so the target
  // disk has to be typed out.
  for (;;) {
    QV_ASSIGN(auto answer, askOrEnd(lang::T("Auf welche Platte schreiben? (z. B. HD1): "), c));
    std::string want = upper(answer);
    bool known = std::any_of(disks.begin(), disks.end(), [&](const LocalDisk& d) { return want == fmt::format("HD{}", d.number + 1); });
    if (known) {
      name = want;
      break;
    }
    *c.out << lang::T("   Diese Platte gibt es nicht.") << "\n";
  }
  QV_ASSIGN(auto confirm, askOrEnd(lang::F("Alles auf {} wird überschrieben. Zur Bestätigung {} noch einmal eintippen: ", name, name), c));
  // Compared in the same trimmed upper-case form, so "hd1" confirms HD1. Anything else, an empty
  // line included, ends the command before the plugin is told to write.
  if (upper(confirm) != name) return base::Failf(lang::T("abgebrochen, nichts geschrieben"));

  // The plugin writes the disk, from the point and saved disk chosen above.
  base::OrderedJson params;
  params["what"] = "disk";
  params["target"] = target;
  params["encryption"] = {{"key", backupKey}};
  params["restore_point"] = {{"id", point.id}};
  // The saved disk as the point itself names it, while the destination uses the HD name shown
  // above. The two forms must not be mixed up.
  params["source"] = source;
  params["destination"] = name;
  params["state_dir"] = base::TempDir() + "/quorvane-backup-qov";
  std::string self = base::ExecutablePath();
  // The folder "drivers" beside the program: for /opt/x/prog this gives /opt/x/drivers.
  std::string drivers = self.substr(0, self.rfind('/') + 1) + "drivers";
  // Sent only when the program's own path is known and the folder can be listed; otherwise the
  // request has no such key.
  if (!self.empty() && base::ListFolder(drivers)) params["drivers"] = drivers;
  PluginAnswer a = runOp("restore", params, true);
  *c.out << "\n";
  // Returned before the closing message, so the person is told to restart only after a restore
  // without error.
  if (a.err) return base::Fail(*a.err);
  *c.out << lang::T("Fertig. Medium abziehen und den Rechner neu starten.") << "\n";
  return base::Ok();
}

}  // namespace quorvane::daily
