/*
 * Answers the describe request with a JSON record of the image engine: its identity, what this
 * host can do and which settings a backup takes. Plain structs hold the record, and a JsonFieldsOf
 * overload beside each one ties its members to their JSON keys for base::EncodeFields.
 * describeRecord fills in the version, the capabilities and the settings, and leaves the rest to
 * the structs' default values. The request's parameters are not looked at, so the answer depends
 * only on the program and the host.
 */
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/quorvane-plugin-image/operations.h"
#include "internal/base/json.h"
#include "internal/base/version.h"
#include "internal/engine/starttest/starttest.h"

namespace quorvane::pluginimage {

using starttest::mediaSupported;
using starttest::proxmoxNode;
using starttest::workstationReady;

namespace {
// A text in the two languages the console shows first.
struct LocalText {
  std::string de, en;
};
// The pointer is never read; its type alone selects the overload. The same holds for the other
// overloads here.
inline auto JsonFieldsOf(const LocalText*) {
  using base::JsonField;
  return std::tuple{JsonField{"de", &LocalText::de}, JsonField{"en", &LocalText::en}};
}

// One setting of the settings schema; numbers have a range.
struct Setting {
  std::string type;
  // Holds JSON because a default may be a boolean or a number. The key is "default", which C++
  // reserves as a word, hence the shorter member name.
  OrderedJson def;
  // Left empty for settings without a range; OmitEmpty then drops both keys instead of writing
  // null.
  std::optional<int> minimum, maximum;
  LocalText title, description;
};
// A member added to Setting reaches the answer only when it is listed here too.
inline auto JsonFieldsOf(const Setting*) {
  using base::FieldRule;
  using base::JsonField;
  using S = Setting;
  return std::tuple{JsonField{"type", &S::type},
                    JsonField{"default", &S::def},
                    JsonField{"minimum", &S::minimum, FieldRule::OmitEmpty},
                    JsonField{"maximum", &S::maximum, FieldRule::OmitEmpty},
                    JsonField{"title", &S::title},
                    JsonField{"description", &S::description}};
}

// Builds one setting with its texts in both languages. The range sets both bounds or neither, so a
// schema entry never has just one of them.
Setting setting(const char* type, OrderedJson def, const char* titleDe, const char* titleEn, const char* descDe,
                const char* descEn, std::optional<std::pair<int, int>> range = std::nullopt) {
  // Filled by position: the values follow the order of Setting's members, and the texts go German
  // first, as in LocalText.
  Setting s{type, std::move(def), std::nullopt, std::nullopt, {titleDe, titleEn}, {descDe, descEn}};
  if (range) {
    s.minimum = range->first;
    s.maximum = range->second;
  }
  return s;
}

struct SettingsProperties {
  Setting truncateLogs, abortOnWriterFailure, fullCompareEvery, compareAfter;
};
// These keys are the names a backup request uses in its settings; the change detection test sends
// full_compare_every, for example. Renaming one here alone would advertise a setting under a name
// the backup does not get.
inline auto JsonFieldsOf(const SettingsProperties*) {
  using base::JsonField;
  using P = SettingsProperties;
  return std::tuple{JsonField{"truncate_logs", &P::truncateLogs},
                    JsonField{"abort_on_writer_failure", &P::abortOnWriterFailure},
                    JsonField{"full_compare_every", &P::fullCompareEvery},
                    JsonField{"compare_after", &P::compareAfter}};
}

struct SettingsSchema {
  // In JSON Schema a value with named properties has the type "object".
  std::string type = "object";
  SettingsProperties properties;
};
inline auto JsonFieldsOf(const SettingsSchema*) {
  using base::JsonField;
  return std::tuple{JsonField{"type", &SettingsSchema::type}, JsonField{"properties", &SettingsSchema::properties}};
}

struct Contract {
  // Both ends are 1, so the range holds a single version.
  int min = 1, max = 1;
};
inline auto JsonFieldsOf(const Contract*) {
  using base::JsonField;
  return std::tuple{JsonField{"min", &Contract::min}, JsonField{"max", &Contract::max}};
}

struct Provider {
  std::string name = "quorvane";
  bool bundled = true;
};
inline auto JsonFieldsOf(const Provider*) {
  using base::JsonField;
  return std::tuple{JsonField{"name", &Provider::name}, JsonField{"bundled", &Provider::bundled}};
}

// What describe answers: the engine, its capabilities and its settings.
struct Description {
  // describeRecord sets only version, capabilities and settingsSchema.properties; the other values
  // written into the answer are the defaults given here.
  std::string id = "image";
  std::string name = "Abbild";
  std::string version;
  Contract contract;
  Provider provider;
  std::vector<std::string> capabilities;
  std::string storage = "repository";
  std::vector<std::string> sourceKinds = {"disk"};
  SettingsSchema settingsSchema;
  // Starts as an empty object, since a default-made JSON value would be written as null.
  OrderedJson restoreSchema = OrderedJson::object();
};
inline auto JsonFieldsOf(const Description*) {
  using base::JsonField;
  using D = Description;
  return std::tuple{JsonField{"id", &D::id},
                    JsonField{"name", &D::name},
                    JsonField{"version", &D::version},
                    JsonField{"contract", &D::contract},
                    JsonField{"provider", &D::provider},
                    JsonField{"capabilities", &D::capabilities},
                    JsonField{"storage", &D::storage},
                    JsonField{"source_kinds", &D::sourceKinds},
                    JsonField{"settings_schema", &D::settingsSchema},
                    JsonField{"restore_schema", &D::restoreSchema}};
}
}  // namespace

// The first eleven entries hold on every host; the rest depend on what this one offers.
std::vector<std::string> capabilities() {
  std::vector<std::string> caps = {"image",          "full",       "dedup",          "encryption",
                                   "encryption.required", "verify", "restore.disk", "restore.baremetal",
                                   "restore.files",  "target.local", "target.sftp"};
  // instant.keep is nested on purpose of the result: it needs both checks, so a host where only
  // proxmoxNode holds gets none of these four. With both, the list grows from 11 to 15 entries.
  if (workstationReady()) {
    caps.insert(caps.end(), {"boot_test", "instant", "instant.resume"});
    if (proxmoxNode()) caps.push_back("instant.keep");
  }
  // Independent of the checks above, so a host without the start test can still offer media.
  if (mediaSupported()) caps.push_back("media");
  return caps;
}

OrderedJson describeRecord() {
  SettingsProperties props;
  props.truncateLogs = setting(
      "boolean", false, "Anwendungsprotokolle kürzen", "Truncate application logs",
      "Die Sicherung gilt für SQL Server und Exchange als ihre eigene (VSS-Art voll). Nur einschalten, wenn kein "
      "anderes Programm deren Protokolle sichert.",
      "Applications such as SQL Server and Exchange treat this backup as their own (VSS full). Only turn on if "
      "nothing else backs up their logs.");
  props.abortOnWriterFailure =
      setting("boolean", false, "Bei Writer-Fehler abbrechen", "Stop when a writer fails",
              "Sonst entsteht ein absturzkonsistenter Punkt mit Warnung.",
              "Otherwise a crash-consistent point is made, with a warning.");
  // The only setting with a range: the pair becomes minimum 1 and maximum 100. The test of ten
  // backups sends no settings and expects 8 incremental runs, so the interval a backup falls back
  // to has to agree with the 7 shown here.
  props.fullCompareEvery = setting(
      "integer", 7, "Vollvergleich alle … Sicherungen", "Full comparison every … backups",
      "Dazwischen liest die Sicherung nur, was sich laut Journal, MFT und Belegung geändert hat; beim Vollvergleich "
      "liest sie alles und speichert trotzdem nur Neues. 1 vergleicht immer.",
      "In between, a backup reads only what changed by journal, MFT and allocation; a full comparison reads "
      "everything and still stores only what is new. 1 always compares.",
      std::pair{1, 100});
  props.compareAfter = setting(
      "boolean", false, "Nach dem Sichern gegenlesen", "Read back after the backup",
      "Liest den Punkt aus der Ablage zurück und vergleicht jeden belegten Block mit der Schattenkopie. Dauert etwa "
      "so lange wie eine volle Sicherung.",
      "Reads the point back from the target and compares every used block with the shadow copy. Takes about as long "
      "as a full backup.");

  Description d;
  d.version = base::kVersion;
  d.capabilities = capabilities();
  // props is not used after this, so its texts are moved rather than copied.
  d.settingsSchema.properties = std::move(props);
  return base::EncodeFields(d);
}

Answer describe(const RawParams&, Output&) { return describeRecord(); }

}  // namespace quorvane::pluginimage
