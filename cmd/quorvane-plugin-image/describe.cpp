#include "cmd/quorvane-plugin-image/operations.h"
#include "internal/base/version.h"
#include "internal/engine/starttest/starttest.h"

namespace quorvane::pluginimage {

using starttest::mediaSupported;
using starttest::proxmoxNode;
using starttest::workstationReady;

namespace {
OrderedJson text(const char* de, const char* en) {
  OrderedJson t;
  t["de"] = de;
  t["en"] = en;
  return t;
}

OrderedJson setting(const char* type, OrderedJson def, const char* titleDe, const char* titleEn, const char* descDe,
                    const char* descEn, std::optional<std::pair<int, int>> range = std::nullopt) {
  OrderedJson s;
  s["type"] = type;
  s["default"] = std::move(def);
  if (range) {
    s["minimum"] = range->first;
    s["maximum"] = range->second;
  }
  s["title"] = text(titleDe, titleEn);
  s["description"] = text(descDe, descEn);
  return s;
}
}  // namespace

std::vector<std::string> capabilities() {
  std::vector<std::string> caps = {"image",          "full",       "dedup",          "encryption",
                                   "encryption.required", "verify", "restore.disk", "restore.baremetal",
                                   "restore.files",  "target.local", "target.sftp"};
  if (workstationReady()) {
    caps.insert(caps.end(), {"boot_test", "instant", "instant.resume"});
    if (proxmoxNode()) caps.push_back("instant.keep");
  }
  if (mediaSupported()) caps.push_back("media");
  return caps;
}

OrderedJson describeRecord() {
  OrderedJson props;
  props["truncate_logs"] = setting(
      "boolean", false, "Anwendungsprotokolle kürzen", "Truncate application logs",
      "Die Sicherung gilt für SQL Server und Exchange als ihre eigene (VSS-Art voll). Nur einschalten, wenn kein "
      "anderes Programm deren Protokolle sichert.",
      "Applications such as SQL Server and Exchange treat this backup as their own (VSS full). Only turn on if "
      "nothing else backs up their logs.");
  props["abort_on_writer_failure"] =
      setting("boolean", false, "Bei Writer-Fehler abbrechen", "Stop when a writer fails",
              "Sonst entsteht ein absturzkonsistenter Punkt mit Warnung.",
              "Otherwise a crash-consistent point is made, with a warning.");
  props["full_compare_every"] = setting(
      "integer", 7, "Vollvergleich alle … Sicherungen", "Full comparison every … backups",
      "Dazwischen liest die Sicherung nur, was sich laut Journal, MFT und Belegung geändert hat; beim Vollvergleich "
      "liest sie alles und speichert trotzdem nur Neues. 1 vergleicht immer.",
      "In between, a backup reads only what changed by journal, MFT and allocation; a full comparison reads "
      "everything and still stores only what is new. 1 always compares.",
      std::pair{1, 100});
  props["compare_after"] = setting(
      "boolean", false, "Nach dem Sichern gegenlesen", "Read back after the backup",
      "Liest den Punkt aus der Ablage zurück und vergleicht jeden belegten Block mit der Schattenkopie. Dauert etwa "
      "so lange wie eine volle Sicherung.",
      "Reads the point back from the target and compares every used block with the shadow copy. Takes about as long "
      "as a full backup.");

  OrderedJson d;
  d["id"] = "image";
  d["name"] = "Abbild";
  d["version"] = base::kVersion;
  d["contract"] = OrderedJson{{"min", 1}, {"max", 1}};
  d["provider"] = OrderedJson{{"name", "quorvane"}, {"bundled", true}};
  d["capabilities"] = capabilities();
  d["storage"] = "repository";
  d["source_kinds"] = OrderedJson::array({"disk"});
  OrderedJson schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  d["settings_schema"] = std::move(schema);
  d["restore_schema"] = OrderedJson::object();
  return d;
}

Answer describe(const RawParams&, Output&) { return describeRecord(); }

}  // namespace quorvane::pluginimage
