// Benchmark driver of bench/blockdev.sh and bench/iscsi.sh; not a product
// command.
//   bench_blockdev disk <folder> <MiB>   a point of that size in a local
//       repository: reads through the whole-disk view and an overlay beside
//       the point's stream read directly, and a mirror copy beside dd.
//   bench_blockdev serve <image> <port> <iqn>   serves a raw image file over
//       the iSCSI target on 127.0.0.1 without authentication until stdin ends.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imagerepo/dir.h"
#include "imagerepo/index.h"
#include "imagerepo/point.h"
#include "imagerepo/writer.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/image/blockdev/iscsi.h"
#include "internal/image/blockdev/mirror.h"
#include "internal/image/blockdev/overlay.h"
#include "internal/image/blockdev/point_disk.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Marked noreturn so that callers can dereference a result right after testing it. std::exit
// doesn't unwind the stack, so destructors of locals in the calling functions don't run and the
// working files stay in the folder.
[[noreturn]] void Die(const std::string& what) {
  std::cerr << "bench_blockdev: " << what << "\n";
  std::exit(1);
}

// A raw image file as a writable disk.
class FileDisk final : public blockdev::Writable {
 public:
  // The size is taken once when the disk is made; Size() doesn't ask the file again.
  FileDisk(std::unique_ptr<blockdev::DiskFile> f, int64_t size) : f_(std::move(f)), size_(size) {}
  int64_t Size() const override { return size_; }
  blockdev::IOResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override {
    return f_->ReadSome(buf, offset);
  }
  // The file call reports only a status, so success is turned into the full buffer length and
  // failure into zero bytes with the error.
  blockdev::IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    auto s = f_->WriteAt(buf, offset);
    if (!s) return {0, std::move(s)};
    return {buf.size(), base::Ok()};
  }
  base::Status Flush() override { return f_->Sync(); }

 private:
  std::unique_ptr<blockdev::DiskFile> f_;
  int64_t size_;
};

// Runs the target on a second thread while this one waits on standard input, so the calling script
// controls the lifetime by holding the pipe open.
int Serve(const std::string& image, int port, const std::string& iqn) {
  auto f = blockdev::OpenDiskFile(image);
  if (!f) Die(f.error().Message());
  auto len = (*f)->Length();
  if (!len) Die(len.error().Message());
  blockdev::ISCSITarget t;
  t.Name = iqn;
  t.Device = std::make_shared<FileDisk>(std::move(*f), *len);
  t.AllowNoAuthentication = true;
  auto ln = blockdev::ListenTCP("127.0.0.1", port);
  if (!ln) Die(ln.error().Message());
  // Uses t and ln by reference, so it is declared after both: its destructor joins before they are
  // destroyed. That join waits for Serve to return, which is why t.Close() has to come before the
  // return.
  std::jthread task([&] { (void)t.Serve(**ln); });
  // Printed once the listener exists, so a script may connect after reading it; std::endl flushes,
  // without which the line could sit in the buffer of a pipe.
  std::cout << "ready" << std::endl;
  std::string line;
  // Lines are read and dropped; only the end of input leaves the loop.
  while (std::getline(std::cin, line)) {
  }
  (void)t.Close();
  return 0;
}

// Builds the point from random bytes in memory, measures reads through both paths, then times the
// copy against dd. The whole disk is held in memory, so mib is bounded by RAM as well as by free
// space in the folder.
int DiskBench(const std::string& dir, int64_t mib) {
  // The first MiB is the area before the partition, and the rest is the partition: for 64 MiB,
  // size is 67108864 and part is 66060288. mib must be at least 2, because part / 4096 serves as a
  // divisor below.
  const int64_t size = mib << 20, part = size - (1 << 20);
  std::mt19937_64 rng(1);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // The fixed seed gives the same contents, and later the same random offsets, for the same size
  // on each run.
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  auto repoBackend = std::make_shared<imagerepo::Dir>(dir + "/repo");
  auto keys = *imagerepo::DeriveKeys(std::vector<uint8_t>(32, 7), 1);
  {
    imagerepo::WriterOptions o;
    o.Point = "p1";
    o.Device = "dev";
    auto w = imagerepo::NewWriter(repoBackend, keys, o);
    if (!w) Die(w.error().Message());
    // Cuts a range of bytes into 1 MiB blocks numbered from 0 within the stream; off is the place
    // on the disk, so block i of d0.p1 comes from disk offset (i + 1) MiB.
    auto put = [&](const std::string& name, int64_t off, int64_t len) {
      auto s = *(*w)->Stream(name, len);
      for (int64_t i = 0; i < s->Blocks(); ++i) {
        int64_t n = std::min<int64_t>(1 << 20, len - (i << 20));
        std::span<const uint8_t> plain(bytes.data() + off + (i << 20), static_cast<size_t>(n));
        if (!s->PutPrepared(i, plain, {}, true, keys->BlockID(imagerepo::KindData, plain))) Die("put");
      }
    };
    put("d0.a0", 0, 1 << 20);
    put("d0.p1", 1 << 20, part);
    // These offsets and lengths must match the two put calls above: area and partition together
    // cover the disk without a gap, and the stream names are what connects them to the stored
    // data.
    base::Json disk = {{"number", 0}, {"size", size},
                       {"partitions", {{{"number", 1}, {"offset", 1 << 20}, {"length", part}}}},
                       {"areas", {{{"stream", "d0.a0"}, {"offset", 0}, {"length", 1 << 20}}}},
                       {"streams", {{"1", {{"stream", "d0.p1"}}}}}};
    (*w)->SetInfo(base::JsonLine(base::Json{{"disks", {disk}}}));
    if (auto m = (*w)->Commit(); !m) Die(m.error().Message());
  }
  auto ring = std::make_shared<imagerepo::Ring>(keys);
  // Loads the index again on each call and makes a new point from it; only the key ring and the
  // folder backend are shared between calls.
  auto open = [&] {
    std::shared_ptr<imagerepo::Index> index(*imagerepo::LoadIndexLean(*repoBackend));
    auto pt = imagerepo::OpenPoint(repoBackend, ring, index, "dev", "p1");
    if (!pt) Die(pt.error().Message());
    return *pt;
  };

  // Sequential 1 MiB and random 4 KiB over the partition, both ways, each on
  // a freshly opened point so that no side profits from the other's cache.
  auto seq = [&](auto read) {
    std::vector<uint8_t> buf(1 << 20);
    auto t0 = Clock::now();
    // part is a whole number of MiB, so the last full-sized read ends exactly at the end of the
    // partition.
    for (int64_t off = 0; off < part; off += 1 << 20) read(std::span(buf), off);
    return static_cast<double>(part) / 1e6 / Seconds(t0);
  };
  std::vector<int64_t> offsets(4000);
  // Picks a 4 KiB slot and scales it to an aligned offset. With 64 MiB there are 16128 slots, so
  // the highest offset is 66056192 and its read ends at 66060288, the end of the partition. Both
  // sides use this one list.
  for (auto& o : offsets) o = static_cast<int64_t>(rng() % static_cast<uint64_t>(part / 4096)) * 4096;
  auto rnd = [&](auto read) {
    std::vector<uint8_t> buf(4096);
    auto t0 = Clock::now();
    for (int64_t off : offsets) read(std::span(buf), off);
    return static_cast<double>(offsets.size()) / Seconds(t0);
  };
  // Takes seq or rnd and hands it a read function. The clock starts inside those, so opening the
  // point and its stream isn't part of the figure.
  auto viaStream = [&](auto measure) {
    auto pt = open();
    auto s = *pt->Stream("d0.p1");
    return measure([&](std::span<uint8_t> b, int64_t off) {
      if (!s.ReadAt(b, off).status) Die("stream read");
    });
  };
  // Same shape as viaStream, but through the disk view with an overlay on top. The delta and its
  // map are removed before the overlay is opened, so nothing written over the disk by an earlier
  // run is carried into this one.
  auto viaDisk = [&](auto measure) {
    auto pt = open();
    blockdev::PointOnDisk p{pt, "dev", *blockdev::DiskOfInfo(pt->Manifest.Info, 0)};
    auto disk = *blockdev::pointDisk(p);
    (void)base::RemoveAll(dir + "/delta");
    (void)base::RemoveAll(dir + "/delta.map");
    auto ov = *blockdev::OpenOverlay(disk, disk->Size(), dir + "/delta");
    return measure([&](std::span<uint8_t> b, int64_t off) {
      // The measuring functions count from the start of the partition, the overlay from the start
      // of the disk, hence the added 1 MiB.
      if (!ov->ReadSome(b, off + (1 << 20)).status) Die("overlay read");
    });
  };
  double seqStream = viaStream(seq), seqOurs = viaDisk(seq);
  double rndStream = viaStream(rnd), rndOurs = viaDisk(rnd);

  // The mirror copy of the overlay into a local file, beside dd of a raw
  // file of the same bytes.
  {
    // The inner block closes the file, and so hands its buffered bytes to the system, before dd
    // opens it.
    std::ofstream raw(dir + "/raw.img", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto t0 = Clock::now();
  // conv=fsync makes dd flush its output before it exits, so the time includes that and not just
  // filling the page cache.
  auto dd = base::RunProcess({"dd", "if=" + dir + "/raw.img", "of=" + dir + "/dd.img", "bs=4M", "conv=fsync"});
  double ddRate = static_cast<double>(size) / 1e6 / Seconds(t0);
  if (!dd || dd->exitCode != 0) Die("dd failed");
  double mirrorRate;
  {
    auto pt = open();
    blockdev::PointOnDisk p{pt, "dev", *blockdev::DiskOfInfo(pt->Manifest.Info, 0)};
    auto disk = *blockdev::pointDisk(p);
    (void)base::RemoveAll(dir + "/delta");
    (void)base::RemoveAll(dir + "/delta.map");
    std::shared_ptr<blockdev::Overlay> ov = std::move(*blockdev::OpenOverlay(disk, disk->Size(), dir + "/delta"));
    (void)base::RemoveAll(dir + "/copy.img");
    // The old copy is removed first, so the mirror doesn't start on a file filled by an earlier
    // run.
    std::shared_ptr<blockdev::DiskFile> dst = std::move(*blockdev::OpenDiskFile(dir + "/copy.img"));
    auto m = *blockdev::NewMirror(ov, dst);
    // Started after the point, overlay and destination are open, so only the copy is timed.
    auto t1 = Clock::now();
    if (auto s = m->Copy(0); !s) Die(s.error().Message());
    mirrorRate = static_cast<double>(size) / 1e6 / Seconds(t1);
  }
  std::printf("sequential 1 MiB: point disk + overlay %.1f MB/s, stream %.1f MB/s\n", seqOurs, seqStream);
  std::printf("random 4 KiB: point disk + overlay %.0f reads/s, stream %.0f reads/s\n", rndOurs, rndStream);
  std::printf("mirror copy %.1f MB/s, dd %.1f MB/s\n", mirrorRate, ddRate);
  // The weakest of the three comparisons decides: 0.90, 0.80 and 0.75 give 0.75, so a gain in one
  // can't hide a loss in another.
  double ratio = std::min({seqOurs / seqStream, rndOurs / rndStream, mirrorRate / ddRate});
  std::printf("ratio: %.3f\n", ratio);
  return 0;
}

}  // namespace

// The word and the argument count must both match, otherwise the usage is printed and the exit
// code is 2; Die ends with 1. A size or port that isn't a number makes std::stoll or std::stoi
// throw, and nothing here catches it.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "disk") return DiskBench(a[1], std::stoll(a[2]));
  if (a.size() == 4 && a[0] == "serve") return Serve(a[1], std::stoi(a[2]), a[3]);
  std::cerr << "usage: bench_blockdev disk <folder> <MiB> | serve <image> <port> <iqn>\n";
  return 2;
}
