/*
 * Passes the arguments after the program name to programMain and returns its result.
 */
#include <string>
#include <vector>

#include "cmd/quorvane-backup/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quorvane::backupcli::programMain(args);
}
