/*
 * Works out where the data files lie and moves the configuration between memory and config.json.
 * Saving runs through ToJson, encodeConfig and writeFileAtomic; loading reads the text, decodes it
 * into the record and then restores the key order of the raw JSON parts. The paths are built anew
 * from the environment and the file system on each call, so nothing is cached between calls.
 */
#include "internal/console/settings/config.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/lang/lang.h"

namespace quorvane::settings {

namespace fs = std::filesystem;

std::string baseDir() {
  auto home = base::GetEnv("QUORVANE_TARVO_HOME");
  if (home && !home->empty()) return *home;
  return machineDataDir();
}

std::string publicDir() { return (fs::path(baseDir()) / "public").string(); }

std::string publicPath(std::string_view name) {
  std::error_code ec;
  fs::path pub = publicDir();
  // With the error code a missing folder or a failed lookup gives false instead of throwing, and
  // the data folder is used.
  if (fs::is_directory(pub, ec)) return (pub / name).string();
  return (fs::path(baseDir()) / name).string();
}

std::string secretsPath() { return (fs::path(baseDir()) / "secrets.dpapi").string(); }
std::string stateDir() { return (fs::path(baseDir()) / "state").string(); }

base::Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::string dir = fs::path(path).parent_path().string();
  // A bare file name has no parent path, so there is no folder to make.
  if (!dir.empty()) QV_TRY(base::MkdirAll(dir, 0700));
  return base::WriteFileAtomic(path, data, 0600);
}

namespace {
}  // namespace

// The order of the assignments is the order of the keys in the file. The first six keys are
// written even when empty; the others appear only when they differ from their defaults, which
// loses nothing because a missing key decodes to the same default.
base::OrderedJson ToJson(const Config& c) {
  base::OrderedJson o;
  o["target"] = c.target;
  o["sources"] = c.sources ? base::OrderedJson(*c.sources) : base::OrderedJson(nullptr);
  o["keep_points"] = c.keepPoints;
  o["device"] = c.device;
  o["key_file"] = c.keyFile;
  o["created"] = base::FormatTimeOrZero(c.created);
  if (!c.channel.empty()) o["channel"] = c.channel;
  if (c.schedule) o["schedule"] = *c.schedule;
  if (c.noCatchUp) o["noCatchUp"] = true;
  if (c.wake) o["wake"] = true;
  if (c.ransomCheckOff) o["ransomCheckOff"] = true;
  if (c.autoPruneOff) o["autoPruneOff"] = true;
  if (c.autoVerifyOff) o["autoVerifyOff"] = true;
  if (c.notifyOff) o["notifyOff"] = true;
  if (!c.label.empty()) o["label"] = c.label;
  if (!c.exclude.empty()) o["exclude"] = c.exclude;
  if (c.keepDays) o["keepDays"] = c.keepDays;
  if (c.keepWeeks) o["keepWeeks"] = c.keepWeeks;
  if (c.keepMonths) o["keepMonths"] = c.keepMonths;
  if (c.verifyAfter) o["verifyAfter"] = true;
  if (c.staleDays) o["staleDays"] = c.staleDays;
  if (c.fullSpeed) o["fullSpeed"] = true;
  if (c.limitMBps) o["limitMBps"] = c.limitMBps;
  if (!c.load.empty()) o["load"] = c.load;
  if (!c.jobs.empty()) {
    base::OrderedJson jobs = base::OrderedJson::array();
    for (const auto& j : c.jobs) jobs.push_back(ToJson(j));
    o["jobs"] = std::move(jobs);
  }
  if (c.noImage) o["noImage"] = true;
  if (!c.imageName.empty()) o["imageName"] = c.imageName;
  return o;
}

// Values are checked in the order of the Get calls, not in the order of the file. A new key needs
// a line here and one in ToJson, or it is lost on the next save.
base::Status DecodeJson(const base::Json& j, Config& c) {
  std::string created;
  base::ObjectReader r(j);
  r.Get("target", c.target).Get("sources", c.sources).Get("keep_points", c.keepPoints).Get("device", c.device);
  r.Get("key_file", c.keyFile).Get("created", created).Get("channel", c.channel).Get("schedule", c.schedule);
  // The first group has to be good before created is parsed, so an error in it is reported first
  // and c.created stays untouched.
  QV_TRY(r.Done());
  if (!created.empty()) {
    auto t = base::ParseTimeOrZero(created);
    if (!t) return base::Fail(t.error().Wrap("json: created"));
    c.created = *t;
  }
  // The same reader goes on with the remaining keys; by now created is stored and survives an
  // error in one of them.
  return r.Get("noCatchUp", c.noCatchUp)
      .Get("wake", c.wake)
      .Get("ransomCheckOff", c.ransomCheckOff)
      .Get("autoPruneOff", c.autoPruneOff)
      .Get("autoVerifyOff", c.autoVerifyOff)
      .Get("notifyOff", c.notifyOff)
      .Get("label", c.label)
      .Get("exclude", c.exclude)
      .Get("keepDays", c.keepDays)
      .Get("keepWeeks", c.keepWeeks)
      .Get("keepMonths", c.keepMonths)
      .Get("verifyAfter", c.verifyAfter)
      .Get("staleDays", c.staleDays)
      .Get("fullSpeed", c.fullSpeed)
      .Get("limitMBps", c.limitMBps)
      .Get("load", c.load)
      .Get("jobs", c.jobs)
      .Get("noImage", c.noImage)
      .Get("imageName", c.imageName)
      .Done();
}

std::string encodeConfig(const Config& c) {
  std::string text = base::JsonIndented(ToJson(c));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

namespace {
// The records kept as raw JSON (target, schedules) keep the key order of the
// file, so that saving what was loaded writes the same text.
void keepKeyOrder(const base::OrderedJson& file, Config& c) {
  if (!file.is_object()) return;
  // A null is skipped so that an optional schedule stays absent instead of holding a JSON null,
  // which ToJson would then write out.
  auto raw = [](const base::OrderedJson& obj, const char* key, auto& into) {
    auto it = obj.find(key);
    if (it != obj.end() && !it->is_null()) into = *it;
  };
  raw(file, "target", c.target);
  raw(file, "schedule", c.schedule);
  auto jobs = file.find("jobs");
  // Jobs are matched by position alone, so with differing lengths a schedule could land in the
  // wrong job; the decoded ones are kept instead.
  if (jobs == file.end() || !jobs->is_array() || jobs->size() != c.jobs.size()) return;
  for (size_t i = 0; i < c.jobs.size(); i++) {
    if ((*jobs)[i].is_object()) raw((*jobs)[i], "schedule", c.jobs[i].schedule);
  }
}
}  // namespace

base::Status loadConfig(Config& out) {
  // Clears whatever an earlier load left in the record, so keys missing from the file cannot keep
  // old values.
  out = Config{};
  auto text = base::ReadFile(publicPath("config.json"));
  if (!text) {
    std::string hint = lang::F("noch nicht eingerichtet: „{} setup -target …“", kProgramName);
    // Both failures show the same hint, but only the missing file carries the sentinel that
    // callers can test for.
    if (text.error().Is(base::ErrNotExist)) return base::Fail(base::Error(ErrNotSetUp).WrapAs(std::move(hint)));
    return base::Failf(std::move(hint));
  }
  auto j = base::ParseJson(*text);
  if (!j) return base::Fail(j.error().Wrap("config.json"));
  auto s = DecodeJson(*j, out);
  if (!s) return base::Fail(s.error().Wrap("config.json"));
  // The text is parsed a second time just for its key order. Should that fail, the values decoded
  // above stand as they are.
  if (auto ordered = base::ParseOrderedJson(*text)) keepKeyOrder(*ordered, out);
  return base::Ok();
}

base::Status saveConfig(const Config& c) { return writeFileAtomic(publicPath("config.json"), encodeConfig(c)); }

}  // namespace quorvane::settings
