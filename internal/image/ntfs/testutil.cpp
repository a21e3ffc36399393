#include "internal/image/ntfs/testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/process.h"

namespace quorvane::ntfs::testutil {

std::string WimChunk() {
  const std::string path = NTFS_WIMCHUNK;
  if (path.empty()) ADD_FAILURE() << "the wimlib test helper was not built: install libwim-dev (tools/deps/ntfs.txt)";
  return path;
}

std::string Volumes() {
  static std::once_flag once;
  static std::string dir;
  static std::string problem;
  std::call_once(once, [] {
    for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsls", "ntfsinfo", "setfattr", "getfattr", "fusermount", "python3"}) {
      if (base::FindProgram(tool).empty()) {
        problem = std::string("missing ") + tool + ": install ntfs-3g, attr, fuse and python3 (tools/deps/ntfs.txt)";
        return;
      }
    }
    const std::string helper = NTFS_WIMCHUNK;
    if (helper.empty()) {
      problem = "the wimlib test helper was not built: install libwim-dev (tools/deps/ntfs.txt)";
      return;
    }
    const std::string out = std::string(QUORVANE_BINARY_DIR) + "/ntfs-volumes";
    const std::string script = std::string(QUORVANE_SOURCE_DIR) + "/internal/image/ntfs/testdata/make_volumes.py";
    base::ProcessOptions opts;
    opts.err = base::Stdio::Pipe;
    auto r = base::RunProcess({"python3", script, out, helper}, "", opts);
    if (!r || r->exitCode != 0) {
      problem = "making the NTFS test volumes failed (needs ntfs-3g with a working FUSE mount): " +
                (r ? r->err : r.error().Message());
      return;
    }
    dir = out;
  });
  if (!problem.empty()) ADD_FAILURE() << problem;
  return dir;
}

std::string TempDir() {
  auto d = base::MakeTempDir("ntfs-test-");
  EXPECT_TRUE(d.has_value());
  return d ? *d : std::string("/tmp");
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  EXPECT_TRUE(f.good()) << path;
}

std::vector<uint8_t> TextData(std::mt19937& rng, size_t n) {
  static const char* words[] = {"backup", "volume", "cluster", "record", "stream", "snapshot", "\n", "  ", "0123456789"};
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const char* w = words[rng() % std::size(words)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}

std::vector<uint8_t> BinaryData(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const size_t k = 1 + rng() % 400;
    if (rng() % 2) {
      for (size_t i = 0; i < std::min<size_t>(k, 64); ++i) out.push_back(static_cast<uint8_t>(rng()));
    } else {
      // x86 call instructions exercise the LZX call translation.
      for (size_t i = 0; i <= k / 5; ++i) {
        out.insert(out.end(), {0xE8, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0, 0});
      }
    }
  }
  out.resize(n);
  return out;
}

std::vector<uint8_t> RandomData(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace quorvane::ntfs::testutil
