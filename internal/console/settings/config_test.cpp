/*
 * Checks the path rules, the atomic write and the JSON form of the configuration against real
 * files. Each test makes its own TempHome, whose folder serves as the data folder, and changes the
 * environment through it. The expected texts pin the file format itself: key order, indentation,
 * omitted keys and the form of times. A change to ToJson or DecodeJson therefore shows up here
 * first.
 */
#include "internal/console/settings/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/console/settings/test_env.h"

namespace quorvane::settings {

namespace {

namespace fs = std::filesystem;
using settings::testing::TempHome;

TEST(Paths, DataFolderAndPublicFolder) {
  TempHome home;
  EXPECT_EQ(baseDir(), home.dir);
  EXPECT_EQ(secretsPath(), home.dir + "/secrets.dpapi");
  EXPECT_EQ(stateDir(), home.dir + "/state");
  EXPECT_EQ(publicDir(), home.dir + "/public");
  // Without the public folder the public files live in the data folder;
  // once it exists the same call finds it.
  EXPECT_EQ(publicPath("config.json"), home.dir + "/config.json");
  // Creating the folder is enough to move the answer, since publicPath looks at the disk on each
  // call.
  ASSERT_TRUE(base::MkdirAll(home.dir + "/public"));
  EXPECT_EQ(publicPath("config.json"), home.dir + "/public/config.json");
  // A file named "public" is not the public folder.
  ASSERT_TRUE(base::RemoveAll(home.dir + "/public"));
  ASSERT_TRUE(base::WriteFileAtomic(home.dir + "/public", "x"));
  EXPECT_EQ(publicPath("language"), home.dir + "/language");

  // An empty variable and an unset one both have to lead to the machine's folder, here the POSIX
  // one.
  home.env.Put("QUORVANE_TARVO_HOME", "");
  EXPECT_EQ(baseDir(), "/var/lib/quorvane-backup-qov");
  home.env.Put("QUORVANE_TARVO_HOME", std::nullopt);
  EXPECT_EQ(baseDir(), "/var/lib/quorvane-backup-qov");
}

TEST(WriteFileAtomic, MakesFoldersPrivately) {
  TempHome home;
  std::string path = home.dir + "/a/b/c.json";
  ASSERT_TRUE(writeFileAtomic(path, "{}"));
  EXPECT_EQ(*base::ReadFile(path), "{}");
  // The mask leaves out the set-id and sticky bits, so exactly 0700 is expected for the folder and
  // 0600 for the file.
  EXPECT_EQ(fs::status(home.dir + "/a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The second write meets an existing file and has to replace its whole content.
  ASSERT_TRUE(writeFileAtomic(path, "[1]"));
  EXPECT_EQ(*base::ReadFile(path), "[1]");
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.dir + "/a/b"), fs::directory_iterator()), 1);
}

// Gives each field of Config a value other than its default, so that ToJson leaves out no key. A
// new field belongs here and in the key list of the round-trip test. The values need not pass
// checkAdvanced, which saving does not call: "*.tmp" has no drive and "beta" no scheme.
Config fullConfig() {
  Config c;
  c.target = base::OrderedJson{{"kind", "local"}, {"path", "D:\\Sicherung"}};
  c.sources = std::vector<std::string>{"system", "disk1"};
  c.keepPoints = 14;
  c.device = "pc1";
  c.keyFile = "keys/20261231T083621Z.json";
  // The seconds stand for 2026-12-31 08:36:21 UTC. The 123450 microseconds are written as .12345,
  // without the last zero.
  c.created = base::FromUnixSeconds(1798706181) + std::chrono::microseconds(123450);
  c.channel = "beta";
  c.schedule = base::OrderedJson{{"kind", "daily"}, {"time", "21:30"}};
  c.noCatchUp = c.wake = c.ransomCheckOff = c.autoPruneOff = c.autoVerifyOff = c.notifyOff = true;
  c.label = "Büro";
  c.exclude = {"*.tmp"};
  c.keepDays = 7;
  c.keepWeeks = 4;
  c.keepMonths = 12;
  c.verifyAfter = true;
  c.staleDays = 3;
  c.fullSpeed = true;
  c.limitMBps = 50;
  c.load = "gentle";
  BackupJob j;
  j.id = "f0123456789";
  j.kind = "files";
  j.name = "Fotos";
  j.folders = {"C:\\Users\\a\\Bilder"};
  j.outlook = true;
  j.keepPoints = 3;
  j.schedule = base::OrderedJson{{"kind", "events"}, {"events", {"logon"}}};
  c.jobs = {j};
  c.noImage = true;
  c.imageName = "Alles";
  return c;
}

TEST(Config, RoundTripsEveryFieldInOrder) {
  TempHome home;
  Config c = fullConfig();
  ASSERT_TRUE(saveConfig(c));
  // No public folder was made, so the file lies directly in the data folder.
  std::string text = *base::ReadFile(home.dir + "/config.json");
  EXPECT_NE(text.back(), '\n');
  std::vector<std::string> keys;
  // The ordered parse keeps the keys as they stand in the file, which the comparison of the key
  // list depends on.
  auto j = base::ParseOrderedJson(text);
  ASSERT_TRUE(j);
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "sources", "keep_points", "device", "key_file", "created",
                                            "channel", "schedule", "noCatchUp", "wake", "ransomCheckOff",
                                            "autoPruneOff", "autoVerifyOff", "notifyOff", "label", "exclude",
                                            "keepDays", "keepWeeks", "keepMonths", "verifyAfter", "staleDays",
                                            "fullSpeed", "limitMBps", "load", "jobs", "noImage", "imageName"}));
  EXPECT_EQ((*j)["created"], "2026-12-31T08:36:21.12345Z");
  EXPECT_NE(text.find("\n  \"target\": {"), std::string::npos) << "two-space indentation";

  Config back;
  ASSERT_TRUE(loadConfig(back));
  // Equal texts cover all that ToJson writes, including the key order inside target and the
  // schedules.
  EXPECT_EQ(encodeConfig(back), text);
  EXPECT_EQ(back.created, c.created);
  ASSERT_EQ(back.jobs.size(), 1u);
  EXPECT_EQ(back.jobs[0].folders, c.jobs[0].folders);
  EXPECT_TRUE(back.jobs[0].outlook);
}

TEST(Config, OmitsEmptyFieldsAndWritesAbsentSourcesAsNull) {
  TempHome home;
  Config c;
  // A default record shows the six keys that are written even when empty; created then appears as
  // the zero time.
  EXPECT_EQ(encodeConfig(c),
            "{\n"
            "  \"target\": null,\n"
            "  \"sources\": null,\n"
            "  \"keep_points\": 0,\n"
            "  \"device\": \"\",\n"
            "  \"key_file\": \"\",\n"
            "  \"created\": \"0001-01-01T00:00:00Z\"\n"
            "}");
  // An empty list is a value of its own and must not turn into null.
  c.sources = std::vector<std::string>{};
  EXPECT_NE(encodeConfig(c).find("\"sources\": []"), std::string::npos);

  BackupJob j;
  j.id = "f1";
  j.kind = "files";
  EXPECT_EQ(base::JsonLine(ToJson(j)), R"({"id":"f1","kind":"files"})");
}

TEST(Config, LoadingBracesAloneAndFailures) {
  TempHome home;
  Config c;
  // A fresh home has no config.json, which is the case of a computer not yet set up.
  auto s = loadConfig(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "noch nicht eingerichtet: „quorvane-backup-qov setup -target …“");

  ASSERT_TRUE(writeFileAtomic(home.dir + "/config.json", "{}"));
  ASSERT_TRUE(loadConfig(c));
  EXPECT_FALSE(c.sources.has_value());
  EXPECT_FALSE(c.created.has_value());
  EXPECT_TRUE(c.jobs.empty());

  // Unknown keys are ignored; a wrong value is the error, and what came
  // before it is kept.
  ASSERT_TRUE(writeFileAtomic(home.dir + "/config.json",
                              R"({"future":1,"device":"pc","created":"2026-01-02T03:04:05+01:00","keepDays":"x"})"));
  // The device and the time are decoded before keepDays, whose text value is the error, so both
  // are in the record afterwards.
  s = loadConfig(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(c.device, "pc");
  ASSERT_TRUE(c.created);
  // 03:04:05 at +01:00 is 02:04:05 UTC, so the offset has to be subtracted.
  EXPECT_EQ(base::UnixSeconds(*c.created), 1767319445);

  // Cut-off JSON fails in the parser, before a single field is decoded.
  ASSERT_TRUE(writeFileAtomic(home.dir + "/config.json", "{\"device\":"));
  EXPECT_FALSE(loadConfig(c));
}

}  // namespace
}  // namespace quorvane::settings
