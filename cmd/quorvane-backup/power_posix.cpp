#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/quorvane-backup/backup.h"

namespace quorvane::backupcli {

namespace {
std::string firstLine(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string line;
  std::getline(f, line);
  return line;
}
}  // namespace

PowerState Power() {
  namespace fs = std::filesystem;
  PowerState s;
  std::error_code ec;
  fs::directory_iterator it("/sys/class/power_supply", ec);
  if (ec) return s;  // unknown
  s.known = true;
  bool battery = false, mainsOnline = false, anyMains = false;
  int percent = -1;
  int seen = 0;
  for (const auto& e : it) {
    if (++seen > 64) break;  // a handful of supplies at most
    std::string type = firstLine(e.path() / "type");
    if (type == "Battery") {
      battery = true;
      try {
        percent = std::stoi(firstLine(e.path() / "capacity"));
      } catch (...) {
        percent = -1;
      }
    } else if (type == "Mains" || type == "USB") {
      anyMains = true;
      mainsOnline = mainsOnline || firstLine(e.path() / "online") == "1";
    }
  }
  if (!battery) return s;  // no system battery: on mains
  s.onMains = anyMains ? mainsOnline : true;
  s.batteryPercent = percent;
  return s;
}

int logicalProcessors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace quorvane::backupcli
