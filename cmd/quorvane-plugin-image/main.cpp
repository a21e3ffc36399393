#include <cstdio>
#include <string>

#include "cmd/quorvane-plugin-image/operations.h"
#include "internal/base/process.h"
#include "internal/engine/protocol/protocol.h"
#include "internal/engine/starttest/starttest.h"
#include "internal/image/win/standin/machine.h"

int main(int argc, char** argv) {
  using namespace quorvane::protocol;
  // Checked before the protocol is set up, because the daemon serves no requests.
  if (argc == 3 && std::string(argv[1]) == "instant-daemon") {
    quorvane::starttest::instantDaemonOnWindows(argv[2]);
    return 0;
  }
  quorvane::base::IgnoreBrokenPipes();
  // Drive letters and shares of this computer as folders of this machine.
  if (auto m = quorvane::standin::machine::MapRoots(); !m) {
    // Goes to stderr since stdout carries the protocol; serving continues regardless.
    std::fprintf(stderr, "quorvane-plugin-image: %s\n", m.error().Message().c_str());
  }
  auto in = pollingStdin();
  Output out([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  serve(*in, out, quorvane::pluginimage::run);
  return 0;
}
