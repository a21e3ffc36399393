#include <cstdio>
#include <string>

#include "cmd/quorvane-plugin-image/operations.h"
#include "cmd/quorvane-plugin-image/protocol.h"
#include "internal/base/process.h"

int main(int argc, char** argv) {
  using namespace quorvane::plugin;
  if (argc == 3 && std::string(argv[1]) == "instant-daemon") {
    instantDaemonOnWindows(argv[2]);
    return 0;
  }
  quorvane::base::IgnoreBrokenPipes();
  auto in = pollingStdin();
  output out([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  serve(*in, out);
  return 0;
}
