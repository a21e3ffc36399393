#include "internal/engine/snapsource/point_description.h"

using quorvane::base::OrderedJson;


namespace quorvane::snapsource {

OrderedJson diskInfoJson(const DiskInfo& d) {
  OrderedJson j;
  to_json(j, d.disk);
  j["areas"] = d.areas.empty() ? OrderedJson(nullptr) : base::EncodeValue(d.areas);
  // Keys in the order of their text, so 10 comes before 2.
  std::map<std::string, const SavedPartition*> byText;
  for (const auto& [n, s] : d.streams) byText[std::to_string(n)] = &s;
  OrderedJson s = OrderedJson::object();
  for (const auto& [k, v] : byText) s[k] = base::EncodeFields(*v);
  j["streams"] = s;
  return j;
}

base::Status DecodeJson(const base::Json& j, DiskInfo& d) {
  QV_TRY(DecodeJson(j, d.disk));
  std::map<std::string, SavedPartition> byText;
  QV_TRY(base::ObjectReader(j).Get("areas", d.areas).Get("streams", byText).Done());
  d.streams.clear();
  for (auto& [key, s] : byText) {
    // Keys are partition numbers in decimal; anything else is not ours.
    int n = 0;
    if (key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos)
      return base::Failf("json: streams has the key " + key + ", not a partition number");
    for (char c : key) n = n * 10 + (c - '0');
    d.streams[n] = std::move(s);
  }
  return base::Ok();
}

}  // namespace quorvane::snapsource
