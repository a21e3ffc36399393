// Writes one stream of a restore point to standard output, read through
// the point reader as a restore reads it, for bench/compare.sh to hand to
// cmp beside the source.
//
//   bench_stream <repository folder> <key text> <device> <point> <stream>
#include <cstdio>
#include <vector>

#include "imagerepo/index.h"
#include "imagerepo/point.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/repobackend/repo_backend.h"

using namespace quorvane;

namespace {

base::Status dump(const std::string& repo, const std::string& key, const std::string& device,
                  const std::string& point, const std::string& stream) {
  QV_ASSIGN(auto keys, repoaccess::keysFor(key));
  QV_ASSIGN(auto b, repobackend::NewLocalBackend(repo));
  QV_ASSIGN(auto loaded, imagerepo::LoadIndexLean(*b));
  std::shared_ptr<imagerepo::Index> index(std::move(loaded));
  auto ring = std::make_shared<imagerepo::Ring>(keys);
  QV_ASSIGN(auto p, imagerepo::OpenPoint(b, ring, index, device, point));
  QV_ASSIGN(auto s, p->Stream(stream));
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t at = 0; at < s.Info().Size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), s.Info().Size - at));
    auto r = s.ReadAt(std::span<uint8_t>(buf.data(), n), at);
    QV_TRY(r.status);
    if (std::fwrite(buf.data(), 1, n, stdout) != n) return base::Ok();  // cmp stopped reading
    at += static_cast<int64_t>(n);
  }
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_stream REPO KEY DEVICE POINT STREAM\n");
    return 2;
  }
  if (auto st = dump(argv[1], argv[2], argv[3], argv[4], argv[5]); !st) {
    std::fprintf(stderr, "bench_stream: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
