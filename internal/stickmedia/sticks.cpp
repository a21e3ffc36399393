/*
 * Turns a disk listing into the targets that may be written, reads JSON back from their drive
 * letters, and checks and writes a transport description. Targets built by Sticks are what Find
 * searches and what Results walks, letter by letter, through ReadPointFolder. CheckTransport and
 * WriteTransport each parse the description anew, and only the former looks at its devices.
 * Nothing is kept between calls, but a drive letter must resolve to a local path while it is read
 * or written.
 */
#include "internal/stickmedia/sticks.h"

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"

namespace quorvane::stickmedia {

namespace wp = base::winpath;
using base::Json;

namespace {

bool IsLetter(std::string_view l) {
  return l.size() == 2 && l[1] == ':' && ((l[0] >= 'A' && l[0] <= 'Z') || (l[0] >= 'a' && l[0] <= 'z'));
}

bool NameMatches(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length test keeps prefix and suffix from sharing characters: with "ab" and "bc", the name
  // "abc" would otherwise match.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// A JSON file of the folder tree, at most `limit` bytes; none when it is not
// a plain file, too large or no valid JSON.
std::optional<Json> ReadJsonFile(const base::LocalTree& tree, std::string_view name, size_t limit) {
  auto f = tree.Open(name);
  if (!f) return std::nullopt;
  auto data = f->ReadAll(limit);
  if (!data) return std::nullopt;
  auto j = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::string TextOf(const Json& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Both are sent with their keys sorted, as base::Json keeps them.
Json ToJson(const Target& t) { return Json(base::EncodeFields(t)); }

Json ToJson(const Disk& d) { return Json(base::EncodeFields(d)); }

std::vector<Target> Sticks(const std::vector<Disk>& disks, std::string_view testImage) {
  std::vector<Target> out;
  for (const auto& d : disks) {
    // An empty testImage turns this exception off; without that test, a file-backed disk with an
    // empty Location would match it.
    bool test = !testImage.empty() && d.BusType == "File Backed Virtual" && base::EqualFoldAscii(d.Location, testImage);
    if (d.BusType != "USB" && !test) continue;
    // This holds for the test image too, since the exception above only replaces the USB
    // condition.
    if (d.IsBoot || d.IsSystem) continue;
    // Both ends are inclusive: a disk of exactly 1 TiB passes, one of size 0 does not.
    if (d.Size < 1 || d.Size > kMaxStickSize) continue;
    Target t;
    t.disk = d.Number;
    // Find trims only the serial it is given, so the stored one must already be trimmed here.
    t.serial = std::string(base::TrimSpace(d.SerialNumber));
    t.model = std::string(base::TrimSpace(d.FriendlyName));
    t.size_bytes = d.Size;
    t.letters = d.Letters;
    t.test = test;
    out.push_back(std::move(t));
  }
  return out;
}

// All three values must agree, so another disk that now has the same number is not taken for the
// chosen one if its serial or size differs.
std::optional<Target> Find(const std::vector<Target>& targets, int number, std::string_view serial, int64_t size) {
  std::string_view want = base::TrimSpace(serial);
  for (const auto& t : targets)
    if (t.disk == number && t.size_bytes == size && t.serial == want) return t;
  return std::nullopt;
}

std::optional<Json> ReadPointFolder(const std::string& folder) {
  auto local = wp::ToLocal(folder);
  if (!local) return std::nullopt;
  base::LocalTree tree(*local);
  auto desc = ReadJsonFile(tree, "stick.json", kMaxDescription);
  if (!desc || !desc->is_object()) return std::nullopt;
  std::string pointID;
  // A missing restore_point leaves the id empty, but one that is present and not an object, null
  // included, rejects the whole folder.
  if (auto rp = desc->find("restore_point"); rp != desc->end()) {
    if (!rp->is_object()) return std::nullopt;
    pointID = TextOf(*rp, "id");
  }
  // These defaults keep both keys in the result when the description has no device.
  Json device = {{"id", ""}, {"name", ""}};
  if (auto dv = desc->find("device"); dv != desc->end()) {
    if (!dv->is_object()) return std::nullopt;
    device = {{"id", TextOf(*dv, "id")}, {"name", TextOf(*dv, "name")}};
  }
  Json results = Json::array();
  // A folder that cannot be listed still gives a result, with an empty array.
  if (auto entries = tree.List("")) {
    size_t seen = 0;
    for (const auto& e : *entries) {  // sorted by name
      // Every entry counts, matching or not, so the limit bounds the walk itself and not just the
      // files read.
      if (++seen > kMaxFolderFiles) break;
      if (!e.regular || !NameMatches(e.name, "ergebnis-", ".json")) continue;
      // An unreadable result file is left out without failing the folder.
      if (auto r = ReadJsonFile(tree, e.name, kMaxResultFile)) results.push_back(std::move(*r));
    }
  }
  return Json{{"request_id", TextOf(*desc, "request_id")},
              {"restore_point", pointID},
              {"source", TextOf(*desc, "source")},
              {"device", device},
              {"results", results}};
}

std::vector<Json> Results(const std::vector<Target>& targets) {
  std::vector<Json> out;
  for (const auto& t : targets)
    for (const auto& l : t.letters) {
      if (!IsLetter(l)) continue;
      // For "E:" this reads E:\quorvane\punkt. A letter without a readable stick.json adds
      // nothing, while a stick with several readable letters adds one result for each.
      auto r = ReadPointFolder(wp::Join({l + "\\", "quorvane", "punkt"}));
      if (!r) continue;
      (*r)["disk"] = t.disk;
      (*r)["serial"] = t.serial;
      (*r)["model"] = t.model;
      out.push_back(std::move(*r));
    }
  return out;
}

base::Result<TransportCheck> CheckTransport(std::string_view description) {
  auto bad = [] { return base::Error::New("the transport medium needs an id and at least one device"); };
  auto j = base::ParseJson(description);
  if (!j || !j->is_object()) return std::unexpected(bad());
  auto id = j->find("id");
  auto devices = j->find("devices");
  if (id == j->end() || !id->is_string() || devices == j->end() || !devices->is_array())
    return std::unexpected(bad());
  TransportCheck c{id->get<std::string>(), static_cast<int>(devices->size())};
  if (c.id.empty() || c.devices == 0) return std::unexpected(bad());
  for (const auto& d : *devices) {
    if (!d.is_object()) return std::unexpected(bad());
    auto did = d.find("id");
    auto key = d.find("wrapped_key");
    // Must come before the next line, where get would throw on an id that is not a string. A
    // missing id passes here and gets the more specific error below.
    if (did != d.end() && !did->is_string()) return std::unexpected(bad());
    bool emptyID = did == d.end() || did->get<std::string>().empty();
    // The key may be text or a structured value, so absent, null, "", {} and [] all count as
    // empty.
    bool emptyKey = key == d.end() || key->is_null() || (key->is_string() && key->get<std::string>().empty()) ||
                    ((key->is_object() || key->is_array()) && key->empty());
    if (emptyID || emptyKey)
      return std::unexpected(base::Error::New("every device on a transport medium needs an id and wrapped_key"));
  }
  return c;
}

base::Status WriteTransport(std::string_view description, std::string_view letter, std::string_view plugin) {
  if (letter.empty()) return std::unexpected(base::Error::New("the stick has no drive letter"));
  auto j = base::ParseJson(description);
  if (!j || !j->is_object()) return std::unexpected(base::Error::New("the transport medium cannot be read"));
  (*j)["v"] = 1;
  // With an empty plugin, a "plugin" value already in the description stays as it is.
  if (!plugin.empty()) (*j)["plugin"] = std::string(plugin);
  std::string folder = wp::Join({std::string(letter) + "\\", "quorvane", "transport"});
  auto local = wp::ToLocal(folder);
  if (!local) return std::unexpected(local.error());
  // The folder has to exist first, because WriteSynced creates the file but not its parents.
  if (auto s = base::MkdirAll(*local, 0700); !s) return s;
  if (auto s = WriteSynced(wp::Join(folder, "transport.json"), base::JsonIndented(*j)); !s) return s;
  // Runs last so that it also covers the new folders and directory entries, which syncing the file
  // alone need not do.
  return FlushVolume(letter);
}

std::string CleanDeviceID(std::string_view deviceID) {
  std::string out;
  bool inRun = false;
  for (char c : deviceID) {
    if (base::IsNameChar(c)) {
      out.push_back(c);
      // Any kept character ends the run, a literal "-" included: "a: b" becomes "a-b", but "a-/b"
      // becomes "a--b".
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  return out;
}

std::string BackupFolder(std::string_view root, std::string_view deviceID) {
  // Cleaning leaves no separators or dots, so the ID stays a single folder below "sicherungen";
  // ".." becomes "-".
  std::string clean = CleanDeviceID(deviceID);
  return wp::Join({root, "quorvane", "transport", "sicherungen", clean});
}

}  // namespace quorvane::stickmedia
