// What a file catalog lists and what ntfs-3g's `ntfsls -R` lists of a
// volume, both as paths from the root ("/folder/file"), for tests that hold
// one against the other.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/image/ntfs/volume.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::snapsource::testing {

struct CatalogPaths {
  std::set<std::string> paths;   // every file and folder but the root
  std::set<std::string> extend;  // the names in $Extend, which ntfsls does not show
};

// The paths of a catalog's entries, each built up through its parents.
inline CatalogPaths catalogPaths(const std::vector<ntfs::Info>& entries) {
  constexpr uint64_t kExtend = 11;
  CatalogPaths out;
  std::map<uint64_t, const ntfs::Info*> byRecord;
  for (const auto& e : entries) byRecord[e.Record] = &e;
  for (const auto& e : entries) {
    if (e.Record == ntfs::kRootRecord) continue;
    if (e.Parent == kExtend) {
      out.extend.insert(e.Name);
      continue;
    }
    std::string path = e.Name;
    const ntfs::Info* p = &e;
    for (int depth = 0; depth < 64 && p->Parent != ntfs::kRootRecord; depth++) {
      auto it = byRecord.find(p->Parent);
      EXPECT_NE(it, byRecord.end()) << e.Name << " in " << p->Parent;
      if (it == byRecord.end()) break;
      p = it->second;
      path = p->Name + "/" + path;
    }
    out.paths.insert("/" + path);
  }
  return out;
}

// The paths `ntfsls -R` lists of the NTFS volume image at `part`.
inline std::set<std::string> ntfslsPaths(const std::string& part) {
  int code = -1;
  std::istringstream ls(standin::testing::Run({"ntfsls", "-R", part}, &code));
  EXPECT_EQ(code, 0) << "ntfsls -R " << part;
  std::set<std::string> out;
  std::string line, dir;
  while (std::getline(ls, line)) {
    if (line.empty()) continue;
    if (line.starts_with("/") && line.ends_with(":")) {
      dir = line.substr(0, line.size() - 1);
      if (dir == "/") dir.clear();
      continue;
    }
    if (line == "." || line == "..") continue;
    out.insert(dir + "/" + line);
  }
  return out;
}

}  // namespace quorvane::snapsource::testing
