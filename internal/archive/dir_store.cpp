#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/archive/dir_store.h"
#include "internal/base/file.h"
#include "internal/base/winpath.h"

namespace quorvane::archive {
namespace {

// The code Windows gives for a drive or share that is not there: path not
// found for a drive, network name not found for a share.
SystemCode notPresent(std::string_view windowsPath) {
  bool unc = base::winpath::VolumeName(windowsPath).size() > 2;
  return SystemCode{unc ? wincode::kBadNetName : wincode::kPathNotFound};
}

// Where this machine keeps a Windows path; an unmapped drive or share fails
// as Windows fails for one that is not there.
Result<std::string> localPath(std::string_view op, std::string_view windowsPath) {
  auto local = base::winpath::ToLocal(windowsPath);
  if (local) return local;
  base::Error e = local.error().Wrap(std::string(op) + " " + std::string(windowsPath));
  if (!local.error().Is(base::winpath::ErrUnmapped)) return base::Fail(e);
  return base::Fail(e.WithDetail(notPresent(windowsPath)));
}

base::Error notReady(std::string_view shown) {
  return base::Error(base::ErrNotExist)
      .WrapAs("mkdir " + std::string(shown) + ": the drive or share is not ready")
      .WithDetail(notPresent(shown));
}

std::string lastElement(const std::string& clean) {
  auto k = clean.rfind('/');
  return k == std::string::npos ? clean : clean.substr(k + 1);
}

std::string parentOf(const std::string& local) {
  auto k = local.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return local.substr(0, k);
}

// Makes local and its missing parents, but never the folder of the drive or
// share itself (root): when that is missing, the medium is not there, and a
// backup must not land in an empty mount folder on another disk.
Status mkdirAll(const std::string& local, const std::string& root, std::string_view shown) {
  auto st = base::LocalTree(local).Stat("");
  if (st) {
    if (st->dir) return base::Ok();
    return base::Fail(base::OSError(ENOTDIR, "mkdir " + std::string(shown)));
  }
  if (local == root) return base::Fail(notReady(shown));
  std::string parent = parentOf(local);
  if (parent != local && parent != "/" && parent != ".") QV_TRY(mkdirAll(parent, root, shown));
  // Another task may have made it a moment earlier: MkdirAll takes that.
  base::LocalTree above(parent, [&](std::string_view) { return std::string(shown); });
  return above.MkdirAll(lastElement(local), 0700);
}

class DirWriter : public WriteCloser {
 public:
  DirWriter(base::LocalTree::NewFile f, std::string shown) : f_(std::move(f)), shown_(std::move(shown)) {}

  IoResult Write(std::span<const uint8_t> data) override {
    if (!f_) return {0, base::Error::New("write " + shown_ + ": file already closed")};
    if (failed_) return {0, *failed_};
    size_t done = 0;
    if (auto w = f_->Write(data, &done); !w) {
      failed_ = w.error();
      return {done, *failed_};
    }
    return {done, std::nullopt};
  }

  Status Close() override {
    if (!f_) return base::Failf("close " + shown_ + ": file already closed");
    auto f = std::move(*f_);
    f_.reset();
    if (failed_) return base::Fail(*failed_);  // f goes, and its temporary with it
    return f.Commit();
  }

 private:
  std::optional<base::LocalTree::NewFile> f_;
  std::string shown_;
  std::optional<base::Error> failed_;
};

class DirFile : public ReadCloser, public OffsetReader {
 public:
  explicit DirFile(base::File f) : f_(std::move(f)) {}

  IoResult Read(std::span<uint8_t> buf) override {
    if (!f_.IsOpen()) return {0, closedError()};
    if (buf.empty()) return {};
    auto n = f_.Read(buf);
    if (!n) return {0, n.error()};
    if (*n == 0) return {0, base::Error(ErrEOF)};
    return {*n, std::nullopt};
  }

  IoResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override {
    if (!f_.IsOpen()) return {0, closedError()};
    if (offset < 0) return {0, base::Error::New("read " + f_.Shown() + ": negative offset")};
    auto n = f_.ReadUpTo(buf, offset);
    if (!n) return {0, n.error()};
    if (*n < buf.size()) return {*n, base::Error(ErrEOF)};
    return {*n, std::nullopt};
  }

  Status Close() override {
    if (!f_.IsOpen()) return base::Fail(closedError());
    return f_.Close();
  }

 private:
  base::Error closedError() const { return base::Error::New("read " + f_.Shown() + ": file already closed"); }
  base::File f_;
};

}  // namespace

Status makeFolder(std::string_view windowsPath) {
  QV_ASSIGN(std::string local, localPath("mkdir", windowsPath));
  std::string root;
  if (std::string volume = base::winpath::VolumeName(windowsPath); !volume.empty()) {
    if (auto r = base::winpath::ToLocal(volume + "\\")) root = std::move(*r);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
  }
  // A folder of this machine whose medium is not there (a stick not
  // plugged in) would land on the system disk beside its empty mount
  // folder: refuse, as set-up refuses a target there.
  if (isMachinePath(windowsPath) && !base::LocalTree(local).Stat("") && base::OnSystemVolume(local)) {
    return base::Fail(notReady(windowsPath));
  }
  return mkdirAll(local, root, windowsPath);
}

bool isMachinePath(std::string_view path) { return path.size() >= 1 && path[0] == '/' && !path.starts_with("//"); }

Result<std::string> DirStore::full(std::string_view rel) const {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  if (isMachinePath(root)) return root + "/" + clean;
  return base::winpath::Join(root, base::winpath::Backslashes(clean));
}

Result<base::LocalTree> DirStore::tree(std::string_view op) const {
  QV_ASSIGN(std::string local, localPath(op, root));
  return base::LocalTree(std::move(local), [this](std::string_view rel) {
    auto f = full(rel);
    return f ? *f : root;
  });
}

Status DirStore::Close() { return base::Ok(); }

Result<std::unique_ptr<WriteCloser>> DirStore::Create(std::string_view rel) {
  QV_ASSIGN(std::string path, full(rel));
  QV_ASSIGN(std::string clean, SafeRel(rel));
  QV_ASSIGN(base::LocalTree t, tree("open"));
  QV_ASSIGN(auto f, t.Create(clean, 0600, kTempPrefix));
  return std::make_unique<DirWriter>(std::move(f), std::move(path));
}

bool DirStore::Exists(std::string_view rel) { return Stat(rel).has_value(); }

Result<std::vector<FileInfo>> DirStore::List(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  QV_ASSIGN(base::LocalTree t, tree("open"));
  QV_ASSIGN(auto found, t.List(clean, kTempPrefix));
  std::vector<FileInfo> out;
  out.reserve(found.size());
  for (auto& f : found)
    out.push_back(FileInfo{std::move(f.name), f.size, f.modified, f.dir, f.mode | (f.dir ? kModeDir : 0u)});
  return out;
}

Status DirStore::MkdirAll(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  // The target's own folder as set-up would make it, what lies below it
  // without following a link.
  QV_TRY(makeFolder(root));
  QV_ASSIGN(base::LocalTree t, tree("mkdir"));
  return t.MkdirAll(clean, 0700);
}

Result<std::unique_ptr<ReadCloser>> DirStore::Open(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  QV_ASSIGN(base::LocalTree t, tree("open"));
  QV_ASSIGN(base::File f, t.Open(clean));
  return std::make_unique<DirFile>(std::move(f));
}

Status DirStore::Remove(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  QV_ASSIGN(base::LocalTree t, tree("remove"));
  return t.Remove(clean);
}

Status DirStore::RemoveEmptyDir(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  QV_ASSIGN(base::LocalTree t, tree("remove"));
  return t.RemoveEmptyDir(clean);
}

Result<FileInfo> DirStore::Stat(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  QV_ASSIGN(base::LocalTree t, tree("stat"));
  QV_ASSIGN(auto st, t.Stat(clean));
  if (!st.regular && !st.dir) {
    QV_ASSIGN(std::string path, full(clean));
    return base::Fail(base::Error(base::ErrNotRegular).Wrap("stat " + path));
  }
  return FileInfo{lastElement(clean), st.size, st.modified, st.dir, st.mode | (st.dir ? kModeDir : 0u)};
}

Result<int64_t> DirStore::RemoveTemporaries(std::string_view rel, TimePoint before) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  QV_ASSIGN(base::LocalTree t, tree("remove"));
  return t.RemoveStale(clean, kTempPrefix, before);
}

}  // namespace quorvane::archive
