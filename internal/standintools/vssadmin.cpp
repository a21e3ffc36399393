// This machine's vssadmin: answers "list providers" and "list writers" in
// the tool's own layout, from the machine description's writers, so the
// backup's diagnosis mode runs a real program here. It is installed by the
// tests as vssadmin.exe in the System32 folder of the machine's drive C:.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/image/win/standin/machine.h"
#include "internal/standintools/tools.h"

namespace {

using quorvane::standin::machine::Load;

// Goes to stdout ahead of any answer, also before an error, so a reader of the output has to skip
// it; the error texts go to stderr.
const char* kBanner = "vssadmin 1.1 - Volume Shadow Copy Service administrative command-line tool\n\n";

// The text after "State:" for a writer's number. 0 to 5 pick a name, 6 to 15 are all failures, and
// any other value, also a negative one, is unknown: 1 gives "[1] Stable", 7 gives "[7] Failed", -1
// gives "[-1] Unknown".
std::string stateText(int s) {
  static const char* names[] = {"Unknown", "Stable", "Waiting for freeze", "Waiting for thaw",
                                "Waiting for post snapshot", "Waiting for completion"};
  // The range test guards the index: names has six entries, so a new state needs both a new entry
  // and a wider bound.
  if (s >= 0 && s <= 5) return fmt::format("[{}] {}", s, names[s]);
  if (s >= 6 && s <= 15) return fmt::format("[{}] Failed", s);
  return fmt::format("[{}] Unknown", s);
}

// The codes have their top bit set, so they arrive negative in an int32_t; the cast makes them
// comparable with the unsigned labels. -2147212300, for example, is 0x800423F4 and gives
// "Non-retryable error".
std::string lastError(int32_t hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0: return "No error";
    case 0x800423F0: return "Inconsistent shadow copy";
    case 0x800423F1: return "Out of resources";
    case 0x800423F2: return "Timed out";
    case 0x800423F3: return "Retryable error";
    case 0x800423F4: return "Non-retryable error";
    default: return "Unexpected error";
  }
}

// A stable made-up GUID per name: two FNV-1a hashes.
std::string idOf(std::string_view name) {
  // The second hash has another seed and adds a constant in each round, so the same bytes give two
  // different values.
  uint64_t a = 14695981039346656037ull, b = 1099511628211ull * 31;
  for (unsigned char c : name) {
    a = (a ^ c) * 1099511628211ull;
    b = (b ^ c) * 1099511628211ull + 0x9E3779B97F4A7C15ull;
  }
  // Cuts the hashes into the 8-4-4-4-12 digits of a GUID. The fixed 4 and a stand where a random
  // GUID carries its version and variant, so the groups beside them take only 12 bits. The doubled
  // braces print one brace at either end.
  return fmt::format("{{{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}}}", static_cast<uint32_t>(a >> 32),
                     static_cast<uint32_t>(a >> 16) & 0xFFFF, static_cast<uint32_t>(a) & 0xFFF,
                     static_cast<uint32_t>(b >> 52) & 0xFFF, b & 0xFFFFFFFFFFFFull);
}

}  // namespace

namespace quorvane::standintools {

// Joins the first two arguments in lower case, so "List Writers" matches too and further arguments
// are ignored. With fewer than two the command stays empty and ends as invalid. The exit status is
// 0 for an answer, 1 for an unknown command and 2 when the writers cannot be listed.
int Vssadmin(int argc, char** argv) {
  const std::string cmd = argc >= 3 ? base::AsciiLower(std::string(argv[1]) + " " + argv[2]) : "";
  std::fputs(kBanner, stdout);
  if (cmd == "list providers") {
    auto m = Load();
    // Without a description or without the service the list is just empty and the status stays 0;
    // "list writers" reports the same situation as an error.
    if (m && !m->noVss) {
      std::fputs("Provider name: 'Software Shadow Copy provider 1.0'\n"
                 "   Provider type: System\n"
                 "   Provider Id: {b5946137-7b9f-4925-af80-51abd60b20d5}\n"
                 "   Version: 1.0.0.7\n\n",
                 stdout);
    }
    return 0;
  }
  if (cmd == "list writers") {
    auto m = Load();
    // The test for a missing description has to come first, since m is dereferenced right after
    // it.
    if (!m || m->noVss) {
      std::fputs("Error: The Volume Shadow Copy service is not available on this computer.\n", stderr);
      return 2;
    }
    for (const auto& w : m->writers) {
      // Both ids are derived from the name alone, so they are the same in every run, and two
      // writers of one name would share them. The suffix "/instance" makes the instance id differ
      // from the writer id.
      std::fputs(fmt::format("Writer name: '{}'\n   Writer Id: {}\n   Writer Instance Id: {}\n   State: {}\n"
                             "   Last error: {}\n\n",
                             w.name, idOf(w.name), idOf(w.name + "/instance"), stateText(w.state),
                             lastError(w.failure))
                     .c_str(),
                 stdout);
    }
    return 0;
  }
  std::fputs("Error: Invalid command.\n", stderr);
  return 1;
}

}  // namespace quorvane::standintools
