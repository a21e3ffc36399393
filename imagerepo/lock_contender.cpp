// Takes one lock on a repository folder and holds it until its standard
// input ends; the tests run several of these side by side.
//
//   imagerepo_lock_contender <folder> <kind> <purpose> [noremove]
//
// Prints "granted <holder key>", "locked" or "error <text>" on one line; a
// granted lock is released when standard input ends, then "released".
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "imagerepo/dir.h"
#include "imagerepo/lock.h"
#include "internal/base/file.h"

int main(int argc, char** argv) {
  using namespace quorvane::imagerepo;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <folder> <kind> <purpose> [noremove]\n", argv[0]);
    return 2;
  }
  bool noRemove = argc > 4 && std::string(argv[4]) == "noremove";
  // The repository's own folder backend: it makes objects as a local
  // target does (create once, without replacing), and keeps this helper off
  // the store-side backend library.
  if (auto made = quorvane::base::MkdirAll(argv[1], 0700); !made) {
    std::cout << "error " << made.error().Message() << std::endl;
    return 2;
  }
  std::shared_ptr<Backend> b = std::make_shared<Dir>(argv[1], noRemove);
  auto lock = AcquireLock(b, argv[2], argv[3], Duration::zero());
  if (!lock) {
    if (lock.error().IsExactly(ErrLocked)) {
      std::cout << "locked" << std::endl;
      return 1;
    }
    std::cout << "error " << lock.error().Message() << std::endl;
    return 2;
  }
  std::cout << "granted " << (*lock)->Prefix() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  if (auto s = (*lock)->Release(); !s) {
    std::cout << "error " << s.error().Message() << std::endl;
    return 2;
  }
  std::cout << "released" << std::endl;
  return 0;
}
