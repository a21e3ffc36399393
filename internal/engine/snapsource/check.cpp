#include <fmt/format.h>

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
      if (!s.empty() && s.back() == '\\') s.pop_back();
      if (s.size() == 2 && s[1] == ':') out.push_back(s);
    }
  }
  return out;
}

OrderedJson diskSource(const win::Disk& d, const std::string& noVss) {
  auto letters = driveLetters(d);
  std::string label = fmt::format("Platte {}", d.Number);
  if (!d.Model.empty()) label += ": " + d.Model;
  if (!letters.empty()) label += " (" + base::Join(letters, ", ") + ")";
  OrderedJson e;
  e["id"] = fmt::format("disk{}", d.Number);
  e["kind"] = "disk";
  e["label"] = label;
  e["size_bytes"] = d.Size;
  if (!letters.empty()) e["letters"] = letters;
  if (d.BusType == win::kBusUSB) e["usb"] = true;
  if (d.System) e["system"] = true;
  if (!d.Unsupported.empty()) {
    e["unsupported"] = d.Unsupported;
  } else if (!noVss.empty()) {
    e["unsupported"] = noVss;
  }
  return e;
}

}  // namespace

Answer check(const RawParams&, Output&) {
  OrderedJson problems = OrderedJson::array();
  OrderedJson sources = OrderedJson::array();
  auto disks = win::Disks();
  if (!disks) {
    problems.push_back(OrderedJson{{"code", "no_access"}, {"message", disks.error().Message()}});
  } else {
    std::string noVss = win::NoVSSReason();
    for (const auto& d : *disks) sources.push_back(diskSource(d, noVss));
    for (size_t i = 0; i < disks->size(); i++) {
      const win::Disk& d = (*disks)[i];
      if (!d.System) continue;
      OrderedJson sys;
      sys["id"] = "system";
      sys["kind"] = "disk";
      sys["label"] = "Systemplatte (mit Windows)";
      sys["system"] = true;
      sys["size_bytes"] = d.Size;
      if (sources[i].contains("letters")) sys["letters"] = sources[i]["letters"];
      sources.insert(sources.begin(), std::move(sys));
      break;
    }
  }
  OrderedJson data;
  data["provider"] = OrderedJson{{"found", true}, {"version", base::kVersion}};
  data["problems"] = std::move(problems);
  data["sources"] = std::move(sources);
  return data;
}

}  // namespace quorvane::snapsource
