/*
 * Judges one backup's activity figures against the newest ten records of its history and returns a
 * reason for each sign of ransomware. Parse turns a JSON result into a Record, and Judge runs its
 * rules over such records, appending reasons in a fixed order: size, dense, ext, known_ext, notes.
 * What is usual is a median, so one odd backup in the history hardly moves it. Nothing is kept
 * between calls.
 */
#include "internal/ransomsigns/ransomsigns.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/lang/lang.h"

namespace quorvane::ransomsigns {

namespace {
constexpr int64_t kMiB = 1 << 20;

// The share of new data that does not compress, when the record knows it.
std::optional<double> denseShare(const Activity& a) {
  // A dense_bytes that is present wins even at 0, giving share 0; packed_bytes has no such
  // "unknown" state, so 0 there means no figure.
  double share = 0;
  if (a.new_bytes > 0 && a.dense_bytes) {
    share = static_cast<double>(*a.dense_bytes) / static_cast<double>(a.new_bytes);
  } else if (a.new_bytes > 0 && a.packed_bytes > 0) {
    share = static_cast<double>(a.packed_bytes) / static_cast<double>(a.new_bytes);
  } else {
    return std::nullopt;
  }
  // A count above new_bytes, such as 12 of 10, becomes 1.0.
  return std::clamp(share, 0.0, 1.0);
}
}  // namespace

base::OrderedJson ToJson(const Note& n) { return base::EncodeFields(n); }
base::OrderedJson ToJson(const Activity& a) { return base::EncodeFields(a); }
base::OrderedJson ToJson(const Record& r) { return base::EncodeFields(r); }
base::OrderedJson ToJson(const Reason& r) { return base::EncodeFields(r); }

base::Status DecodeJson(const base::Json& j, Note& n) { return base::DecodeFields(j, n); }
base::Status DecodeJson(const base::Json& j, Activity& a) { return base::DecodeFields(j, a); }
base::Status DecodeJson(const base::Json& j, Record& r) { return base::DecodeFields(j, r); }
base::Status DecodeJson(const base::Json& j, Reason& r) { return base::DecodeFields(j, r); }

Record Parse(std::string_view result) {
  Record r;
  auto j = base::ParseJson(result);
  // The all-zero record returned here adds nothing to any median in Judge.
  if (!j || !j->is_object()) return r;
  (void)DecodeJson(*j, r);  // what decoded before a wrong value stays
  return r;
}

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<Reason> Judge(const std::vector<Record>& all, const Record& cur) {
  std::vector<Record> history(all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min(all.size(), kHistoryKept)));
  std::vector<Reason> out;

  std::vector<double> sizes;
  for (const auto& r : history) {
    // Records without a size are skipped after the cut to ten, so they still use up a place.
    if (r.stored_bytes > 0) sizes.push_back(static_cast<double>(r.stored_bytes));
  }
  if (sizes.size() >= 3) {
    double m = median(sizes);
    double c = static_cast<double>(cur.stored_bytes);
    // With a median of 1100 MiB, 3300 MiB fires. From 50 to 200 MiB is fourfold, but only 150 MiB
    // more, so it does not.
    if (m > 0 && c >= 3 * m && c - m >= 256.0 * kMiB) {
      out.push_back({"size", lang::F("{:.1f}-mal so groß wie üblich", c / m)});
    }
  }

  auto r = denseShare(cur.activity);
  const auto& a = cur.activity;
  if (r && a.new_bytes >= 256 * kMiB && static_cast<double>(a.new_bytes) * *r >= 128.0 * kMiB) {
    std::vector<double> shares;
    for (const auto& h : history) {
      auto s = denseShare(h.activity);
      if (s && h.activity.new_bytes >= 16 * kMiB) shares.push_back(*s);
    }
    if (shares.size() >= 3) {
      double m = median(shares);
      // A share of 0.9 fires against a usual 0.3, not against 0.7.
      if (*r >= 0.8 && *r - m >= 0.3) {
        out.push_back({"dense", lang::F("{:.0f} % der neuen Daten lassen sich nicht packen, üblich sind {:.0f} %; so "
                                        "sehen verschlüsselte Daten aus",
                                        *r * 100, m * 100)});
      }
    }
  }

  if (a.compared) {
    std::vector<double> changed;
    for (const auto& h : history) {
      if (h.activity.compared) changed.push_back(static_cast<double>(h.activity.ext_changed));
    }
    // No minimum of three here: an empty history counts as 0, and known_ext and notes need no
    // history at all.
    double m = changed.empty() ? 0 : median(changed);
    // A usual 4 lets 50 fire, since 50 > 40; a usual 5 does not, since 50 > 50 fails.
    if (a.ext_changed >= 50 && static_cast<double>(a.ext_changed) > 10 * std::max(m, 1.0)) {
      std::string text = lang::F("{} Dateien mit geänderter Endung, üblich sind {:.0f}", a.ext_changed, m);
      if (!a.ext_examples.empty()) text += lang::F(", zum Beispiel {}", base::Join(a.ext_examples, ", "));
      out.push_back({"ext", text});
    }
    if (a.known_ext >= 20) {
      out.push_back({"known_ext", lang::F("{} Dateien mit Endungen bekannter Ransomware", a.known_ext)});
    }
    for (const auto& n : a.notes) {
      if (n.dirs >= 10 && (n.pattern || n.dirs >= 200)) {
        out.push_back({"notes", lang::F("„{}“ neu in {} Ordnern, wie ein Erpresserschreiben", n.name, n.dirs)});
        // One reason is enough, so the first note that qualifies in list order is named, not the
        // widest spread.
        break;
      }
    }
  }
  return out;
}

}  // namespace quorvane::ransomsigns
