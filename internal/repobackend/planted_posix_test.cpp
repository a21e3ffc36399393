// Both local backends of the repository, its own folder backend and the
// store-side backend over a local folder, against what a hostile or
// damaged folder holds at an object's name or on the way to it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "imagerepo/dir.h"
#include "internal/archive/dir_store.h"
#include "internal/base/file.h"
#include "internal/repobackend/repo_backend.h"

namespace quorvane::repobackend {
namespace {

namespace fs = std::filesystem;

// A temporary folder that lives as long as the object. Each case makes a fresh pair, so nothing
// planted by one case reaches the next.
struct Folder {
  std::string path = *base::MakeTempDir("qv-planted-");
  ~Folder() { (void)base::RemoveAll(path); }
};

using Opener = std::function<std::shared_ptr<imagerepo::Backend>(const std::string& root)>;

TEST(LocalBackends, RefuseFifosAndLinksAtATarget) {
  // Both kinds open through one function type, so the same checks run on either; with three plants
  // that makes six runs.
  const std::pair<const char*, Opener> backends[] = {
      {"folder backend", [](const std::string& root) { return std::make_shared<imagerepo::Dir>(root); }},
      {"store backend",
       [](const std::string& root) {
         return std::shared_ptr<imagerepo::Backend>(NewBackend(std::make_unique<archive::DirStore>(root), true));
       }},
  };
  enum Plant { Fifo, LinkToOutsideFile, LinkedFolder };
  struct Case {
    const char* name;
    Plant plant;
    const char* at;
    const char* object;
  };
  const Case cases[] = {
      {"fifo as a refs object", Fifo, "refs", "refs"},
      {"link to a file outside", LinkToOutsideFile, "refs", "refs"},
      {"linked pack folder", LinkedFolder, "packs", "packs/secret"},
  };
  for (const auto& [kind, open] : backends) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      Folder target, outside;
      // The same file serves two plants: the file link points at it, and "packs/secret" would
      // reach it through the linked folder.
      ASSERT_TRUE(base::WriteFileAtomic(outside.path + "/secret", "outside"));
      const std::string at = target.path + "/" + c.at;
      // Planted before the backend opens, as if found there at start.
      switch (c.plant) {
        case Fifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
          break;
        case LinkToOutsideFile:
          fs::create_symlink(outside.path + "/secret", at);
          break;
        case LinkedFolder:
          fs::create_directory_symlink(outside.path, at);
          break;
      }
      auto b = open(target.path);
      // Reads neither hang on the FIFO nor show what lies outside.
      uint8_t buf[4];
      // The file outside holds 7 bytes, so a followed link would fill these 4 and the read would
      // succeed.
      auto r = b->ReadAt(c.object, buf, 0);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(imagerepo::ErrFileNotFound)) << r.error().Message();
      auto whole = b->ReadFile(c.object);
      ASSERT_FALSE(whole);
      EXPECT_TRUE(whole.error().Is(imagerepo::ErrFileNotFound)) << whole.error().Message();
      // Stat has to agree with the reads: the planted name counts as missing, not as an object of
      // some size.
      auto st = b->Stat(c.object);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(imagerepo::ErrFileNotFound)) << st.error().Message();
      // Creates never land outside the target.
      EXPECT_FALSE(b->Create(std::string(c.at) + "/0a/new", base::AsBytes("x")));
      // An error and an empty list are both accepted; names from outside are not.
      auto listed = b->List(c.at);
      if (listed) {
        EXPECT_TRUE(listed->empty());
      }
      // The names would show a file created outside, the content check below a changed one.
      std::vector<std::string> left;
      for (auto& e : fs::directory_iterator(outside.path)) left.push_back(e.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{"secret"});
      EXPECT_EQ(*base::ReadFile(outside.path + "/secret"), "outside");
    }
  }
}

}  // namespace
}  // namespace quorvane::repobackend
