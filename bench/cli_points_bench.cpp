// Fills a computer's data folder and a local target with a set-up
// repository of many points and plans, for the benchmark of the console's
// point list and status: not a product command.
//
//   QUORVANE_TARVO_HOME=<data folder> bench_cli_points <target folder> <points> <plans>
//
// The data folder gets config.json (the target, the whole-computer plan and
// plans-1 folder plans) and the secret store; the target's "image" folder
// gets the points, spread over the plans, each a small stream sealed with
// the backup key, as the plugin's backup leaves them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/engine/repoaccess/repo_access.h"
#include "imagerepo/writer.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/settings/config.h"
#include "internal/repobackend/repo_backend.h"

using namespace quorvane;

namespace {
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_cli_points: %s\n", what.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: QUORVANE_TARVO_HOME=<data folder> bench_cli_points <target> <points> <plans>");
  std::string target = argv[1];
  int points = std::atoi(argv[2]), planCount = std::atoi(argv[3]);
  if (points < 1 || planCount < 1) return fail("points and plans must be at least 1");

  settings::Config c;
  c.target = {{"type", "local"}, {"path", target}, {"host", ""}, {"port", 0}, {"username", ""},
              {"auth", {{"password", ""}}}, {"host_key", ""}};
  c.sources = std::vector<std::string>{"system"};
  c.device = "bench";
  c.keepPoints = 14;
  for (int i = 1; i < planCount; i++) {
    settings::BackupJob j;
    j.id = fmt::format("f{:010x}", i);
    j.kind = "files";
    j.name = fmt::format("Ordner {}", i);
    j.folders = {fmt::format("C:\\Daten\\{}", i)};
    c.jobs.push_back(j);
  }
  if (auto s = settings::saveConfig(c); !s) return fail(s.error().Message());
  if (auto s = keys::saveSecrets(kKey, ""); !s) return fail(s.error().Message());

  auto keys = repoaccess::keysFor(kKey);
  if (!keys) return fail(keys.error().Message());
  auto opened = repobackend::NewLocalBackend(target + "/image");
  if (!opened) return fail(opened.error().Message());
  std::shared_ptr<imagerepo::Backend> b = *opened;
  std::string data(64 * 1024, 'x');
  for (int i = 0; i < points; i++) {
    int plan = i % planCount;
    std::string info = plan == 0 ? R"({"sources":["system"],"sourceBytes":1073741824})"
                                 : fmt::format(R"({{"sources":["C:\\Daten\\{0}"],"sourceBytes":1048576,)"
                                               R"("content":"files","job":{{"id":"f{0:010x}","kind":"files","name":"Ordner {0}",)"
                                               R"("folders":["C:\\Daten\\{0}"]}}}})",
                                               plan);
    imagerepo::WriterOptions o;
    o.Point = fmt::format("p{:05d}", i);
    o.Device = "bench";
    o.Info = info;
    o.BlockSize = 64 * 1024;
    auto w = imagerepo::NewWriter(b, *keys, o);
    if (!w) return fail(w.error().Message());
    data[0] = static_cast<char>(i);
    data[1] = static_cast<char>(i >> 8);
    auto s = (*w)->Stream("d0.p1", static_cast<int64_t>(data.size()));
    if (!s) return fail(s.error().Message());
    auto part = base::AsBytes(std::string_view(data));
    if (auto put = (*s)->PutPrepared(0, part, {}, true, (*keys)->BlockID(imagerepo::KindData, part)); !put) {
      return fail(put.error().Message());
    }
    if (auto m = (*w)->Commit(); !m) return fail(m.error().Message());
  }
  std::printf("points %d plans %d\n", points, planCount);
  return 0;
}
