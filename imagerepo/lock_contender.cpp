// Takes one lock on a repository folder and holds it until its standard
// input ends; the tests run several of these side by side.
//
//   imagerepo_lock_contender <folder> <kind> <purpose> [noremove]
//
// Prints "granted <holder key>", "locked" or "error <text>" on one line; a
// granted lock is released when standard input ends, then "released".
#include <cstdio>
#include <iostream>
#include <string>

#include "imagerepo/lock.h"
#include "internal/repobackend/repo_backend.h"

int main(int argc, char** argv) {
  using namespace quorvane::imagerepo;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <folder> <kind> <purpose> [noremove]\n", argv[0]);
    return 2;
  }
  bool noRemove = argc > 4 && std::string(argv[4]) == "noremove";
  // The backend a local target has in production.
  auto opened = quorvane::repobackend::NewLocalBackend(argv[1], !noRemove);
  if (!opened) {
    std::cout << "error " << opened.error().Message() << std::endl;
    return 2;
  }
  std::shared_ptr<Backend> b = *opened;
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
