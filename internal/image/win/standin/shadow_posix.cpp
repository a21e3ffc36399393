#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/raii.h"
#include "internal/base/strings.h"
#include "internal/image/win/standin/files.h"
#include "internal/image/win/standin/handles.h"
#include "internal/image/win/standin/shadow.h"
#include "internal/image/win/sys.h"

namespace quorvane::standin::shadow {

using win::SysError;
using win::kErrorFileNotFound;

namespace {

std::optional<Stored> readShadow(const std::string& dir, const std::string& id) {
  auto text = base::ReadFile(dir + "/" + id + ".json");
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Stored r;
  r.id = id;
  try {
    r.device = j->value("device", 0);
    r.vol.guidPath = j->value("volume", "");
    r.vol.length = j->value("length", int64_t{0});
    r.vol.disk = j->value("disk", 0);
    r.vol.offset = j->value("offset", int64_t{0});
    r.image = dir + "/" + id + ".img";
    if (j->value("journal", false)) r.journal = dir + "/" + id + ".usn";
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return r;
}

// The file that keeps the next device number, so that numbers only count
// up, also after the copy with the highest one is deleted.
std::string counterFile(const std::string& dir) { return dir + "/.next-device"; }

int nextDeviceNumber(const std::string& dir) {
  int n = 1;
  if (auto t = base::ReadFile(counterFile(dir))) {
    std::string_view v = base::TrimSpace(*t);
    if (!v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      n = std::max(n, std::stoi(std::string(v)));
  }
  for (const auto& s : List(dir)) n = std::max(n, s.device + 1);
  return n;
}

// Shares the range's extents with the copy where the file system can
// (XFS, btrfs): a copy-on-write snapshot, as Windows' shadow copies are,
// made at once. Only whole file-system blocks are shared; the bytes it
// returns as done start the copy, the rest is copied. 0 where it cannot.
int64_t cloneRange(int from, int64_t base, int64_t length, int to) {
  struct stat st {};
  if (::fstat(to, &st) != 0 || st.st_blksize <= 0) return 0;
  const int64_t unit = st.st_blksize;
  const int64_t whole = length / unit * unit;
  if (base % unit != 0 || whole == 0) return 0;
  file_clone_range r{};
  r.src_fd = from;
  r.src_offset = static_cast<uint64_t>(base);
  r.src_length = static_cast<uint64_t>(whole);
  r.dest_offset = 0;
  if (::ioctl(to, FICLONERANGE, &r) != 0) return 0;
  return whole;
}

}  // namespace

base::Status CopyRange(const std::string& fromPath, int64_t base, int64_t length, const std::string& toPath) {
  const int from = ::open(fromPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return base::Fail(base::OSError(errno, "open " + fromPath));
  base::ScopeExit closeFrom([from] { ::close(from); });
  const int to = ::open(toPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (to < 0) return base::Fail(base::OSError(errno, "open " + toPath));
  base::ScopeExit closeTo([to] { ::close(to); });
  if (::ftruncate(to, length) != 0) return base::Fail(base::OSError(errno, "truncate " + toPath));
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t at = cloneRange(from, base, length, to); at < length;) {
    off_t data = ::lseek(from, base + at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) data = base + at;         // no hole map (a block device): read it all
    if (data > base + at) {
      at = data - base;
      continue;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - at));
    ssize_t k = ::pread(from, buf.data(), n, base + at);
    if (k < 0 && errno == EINTR) continue;
    // A read error leaves no copy with zeros in its place.
    if (k < 0) return base::Fail(base::OSError(errno, "read " + fromPath));
    if (k == 0) break;  // an image shorter than its disk: the rest reads as zeros
    bool zero = std::all_of(buf.begin(), buf.begin() + k, [](uint8_t c) { return c == 0; });
    if (!zero && !PwriteAll(to, buf.data(), static_cast<size_t>(k), at))
      return base::Fail(base::OSError(errno, "write " + toPath));
    at += k;
  }
  // Not synced: the copy is scratch that goes with its set, and a set does
  // not outlive the machine's running (as on Windows, where a restart ends
  // every shadow copy that is not persistent).
  return base::Ok();
}

std::string DevicePath(int n) { return fmt::format("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy{}", n); }

std::vector<Stored> List(const std::string& dir) {
  std::vector<Stored> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (auto* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    if (n.size() > 5 && n.ends_with(".json"))
      if (auto r = readShadow(dir, n.substr(0, n.size() - 5))) out.push_back(*r);
  }
  return out;
}

base::Result<std::vector<Copy>> Make(const std::vector<std::string>& volumes, const std::vector<win::GUIDBytes>& ids) {
  if (ids.size() != volumes.size()) return base::Failf("win: one shadow-copy ID per volume is needed");
  QV_ASSIGN(auto st, LoadState());
  QV_TRY(base::MkdirAll(st.m.shadowDir, 0700));
  // One lock file for numbering, so parallel processes never share a device number.
  int lockFd = ::open((st.m.shadowDir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return base::Fail(base::OSError(errno, "win: shadow folder"));
  std::unique_ptr<int, void (*)(int*)> lockCloser(&lockFd, [](int* p) { ::close(*p); });
  ::flock(lockFd, LOCK_EX);

  std::vector<const VolumeRec*> recs;
  std::set<std::string> images;
  for (const auto& name : volumes) {
    const VolumeRec* v = VolumeByMount(st, name);
    if (!v) return base::Fail(SysError(kErrorFileNotFound).Wrap("win: shadow copy of " + name));
    recs.push_back(v);
    images.insert(v->image);
  }
  std::vector<std::unique_ptr<ImageLock>> held;
  for (const auto& img : images) held.push_back(std::make_unique<ImageLock>(img, true));

  std::vector<Copy> out;
  std::vector<std::string> made;
  auto undo = [&] {
    for (const auto& id : made) {
      auto s1 = base::RemoveAll(st.m.shadowDir + "/" + id + ".json");
      auto s2 = base::RemoveAll(st.m.shadowDir + "/" + id + ".img");
      auto s3 = base::RemoveAll(st.m.shadowDir + "/" + id + ".usn");
      (void)s1, (void)s2, (void)s3;
    }
  };
  int device = nextDeviceNumber(st.m.shadowDir);
  // The numbers are taken before the copies are made; a failed set does not
  // hand them out again.
  QV_TRY(base::WriteFileAtomic(counterFile(st.m.shadowDir), std::to_string(device + static_cast<int>(recs.size())) + "\n",
                               0600));
  for (size_t i = 0; i < recs.size(); i++) {
    const VolumeRec& v = *recs[i];
    Copy c;
    c.id = ids[i];
    std::string id = win::guidText(c.id);
    c.volume = v.guidPath;
    c.device = DevicePath(device);
    made.push_back(id);
    std::string img = st.m.shadowDir + "/" + id + ".img";
    if (auto s = CopyRange(v.image, v.offset, v.length, img); !s) {
      undo();
      return base::Fail(s.error().Wrap("win: shadow copy of " + v.guidPath));
    }
    bool journal = false;
    if (auto jt = base::ReadFile(v.journal)) {
      if (!base::WriteFileAtomic(st.m.shadowDir + "/" + id + ".usn", *jt, 0600)) {
        undo();
        return base::Failf("win: the change journal of " + v.guidPath + " cannot be copied");
      }
      journal = true;
    }
    base::Json j = {{"device", device}, {"volume", v.guidPath}, {"disk", v.disk},
                    {"offset", v.offset}, {"length", v.length}, {"journal", journal}};
    if (auto s = base::WriteFileAtomic(st.m.shadowDir + "/" + id + ".json", base::JsonIndented(j), 0600); !s) {
      undo();
      return base::Fail(s.error());
    }
    out.push_back(std::move(c));
    device++;
  }
  return out;
}

base::Status Remove(const win::GUIDBytes& id) {
  QV_ASSIGN(auto st, LoadState());
  std::string name = win::guidText(id);
  std::string meta = st.m.shadowDir + "/" + name + ".json";
  if (!base::PathExists(meta)) return base::Fail(SysError(kErrorFileNotFound));
  QV_TRY(base::RemoveAll(st.m.shadowDir + "/" + name + ".img"));
  QV_TRY(base::RemoveAll(st.m.shadowDir + "/" + name + ".usn"));
  return base::RemoveAll(meta);
}

bool Exists(const win::GUIDBytes& id) {
  auto st = LoadState();
  return st && base::PathExists(st->m.shadowDir + "/" + win::guidText(id) + ".json");
}

}  // namespace quorvane::standin::shadow
