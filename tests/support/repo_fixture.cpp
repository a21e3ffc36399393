/*
 * Builds a temporary target folder with its machine description, and fills a repository folder
 * with one committed point through the real writer. The description maps D: to the subfolder "d",
 * which is how the programs' Windows path reaches the folder made here.
 */
#include "tests/support/repo_fixture.h"

#include <gtest/gtest.h>

#include "internal/repobackend/repo_backend.h"
#include "imagerepo/writer.h"
#include "internal/base/file.h"

namespace quorvane::testing {

LocalTarget LocalTarget::Make() {
  LocalTarget t;
  t.dir = *base::MakeTempDir("qv-target-");
  t.folder = t.dir + "/d/Sicherung";
  EXPECT_TRUE(base::MkdirAll(t.folder));
  t.machineFile = t.dir + "/machine.json";
  EXPECT_TRUE(base::WriteFileAtomic(t.machineFile, base::JsonLine(base::Json{{"folders", {{"D:", t.dir + "/d"}}}})));
  return t;
}

LocalTarget::~LocalTarget() {
  // A default-constructed target has no folder, so nothing is removed.
  if (!dir.empty()) (void)base::RemoveAll(dir);
}

base::Json LocalTarget::Target() const {
  return {{"type", "local"}, {"path", windowsPath}, {"host", ""}, {"port", 0}, {"username", ""},
          {"auth", {{"password", ""}}}, {"host_key", ""}};
}

std::map<std::string, std::string> LocalTarget::Env() const { return {{"QUORVANE_MACHINE", machineFile}}; }

void WritePoint(const std::string& repoFolder, std::shared_ptr<const imagerepo::Keys> keys, const std::string& device,
                const std::string& point, const std::string& data, const std::string& info) {
  auto opened = repobackend::NewLocalBackend(repoFolder);
  // A failed ASSERT returns from this function only; the caller's test goes on unless it checks
  // for fatal failures.
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<imagerepo::Backend> b = *opened;
  imagerepo::WriterOptions o;
  o.Point = point;
  o.Device = device;
  o.Info = info;
  o.BlockSize = 64 * 1024;
  auto w = imagerepo::NewWriter(b, keys, o);
  ASSERT_TRUE(w) << w.error().Message();
  auto s = (*w)->Stream("d0.p1", static_cast<int64_t>(data.size()));
  ASSERT_TRUE(s) << s.error().Message();
  int64_t bs = o.BlockSize;
  // The last block may be short: 100000 bytes give one block of 65536 and one of 34464. Empty data
  // puts no block, yet the point is still committed.
  for (int64_t i = 0; i * bs < static_cast<int64_t>(data.size()); i++) {
    auto part = base::AsBytes(std::string_view(data).substr(static_cast<size_t>(i * bs), static_cast<size_t>(bs)));
    auto id = keys->BlockID(imagerepo::KindData, part);
    ASSERT_TRUE((*s)->PutPrepared(i, part, {}, true, id));
  }
  auto m = (*w)->Commit();
  ASSERT_TRUE(m) << m.error().Message();
}

}  // namespace quorvane::testing
