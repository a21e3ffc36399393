// The store contract as one table of cases that every store runs.
#pragma once

#include <functional>
#include <memory>

#include "internal/archive/store.h"

namespace quorvane::archive::testing {

// Where the kinds of store differ by contract.
struct StoreKind {
  bool listMissingIsEmpty = false;  // S3: folders are only key prefixes
  bool removeMissingSucceeds = false;
  bool realFolders = true;  // RemoveEmptyDir refuses a folder with entries
  bool rootAddressable = false;  // WebDAV: "" and "/" name the target folder
};

// Runs every case on a fresh store from `open` (each case in its own folder).
void RunStoreContract(const std::function<std::unique_ptr<Store>()>& open, StoreKind kind);

}  // namespace quorvane::archive::testing
