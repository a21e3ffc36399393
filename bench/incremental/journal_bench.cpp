// Writes the machine layer's change journal of a volume for
// bench/incremental.sh, as Windows would while files change:
//
//   bench_journal create <journal file> <journal id>
//   bench_journal changed <journal file> <record> <parent record> <name>
//
// "changed" appends the two records of a data overwrite (the change, then
// the close that ends it), as a test does after changing a file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/image/win/standin/journalfile.h"

using namespace quorvane;

namespace {

bool number(const char* text, uint64_t& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

std::u16string wide(const std::string& s) {
  // The bench names its files in ASCII.
  return std::u16string(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
  constexpr uint32_t kDataOverwrite = 0x00000001, kClose = 0x80000000;
  const std::string op = argc > 1 ? argv[1] : "";
  uint64_t a = 0, b = 0;
  if (op == "create" && argc == 4 && number(argv[3], a)) {
    if (auto st = standin::journalfile::Create(argv[2], a); !st) {
      std::fprintf(stderr, "bench_journal: %s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  if (op == "changed" && argc == 6 && number(argv[3], a) && number(argv[4], b)) {
    for (uint32_t reason : {kDataOverwrite, kDataOverwrite | kClose}) {
      if (auto r = standin::journalfile::Append(argv[2], a, b, reason, wide(argv[5])); !r) {
        std::fprintf(stderr, "bench_journal: %s\n", r.error().Message().c_str());
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "usage: bench_journal create <file> <id> | changed <file> <record> <parent> <name>\n");
  return 2;
}
