/*
 * Turns one command line into a handler call and an exit code. At start the console, the drives
 * and the language are prepared, then the table is built and the first argument is looked up in
 * it; the handler gets the rest and returns a status. Success, a held backup lock, a failure worth
 * another try and a plain failure each map to their own code, while a missing or unknown name
 * prints the usage text. Texts are translated at the moment they are printed, so the language must
 * be chosen before dispatch runs.
 */
#include "cmd/quorvane-backup/commands.h"

#include <array>
#include <iostream>

#include "internal/base/version.h"
#include "internal/console/daily/backup.h"
#include "internal/console/daily/notify.h"
#include "internal/console/daily/plan_views.h"
#include "internal/console/daily/points.h"
#include "internal/console/daily/recover.h"
#include "internal/console/daily/retention.h"
#include "internal/console/daily/status.h"
#include "internal/console/drives/drives.h"
#include "internal/console/engineclient/lock.h"
#include "internal/console/keys/keys.h"
#include "internal/console/keys/unlock.h"
#include "internal/console/plans/plan_commands.h"
#include "internal/console/service/control.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/language.h"
#include "internal/console/shell/console.h"
#include "internal/console/tasks/tasks.h"
#include "internal/console/tasks/warnings.h"
#include "internal/lang/lang.h"

#ifndef QUORVANE_HELP_URL
// A build that defines the macro itself keeps its value; usage() puts it into its last line.
#define QUORVANE_HELP_URL ""
#endif

namespace quorvane::backupcli {

using daily::backupNow;
using daily::files;
using daily::jobsCmd;
using daily::notify;
using daily::points;
using daily::pruneNow;
using daily::recoverDisk;
using daily::restoreFiles;
using daily::status;
using daily::verify;
using engineclient::retryable;
using keys::changePassword;
using keys::exportKey;
using keys::setup;
using keys::unlock;
using plans::jobCmd;
using plans::scheduleCmd;
using settings::kDisplayName;
using settings::kProgramName;
using settings::useLanguage;
using shell::consoleUTF8;
using tasks::explain;
using tasks::removeTasks;

namespace {
// One row per command group, each a German text translated when printed.
constexpr std::array<std::string_view, 23> kUsageRows = {
    lang::N("  ui                 Fenster mit Stand, Sichern, Punkten und Zurückholen"),
    lang::N("  setup -target <Ordner, \\\\nas\\freigabe\\ordner, sftp://benutzer@host:port/pfad\n"
            "                 s3://zugriffsschluessel@endpunkt/bucket/ordner (s3+http://… ohne TLS)\n"
            "                 oder webdavs://benutzer@host/ordner>\n"
            "        [-sources system] [-keep 14] [-hostkey \"ssh-ed25519 …\"]"),
    lang::N("  jobs               die Aufträge dieses Rechners"),
    lang::N("  job add|edit|remove -name <Name> [-folders \"<Ordner>;<Ordner>\"] [-outlook] [-exclude …]\n"
            "           [-at HH:MM] [-days 1,…] [-keep N] [-keep-days N] …   Ordner als eigener Auftrag"),
    lang::N("  backup -job <Name>|all   einen bestimmten oder alle Aufträge sichern"),
    lang::N("  backup [-verify-after]   jetzt sichern (danach aufräumen nach -keep); mit -verify-after jeden Block "
            "gegenprüfen"),
    lang::N("  points             die Wiederherstellungspunkte"),
    lang::N("  files <punkt> [pfad]                   Inhalt eines Punkts, z. B. C/Users"),
    lang::N("  restore <punkt> <pfad>… -to <ordner> [-permissions]   Dateien zurückholen, wahlweise mit Berechtigungen"),
    lang::N("  verify [punkt]     jeden Block lesen und prüfen"),
    lang::N("  prune              alte Punkte nach -keep löschen, Ablage bereinigen"),
    lang::N("  password           Kennwort ändern (die Punkte bleiben)"),
    lang::N("  unlock [-target …] [-sources system]   auf einem neuen Rechner mit Kennwort oder Code"),
    lang::N("  schedule [HH:MM] [-days 1,…] [-events boot,resume,logon,logoff,lock,target,network]\n"
            "           [-max-age H] [-min-gap MIN] [-ac-power] [-not-metered] [-eject-after] … | off"),
    lang::N("  status"),
    lang::N("  explain -note <Grund>   eine Warnung vor Ransomware als harmlos bestätigen"),
    lang::N("  export-key         Schlüssel der Ablage zeigen, für die Übernahme durch einen Backup-Server"),
    lang::N("  update [-check]    signierte neue Fassung von Programm und Plugin einspielen"),
    lang::N("  notify             Hinweis auf dem Bildschirm, wenn die Sicherung gescheitert oder veraltet ist"),
    lang::N("  tray               Symbol im Infobereich mit Stand, „Jetzt sichern“ und „Status anzeigen“"),
    lang::N("  media -disk <N>    Startmedium aus WinRE dieses Rechners auf einen USB-Stick"),
    lang::N("  recover            (im Startmedium) ganzen Rechner zurückholen"),
    lang::N("  version            Fassung dieses Programms"),
};

// Commands whose handlers this build does not carry yet.
constexpr std::array<std::string_view, 5> kNotYet = {"tray", "update", "media", "ui", "ui-serve"};

// The handler keeps its own copy of the name, since it runs long after the argument is gone. The
// text is translated inside the call, so it follows the language in force at that time. dispatch
// reports it as an ordinary failure: "media" ends with exit code 1, not with the usage text and 2.
Handler notAvailable(std::string name) {
  return [name](const std::vector<std::string>&) -> base::Status {
    return base::Failf(lang::F("der Befehl „{}“ ist in dieser Fassung noch nicht verfügbar", name));
  };
}
}  // namespace

// Several handlers hold `out` by reference, so the stream must outlive the table and its copies.
CommandTable commands(std::ostream& out) {
  CommandTable t;
  // emplace leaves an existing entry alone and the assignments below overwrite one, so a real
  // handler added under one of these names wins over its placeholder.
  for (auto name : kNotYet) t.emplace(std::string(name), notAvailable(std::string(name)));
  t["backup"] = [](const std::vector<std::string>& a) { return backupNow(a); };
  t["points"] = [](const std::vector<std::string>& a) { return points(a); };
  t["files"] = [](const std::vector<std::string>& a) { return files(a); };
  t["restore"] = [](const std::vector<std::string>& a) { return restoreFiles(a); };
  t["verify"] = [](const std::vector<std::string>& a) { return verify(a); };
  t["prune"] = [](const std::vector<std::string>& a) { return pruneNow(a); };
  t["status"] = [](const std::vector<std::string>& a) { return status(a); };
  t["explain"] = [](const std::vector<std::string>& a) { return explain(a); };
  t["setup"] = [](const std::vector<std::string>& a) { return setup(a); };
  t["jobs"] = [](const std::vector<std::string>& a) { return jobsCmd(a); };
  t["notify"] = [](const std::vector<std::string>& a) { return notify(a); };
  // job and schedule get std::cerr directly; the `err` stream given to dispatch sees only the
  // status they return.
  t["job"] = [&out](const std::vector<std::string>& a) { return jobCmd(a, out, std::cerr); };
  t["schedule"] = [&out](const std::vector<std::string>& a) { return scheduleCmd(a, out, std::cerr); };
  t["unlock"] = [](const std::vector<std::string>& a) { return unlock(a); };
  // The service host is fetched when the command runs, so building the table for another command
  // does not touch it.
  t["service"] = [&out](const std::vector<std::string>& a) { return service::serviceCmd(a, *service::systemServiceHost(), out); };
  t["configure-service"] = [](const std::vector<std::string>&) {
    return service::configureService(*service::systemServiceManager());
  };
  t["restart-service"] = [](const std::vector<std::string>&) {
    return service::restartService(*service::systemServiceManager(), base::RealClock());
  };
  t["recover"] = [](const std::vector<std::string>& a) { return recoverDisk(a); };
  t["password"] = [](const std::vector<std::string>& a) { return changePassword(a); };
  t["export-key"] = [](const std::vector<std::string>& a) { return exportKey(a); };
  // Arguments are ignored and nothing from removeTasks reaches the caller, so this command ends
  // with 0 even when there was nothing to remove.
  t["remove-tasks"] = [](const std::vector<std::string>&) -> base::Status {
    removeTasks();
    return base::Ok();
  };
  t["version"] = [&out](const std::vector<std::string>&) -> base::Status {
    out << base::kVersion << "\n";
    return base::Ok();
  };
  return t;
}

void usage(std::ostream& out) {
  out << lang::F("{} {} – {}, Sicherung dieses Rechners ohne Backup-Server\n\n", kProgramName, base::kVersion,
                 kDisplayName);
  for (auto row : kUsageRows) out << lang::T(row) << "\n";
  out << lang::T("\nGanze Rechner holt das Startmedium zurück, mit Kennwort oder Code.") << "\n";
  out << lang::F("Hilfe mit Bildern: {}", QUORVANE_HELP_URL) << "\n";
}

// Usage goes to `out`, not `err`, for an empty line and for an unknown name alike, both with code
// 2. Names match exactly, so "Backup" or "help" counts as unknown.
int dispatch(const std::vector<std::string>& args, const CommandTable& table, std::ostream& out, std::ostream& err) {
  // Checked first because front() on an empty vector is undefined.
  if (args.empty()) {
    usage(out);
    return kExitUsage;
  }
  auto it = table.find(args.front());
  if (it == table.end()) {
    usage(out);
    return kExitUsage;
  }
  // The name itself is cut off: {"job", "add", "-name", "x"} calls the job handler with {"add",
  // "-name", "x"}.
  base::Status s = it->second(std::vector<std::string>(args.begin() + 1, args.end()));
  // Flushed before the error line is written, so that on a shared terminal the command's own
  // output stands above it.
  out << std::flush;
  if (s) return kExitOK;
  err << lang::T("Fehler:") << " " << s.error().Message() << "\n" << std::flush;
  // Asked before retryable(), so a held backup lock gets its own code whatever retryable() would
  // say about that error.
  if (s.error().Is(daily::ErrBackupRunning.Sentinel())) return kExitBusy;
  // For example, "dial tcp: i/o TIMEOUT" ends with 3 and "das ging schief" with 1.
  return retryable(s.error()) ? kExitRetry : kExitFailed;
}

int programMain(const std::vector<std::string>& args) {
  // Comes before any output, because the texts carry umlauts, dashes and typographic quotes.
  consoleUTF8();
  // Drive letters and shares of this computer, where the program checks
  // folders and targets; a machine without description has none.
  (void)drives::mapDrives();
  useLanguage();
  return dispatch(args, commands(std::cout), std::cout, std::cerr);
}

}  // namespace quorvane::backupcli
