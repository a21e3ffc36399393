/*
 * Answers the check operation with JSON that names the provider, any problem and the disks that
 * can be chosen as a source. The disks come from win::Disks, and each is turned into an entry with
 * its label, size, drive letters and, where it applies, a reason why it is unsupported. The disk
 * that holds Windows is listed twice: first under the fixed id "system", then among the numbered
 * disks. The JsonFieldsOf functions give the key names and their order for each record that is
 * encoded.
 */
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

#include "internal/base/strings.h"
#include "internal/base/version.h"
#include "internal/engine/snapsource/snapsource.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/vss.h"

using quorvane::base::OrderedJson;


namespace quorvane::snapsource {

namespace {

// The drive letters of a disk's volumes in partition order, as "C:".
// Mount folders are not drive letters and stay out.
std::vector<std::string> driveLetters(const win::Disk& d) {
  std::vector<std::string> out;
  for (const auto& p : d.Partitions) {
    if (!p.Vol) continue;
    for (const auto& l : p.Vol->Letters) {
      std::string s = l;
      // "C:\" becomes "C:" and is kept, while a mount folder such as "C:\data\" becomes "C:\data"
      // and fails the length test below.
      if (!s.empty() && s.back() == '\\') s.pop_back();
      if (s.size() == 2 && s[1] == ':') out.push_back(s);
    }
  }
  return out;
}

// A disk of the machine as check lists it.
struct DiskEntry {
  std::string id;
  std::string kind = "disk";
  std::string label;
  int64_t sizeBytes = 0;
  std::vector<std::string> letters;
  bool usb = false;
  bool system = false;
  // Empty when nothing speaks against the disk.
  std::string unsupported;
};
inline auto JsonFieldsOf(const DiskEntry*) {
  using base::FieldRule;
  using base::JsonField;
  using E = DiskEntry;
  return std::tuple{JsonField{"id", &E::id},
                    JsonField{"kind", &E::kind},
                    JsonField{"label", &E::label},
                    JsonField{"size_bytes", &E::sizeBytes},
                    JsonField{"letters", &E::letters, FieldRule::OmitEmpty},
                    JsonField{"usb", &E::usb, FieldRule::OmitEmpty},
                    JsonField{"system", &E::system, FieldRule::OmitEmpty},
                    JsonField{"unsupported", &E::unsupported, FieldRule::OmitEmpty}};
}

// The entry for the disk that holds Windows, listed first; its keys come
// in an order of their own.
struct SystemEntry {
  // A fixed id, independent of the disk's number. This entry has no field for an unsupported
  // reason; that is found in the same disk's numbered entry.
  std::string id = "system";
  std::string kind = "disk";
  std::string label = "Systemplatte (mit Windows)";
  bool system = true;
  int64_t sizeBytes = 0;
  std::vector<std::string> letters;
};
inline auto JsonFieldsOf(const SystemEntry*) {
  using base::FieldRule;
  using base::JsonField;
  using E = SystemEntry;
  return std::tuple{JsonField{"id", &E::id},
                    JsonField{"kind", &E::kind},
                    JsonField{"label", &E::label},
                    JsonField{"system", &E::system},
                    JsonField{"size_bytes", &E::sizeBytes},
                    JsonField{"letters", &E::letters, FieldRule::OmitEmpty}};
}

struct Problem {
  std::string code, message;
};
inline auto JsonFieldsOf(const Problem*) {
  using base::JsonField;
  return std::tuple{JsonField{"code", &Problem::code}, JsonField{"message", &Problem::message}};
}

// check leaves both fields at their defaults, so the provider is reported as found even when the
// disks cannot be listed.
struct ProviderState {
  bool found = true;
  std::string version = base::kVersion;
};
inline auto JsonFieldsOf(const ProviderState*) {
  using base::JsonField;
  return std::tuple{JsonField{"found", &ProviderState::found}, JsonField{"version", &ProviderState::version}};
}

// What check answers. The sources are of two records (the system entry
// first), so each is kept as its JSON.
struct CheckAnswer {
  ProviderState provider;
  std::vector<Problem> problems;
  std::vector<OrderedJson> sources;
};
inline auto JsonFieldsOf(const CheckAnswer*) {
  using base::JsonField;
  using C = CheckAnswer;
  return std::tuple{JsonField{"provider", &C::provider}, JsonField{"problems", &C::problems},
                    JsonField{"sources", &C::sources}};
}

// Disk 1 of model "X" with the letters C: and D: gets the id "disk1" and the label "Platte 1: X
// (C:, D:)". The model and the letters are left out of the label when empty.
DiskEntry diskSource(const win::Disk& d, const std::string& noVss) {
  DiskEntry e;
  e.letters = driveLetters(d);
  e.id = fmt::format("disk{}", d.Number);
  e.label = fmt::format("Platte {}", d.Number);
  if (!d.Model.empty()) e.label += ": " + d.Model;
  if (!e.letters.empty()) e.label += " (" + base::Join(e.letters, ", ") + ")";
  e.sizeBytes = d.Size;
  e.usb = d.BusType == win::kBusUSB;
  e.system = d.System;
  // The disk's own reason goes before the one that holds for the whole machine; if both are empty,
  // so is the field.
  e.unsupported = !d.Unsupported.empty() ? d.Unsupported : noVss;
  return e;
}

}  // namespace

Answer check(const RawParams&, Output&) {
  CheckAnswer a;
  auto disks = win::Disks();
  if (!disks) {
    // A failed listing is still a normal answer: it carries the problem and an empty list of
    // sources.
    a.problems.push_back({"no_access", disks.error().Message()});
    return base::EncodeFields(a);
  }
  // Asked once, since the same reason is handed to every disk.
  std::string noVss = win::NoVSSReason();
  std::vector<DiskEntry> entries;
  for (const auto& d : *disks) entries.push_back(diskSource(d, noVss));
  // The entries are built in full beforehand so that the system entry can go in front of them,
  // wherever its disk stands in the list.
  for (const auto& e : entries) {
    if (!e.system) continue;
    SystemEntry sys;
    sys.sizeBytes = e.sizeBytes;
    sys.letters = e.letters;
    a.sources.push_back(base::EncodeFields(sys));
    // Only the first system disk gets this entry, so the id "system" occurs at most once.
    break;
  }
  for (const auto& e : entries) a.sources.push_back(base::EncodeFields(e));
  return base::EncodeFields(a);
}

}  // namespace quorvane::snapsource
