// A repository on a local target, written with the repository's own writer,
// for tests that drive whole programs against it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imagerepo/keys.h"
#include "internal/base/json.h"

namespace quorvane::testing {

// A temporary folder with a machine description that maps drive D: to a
// folder inside it; the target "D:\Sicherung" is that folder.
struct LocalTarget {
  std::string dir;          // the temporary folder
  std::string machineFile;  // QUORVANE_MACHINE for the programs
  std::string folder;       // the folder of D:\Sicherung on this machine
  std::string windowsPath = "D:\\Sicherung";

  static LocalTarget Make();
  LocalTarget() = default;
  ~LocalTarget();
  LocalTarget(LocalTarget&&) = default;
  LocalTarget& operator=(LocalTarget&&) = default;
  base::Json Target() const;  // the storage-target record
  std::map<std::string, std::string> Env() const;
};

// Writes a point of one stream of `data` under `key`'s key set into the
// repository folder (the target's "image/" folder).
void WritePoint(const std::string& repoFolder, std::shared_ptr<const imagerepo::Keys> keys, const std::string& device,
                const std::string& point, const std::string& data, const std::string& info = "{}");

}  // namespace quorvane::testing
