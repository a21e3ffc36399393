// The test machine of the package's tests: disk images made once per test
// program by testdata/make_machine.sh, and QUORVANE_MACHINE pointing at them.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace quorvane::standin::testing {

// The folder with gpt.img, mbr.img and machine.json (made on first use).
// A missing tool fails the calling test with what to install.
const std::string& MachineDir();
// Points QUORVANE_MACHINE at a description (the test machine's by default).
void UseMachine(const std::string& description = "");
// A fresh copy of the test machine in a new folder, for tests that change it.
std::string CopyMachine();
// A new temporary folder, removed when the test program ends.
std::string TempFolder(const std::string& prefix);
// Writes a description into a folder and uses it.
void UseDescription(const std::string& dir, const base::Json& description);
// Writes the test machine's description to dir/machine.json with its disk
// images by full path and its shadow copies in dir/shadows, for programs a
// test starts with QUORVANE_MACHINE set to that file; gives the file's path.
std::string DescribeMachineIn(const std::string& dir);
// Runs a program; its standard output, or a test failure.
std::string Run(const std::vector<std::string>& argv, int* exitCode = nullptr);

}  // namespace quorvane::standin::testing
