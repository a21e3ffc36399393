#include "internal/engine/snapsource/exclusions.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/engine/snapsource/exclusion_machine_test.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::snapsource {
namespace {

using testing::ExclusionMachine;

TEST(Wildcards, ShellPatternsOverWholeNamesWithoutCase) {
  struct Case {
    std::string_view pattern, name;
    bool match;
  } cases[] = {
      {"*", "anything.txt", true},
      {"*.tmp", "A.TMP", true},
      {"*.tmp", "a.tmp.bak", false},
      {"f?.dat", "f1.dat", true},
      {"f?.dat", "f12.dat", false},
      {"f[0-4]*", "f3x", true},
      {"f[0-4]*", "f5x", false},
      {"f[!0-4]*", "f5x", true},
      {"[abc]", "B", true},
      {"*a*b*c", "xaxxbxxxc", true},
      {"*a*b*c", "xaxxbxxx", false},
      {"f[0-4", "f[0-4", false},  // a class never closed matches nothing
      {"[z-a]", "m", false},      // a reversed range is malformed
      {"straße", "STRASSE", false},
      {"ÄRGER.*", "ärger.txt", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  // Many stars over a long name that does not match: no exponential search.
  EXPECT_FALSE(wildcardMatch("*a*a*a*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

TEST(PagingFiles, ExistingListFirstElseConfiguredListWithoutSizes) {
  auto dir = standin::testing::TempFolder("qv-paging-");
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
  struct Case {
    base::Json values;
    std::vector<std::string> want;
  } cases[] = {
      {{{"ExistingPageFiles", {"\\??\\C:\\pagefile.sys", "\\??\\D:\\swap\\pagefile.sys"}},
        {"PagingFiles", {"E:\\pagefile.sys 0 0"}}},
       {"C:\\pagefile.sys", "D:\\swap\\pagefile.sys"}},
      {{{"ExistingPageFiles", base::Json::array()}, {"PagingFiles", {"  C:\\pagefile.sys 1024 4096", "   ", "?:\\x.sys"}}},
       {"C:\\pagefile.sys", "?:\\x.sys"}},
      {{{"PagingFiles", "C:\\pagefile.sys"}}, {}},  // a single text is not a list
      {base::Json::object(), {}},
  };
  for (const auto& c : cases) {
    standin::testing::UseDescription(dir, {{"disks", base::Json::array()}, {"registry", {{key, c.values}}}});
    EXPECT_EQ(pagingFiles(), c.want) << c.values.dump();
  }
  standin::testing::UseDescription(dir, {{"disks", base::Json::array()}});
  EXPECT_TRUE(pagingFiles().empty());
}

// The whole search on the shadow copies of three volumes: fixed candidates,
// paging files, the setting's and the registry's patterns, the diff area by
// name and through the MFT.
TEST(Exclusions, FindsTheFilesOfEverySourceOnTheShadowCopies) {
  ExclusionMachine m;
  ASSERT_TRUE(m.ok());
  const std::vector<std::string> setting = {"C:\\keep\\*.LOG", "  C:\\many\\f*.dat  ", "D:\\nothing\\*"};
  struct Case {
    int volume;
    std::vector<std::string> names;
    std::string log;
  } cases[] = {
      {0,
       {"pagefile.sys", "hiberfil.sys", "keep\\TWO.LOG", "keep\\one.log", "many\\f01.dat", "many\\f02.dat",
        "many\\f03.dat", "many\\f04.dat", "many\\f05.dat", "many\\f06.dat", "many\\f07.dat", "many\\f08.dat",
        "many\\f09.dat", "many\\f10.dat", "Windows\\Temp\\a.tmp", "Windows\\Temp\\sub\\b.dat",
        "Windows\\Temp\\sub\\deeper\\c.log",
        "System Volume Information\\{11111111-2222-3333-4444-555555555555}{3808876b-c176-4e48-b7ae-04046e6cc752}"},
       "not saved on C: (18 files): pagefile.sys, hiberfil.sys, keep\\TWO.LOG, keep\\one.log, many\\f01.dat, "
       "many\\f02.dat, many\\f03.dat, many\\f04.dat, many\\f05.dat, many\\f06.dat, many\\f07.dat, many\\f08.dat "
       "and 6 more"},
      // The paging file is found once; \*.tmp matches in the root only.
      {1, {"pagefile.sys", "r.tmp"}, "not saved on D: (2 files): pagefile.sys, r.tmp"},
      // No letter: no paging files, no patterns; the diff-area file through
      // the MFT since "System Volume Information" is no folder there.
      {2,
       {"hiberfil.sys",
        "System Volume Information\\{99999999-8888-7777-6666-555555555555}{3808876b-c176-4e48-b7ae-04046e6cc752}"},
       "not saved on \\\\?\\Volume{3A000000-0000-4000-8000-000000000003}\\ (2 files): hiberfil.sys, System Volume "
       "Information\\{99999999-8888-7777-6666-555555555555}{3808876b-c176-4e48-b7ae-04046e6cc752}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    auto& v = m.volumes[c.volume];
    auto found = exclusions(v.device, v.volume, *v.reader, setting, m.out);
    EXPECT_EQ(found.names, c.names);
    auto logs = m.logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], c.log);
    // Every one of these files holds its own path in its two clusters, so
    // the extents, taken name by name, show that each maps its own file.
    size_t e = 0;
    int64_t left = 0;
    for (const auto& name : found.names) {
      std::string content;
      for (left = 2; left > 0 && e < found.extents.size(); e++) {
        auto x = found.extents[e];
        ASSERT_LE(x.Length, left) << name;
        content += m.readClusters(v, x);
        left -= x.Length;
      }
      ASSERT_EQ(left, 0) << name;
      std::string path = name;
      std::replace(path.begin(), path.end(), '\\', '/');
      if (name.starts_with("System Volume Information\\") && c.volume == 2) path = "x/" + path.substr(26);
      EXPECT_TRUE(content.starts_with(path + "\n" + path + "\n")) << name << ": " << content.substr(0, 60);
    }
    EXPECT_EQ(e, found.extents.size());
  }
}

TEST(Exclusions, PatternWalkKeepsToItsFolderAndStopsAtTheLimit) {
  ExclusionMachine m;
  ASSERT_TRUE(m.ok());
  const std::string root = m.volumes[0].device + "\\";
  struct Case {
    std::string folder, pattern;
    bool recursive;
    int count;
    std::vector<std::string> want;
  } cases[] = {
      {"Windows\\Temp\\", "*", false, 0, {"Windows\\Temp\\a.tmp"}},
      {"Windows\\Temp\\", "*", true, 0,
       {"Windows\\Temp\\a.tmp", "Windows\\Temp\\sub\\b.dat", "Windows\\Temp\\sub\\deeper\\c.log"}},
      {"Windows\\Temp\\", "*.log", true, 0, {"Windows\\Temp\\sub\\deeper\\c.log"}},
      {"", "*.sys", false, 0, {"hiberfil.sys", "pagefile.sys"}},
      {"Users\\*\\Temp\\", "*", false, 0, {}},  // wildcards only in the last part
      {"missing\\", "*", true, 0, {}},
      {"many\\", "*.dat", false, kMatchLimit - 3, {"many\\f01.dat", "many\\f02.dat", "many\\f03.dat"}},
      {"many\\", "*.dat", false, kMatchLimit, {}},
  };
  for (const auto& c : cases) {
    int count = c.count;
    EXPECT_EQ(matchFiles(root, c.folder, c.pattern, c.recursive, count), c.want) << c.folder << c.pattern;
    EXPECT_EQ(count, c.count + static_cast<int>(c.want.size()));
  }
}

}  // namespace
}  // namespace quorvane::snapsource
