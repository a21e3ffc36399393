// The machine of the change-detection tests that run the real plugin
// binary: a disk whose C: volume the tests change between backups through
// ntfs-3g (with the journal records Windows would write) and by raw writes
// that no journal names.
#pragma once

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "imagerepo/index.h"
#include "imagerepo/point.h"
#include "internal/base/file.h"
#include "internal/engine/pipeline/pipeline.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/snapsource/device_source.h"
#include "internal/image/ntfs/volume.h"
#include "internal/image/win/device.h"
#include "internal/image/win/disk.h"
#include "internal/image/win/standin/journalfile.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/repobackend/repo_backend.h"
#include "tests/support/plugin_driver.h"

namespace quorvane::backup::changetest {

using repoaccess::keysFor;

namespace machine = standin::testing;
using quorvane::testing::PluginAnswer;
using quorvane::testing::RunPlugin;

inline const std::string kKey = "the repository key";
inline constexpr uint64_t kJournalID = 0x51AB;

// A machine of its own (the tests change its disk) with a journal on C::
// a copy of the test machine, or the machine of `folder` whose disk 0 is
// `imageName` with C: on `partition`.
struct Machine {
  std::string dir = machine::TempFolder("qv-changes-");
  std::string copy;
  std::string image;
  std::string journal;
  int partition;
  std::string stream = fmt::format("d0.p{}", partition);
  std::string state = dir + "/state";
  std::string description = dir + "/machine.json";
  std::string repo = dir + "/t/Sicherung/image";
  base::Json desc;
  win::Partition c;

  Machine() : Machine(machine::CopyMachine(), "gpt.img", 3) {}
  Machine(std::string folder, const std::string& imageName, int part)
      : copy(std::move(folder)), image(copy + "/" + imageName), journal(image + fmt::format(".p{}.usn", part)),
        partition(part) {
    desc = *base::ParseJson(*base::ReadFile(copy + "/machine.json"));
    for (auto& disk : desc["disks"]) disk["image"] = copy + "/" + disk["image"].get<std::string>();
    desc["folders"] = {{"T:", dir + "/t"}};
    desc["shadow_dir"] = dir + "/shadows";
    EXPECT_TRUE(base::MkdirAll(dir + "/t/Sicherung"));
    EXPECT_TRUE(base::WriteFileAtomic(description, desc.dump()));
    EXPECT_TRUE(standin::journalfile::Create(journal, kJournalID));
    machine::UseMachine(description);
    auto disks = win::Disks();
    EXPECT_TRUE(disks) << disks.error().Message();
    if (!disks) return;
    for (const auto& d : *disks)
      if (d.Number == 0)
        for (const auto& p : d.Partitions)
          if (p.Number == partition) c = p;
    EXPECT_GT(c.Length, 0);
  }

  // From now on every read of a shadow copy is logged to `file`.
  void logReads(const std::string& file) {
    desc["read_log"] = file;
    ASSERT_TRUE(base::WriteFileAtomic(description, desc.dump()));
  }

  PluginAnswer backup(base::Json settings = base::Json::object()) const {
    base::Json params = {
        {"target",
         {{"type", "local"}, {"path", "T:\\Sicherung"}, {"host", ""}, {"port", 0}, {"username", ""},
          {"auth", {{"password", ""}}}, {"host_key", ""}}},
        {"encryption", {{"key", kKey}}},
        {"device", {{"id", ""}, {"hostname", "werkstatt-pc"}}},
        {"sources", {"disk0"}},
        {"settings", std::move(settings)},
        {"state_dir", state}};
    quorvane::testing::PluginRunOptions o;
    o.env["QUORVANE_MACHINE"] = description;
    return RunPlugin({{"type", "request"}, {"v", 1}, {"op", "backup"}, {"params", params}}, o);
  }

  // Runs a shell command over C: taken out of the image and put back.
  void onVolume(const std::string& command) const {
    const std::string part = dir + "/c.part";
    const int64_t sector = c.Offset / 512, count = c.Length / 512;
    int code = -1;
    machine::Run({"sh", "-c",
                  fmt::format("dd if='{0}' of='{1}' bs=512 skip={2} count={3} status=none && cd '{4}' && {5} && "
                              "dd if='{1}' of='{0}' bs=512 seek={2} conv=notrunc status=none && rm -f '{1}'",
                              image, part, sector, count, dir, command)},
                 &code);
    ASSERT_EQ(code, 0) << command;
  }
  // The MFT record number of a file of C:.
  uint64_t record(const std::string& path) const {
    const std::string part = dir + "/c.part";
    int code = -1;
    std::string outText = machine::Run(
        {"sh", "-c",
         fmt::format("dd if='{0}' of='{1}' bs=512 skip={2} count={3} status=none && ntfsinfo -F '{4}' '{1}' | awk "
                     "'/Dumping Inode/ {{print $3; exit}}'; rm -f '{1}'",
                     image, part, c.Offset / 512, c.Length / 512, path)},
        &code);
    return std::stoull(outText);
  }
  // Writes a file of C: through ntfs-3g and adds the journal records of it.
  void change(const std::string& path, size_t bytes, uint32_t seed) const {
    std::mt19937 rng(seed);
    std::string data(bytes, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    const std::string local = dir + "/new.bin";
    ASSERT_TRUE(base::WriteFileAtomic(local, data));
    onVolume(fmt::format("ntfscp -q -f c.part '{}' '{}'", local, path));
    const uint64_t r = record(path);
    ASSERT_TRUE(standin::journalfile::Append(journal, r, 5, 0x00000002, u"x"));
    ASSERT_TRUE(standin::journalfile::Append(journal, r, 5, 0x80000002, u"x"));
  }
  // Overwrites bytes of the volume directly: no journal record names it.
  void rawWrite(int64_t volumeOffset, size_t bytes, uint8_t value) const {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(c.Offset + volumeOffset);
    std::string b(bytes, static_cast<char>(value));
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }

  // The detection record of C:'s stream in a backup's result.
  base::Json detection(const PluginAnswer& a) const {
    return a.result["data"]["provider_ref"]["detection"].value(stream, base::Json());
  }

  // Checks that the point reads back equal to C: in its used clusters.
  void readsBack(const std::string& id) const {
    auto b = repobackend::NewLocalBackend(repo);
    ASSERT_TRUE(b);
    std::shared_ptr<imagerepo::Backend> backend = *b;
    auto index = imagerepo::LoadIndex(*backend);
    ASSERT_TRUE(index);
    auto point = imagerepo::OpenPoint(backend, std::make_shared<imagerepo::Ring>(*keysFor(kKey)),
                                      std::shared_ptr<imagerepo::Index>(std::move(*index)), "werkstatt-pc", id);
    ASSERT_TRUE(point) << point.error().Message();
    auto s = (*point)->Stream(stream);
    ASSERT_TRUE(s);
    std::vector<uint8_t> got(static_cast<size_t>(c.Length)), want(static_cast<size_t>(c.Length));
    ASSERT_EQ(s->ReadAt(got, 0).n, got.size());
    std::ifstream f(image, std::ios::binary);
    f.seekg(c.Offset);
    f.read(reinterpret_cast<char*>(want.data()), c.Length);
    auto dev = win::OpenDevice(c.Vol->GUIDPath.substr(0, c.Vol->GUIDPath.size() - 1), false);
    ASSERT_TRUE(dev);
    auto bm = *(*dev)->Bitmap();
    const int64_t cs = 4096;
    for (int64_t k = 0; k * cs < c.Length; k++) {
      bool used = k >= bm.totalClusters || ((bm.bits[static_cast<size_t>(k / 8)] >> (k % 8)) & 1);
      if (!used) continue;
      ASSERT_TRUE(std::equal(got.begin() + k * cs, got.begin() + (k + 1) * cs, want.begin() + k * cs))
          << "cluster " << k << " of point " << id;
    }
  }
};

inline std::vector<std::string> logsOf(const PluginAnswer& a) {
  std::vector<std::string> out;
  for (const auto& l : a.OfType("log")) out.push_back(l["message"]);
  return out;
}


}  // namespace quorvane::backup::changetest
