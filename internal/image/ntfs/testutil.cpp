/*
 * Supplies the ntfs tests with prepared volumes, the path of the wimlib helper, scratch folders
 * and whole-file access. Trouble is reported as a non-fatal failure of the calling test, which
 * then goes on with an empty path, an empty buffer or /tmp. The volumes are prepared once per
 * process by a Python script, and the resulting folder or problem stays in static variables for
 * later calls.
 */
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
  // The tools are looked up before the script runs, so that a missing one is reported by name. An
  // early return leaves dir empty and still counts as done, so nothing is tried again.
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
    // Captures the script's error output, which becomes part of the problem text.
    opts.err = base::Stdio::Pipe;
    auto r = base::RunProcess({"python3", script, out, helper}, "", opts);
    if (!r || r->exitCode != 0) {
      problem = "making the NTFS test volumes failed (needs ntfs-3g with a working FUSE mount): " +
                (r ? r->err : r.error().Message());
      return;
    }
    dir = out;
  });
  // Stands outside call_once so that every test asking for the volumes fails, not just the first.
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

}  // namespace quorvane::ntfs::testutil
