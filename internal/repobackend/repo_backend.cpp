#include "internal/repobackend/repo_backend.h"

#include "internal/archive/dir_store.h"
#include "internal/base/file.h"

namespace quorvane::repobackend {

using archive::ErrEOF;
using archive::ErrUnexpectedEOF;
using archive::IoResult;
using archive::IsNotFound;
using archive::SafeRel;

using imagerepo::Entry;
using imagerepo::ErrFileExists;
using imagerepo::ErrFileNotFound;
using imagerepo::ErrFileShort;
using imagerepo::ErrNotPermitted;

namespace {
// Anything but a regular file reached without a link counts as missing,
// as in the repository's own folder backend.
base::Error notFoundOr(const base::Error& err) {
  if (IsNotFound(err) || err.Is(base::ErrNotRegular) || err.Is(base::ErrLink)) return ErrFileNotFound;
  return err;
}

std::string folderOf(const std::string& clean) {
  auto k = clean.rfind('/');
  return k == std::string::npos ? "." : clean.substr(0, k);
}

const base::Sentinel ErrBackendClosed{"archive: the storage is closed"};
}  // namespace

StoreBackend::StoreBackend(std::unique_ptr<Store> store, bool remove) : s(std::move(store)), canRemove(remove) {}

StoreBackend::~StoreBackend() { (void)Close(); }

std::unique_ptr<StoreBackend> NewBackend(std::unique_ptr<Store> s, bool canRemove) {
  return std::make_unique<StoreBackend>(std::move(s), canRemove);
}

Result<std::shared_ptr<StoreBackend>> NewLocalBackend(const std::string& root, bool canRemove) {
  QV_TRY(base::MkdirAll(root, 0700));
  return std::shared_ptr<StoreBackend>(NewBackend(std::make_unique<archive::DirStore>(root), canRemove));
}

bool StoreBackend::CanRemove() { return canRemove; }

bool StoreBackend::ConcurrentCreates() { return s->ConcurrentCreates(); }

Status StoreBackend::Create(std::string_view name, std::span<const uint8_t> data) {
  return CreateParts(name, std::span<const std::span<const uint8_t>>(&data, 1));
}

// The parts are written one after the other into the one object: a pack
// held as its sealed blocks is never joined in memory.
Status StoreBackend::CreateParts(std::string_view name, std::span<const std::span<const uint8_t>> parts) {
  QV_ASSIGN(std::string clean, SafeRel(name));
  std::string dir = folderOf(clean);
  bool known;
  {
    std::lock_guard lock(mu);
    known = dir == "." || dirs.contains(dir);
  }
  if (!known) {
    // Made outside the lock: readers and lock refreshes go on meanwhile; two
    // tasks making one folder at once is harmless.
    if (auto made = s->MkdirAll(dir); !made && !s->Exists(dir)) return made;
    std::lock_guard lock(mu);
    dirs.insert(dir);
  }

  // The store writes the parts as they are; one that sends a file whole
  // sends them from here without joining them.
  if (auto made = s->CreateWhole(clean, parts); !made) {
    if (made.error().Is(base::ErrExist)) return base::Fail(ErrFileExists);
    return made;
  }
  return base::Ok();
}

Result<StoreBackend::OpenHandle> StoreBackend::handle(const std::string& name) {
  std::lock_guard lock(mu);
  if (closed) return base::Fail(ErrBackendClosed);
  auto it = open.find(name);
  if (it == open.end()) {
    // Opened under the lock, so opens happen one at a time.
    auto f = s->Open(name);
    if (!f) return base::Fail(notFoundOr(f.error()));
    if (open.size() >= kMaxOpen) {
      for (auto c = open.begin(); c != open.end();) {
        if (c->second->users == 0) {
          (void)c->second->f->Close();
          c = open.erase(c);
        } else {
          ++c;
        }
      }
    }
    auto e = std::make_shared<OpenFile>();
    e->f = std::shared_ptr<ReadCloser>(std::move(*f));
    e->at = dynamic_cast<OffsetReader*>(e->f.get());
    it = open.emplace(name, std::move(e)).first;
  }
  it->second->users++;
  return it->second;
}

void StoreBackend::release(const OpenHandle& e) {
  std::lock_guard lock(mu);
  if (--e->users == 0 && e->retired) (void)e->f->Close();
}

void StoreBackend::forget(const std::string& name) {
  std::lock_guard lock(mu);
  auto it = open.find(name);
  if (it != open.end() && it->second->users == 0) {
    (void)it->second->f->Close();
    open.erase(it);
  }
}

Status StoreBackend::ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t off) {
  QV_ASSIGN(std::string clean, SafeRel(name));
  // No object holds bytes before its start.
  if (off < 0) return base::Fail(ErrFileShort);
  QV_ASSIGN(OpenHandle e, handle(clean));
  if (!e->at) {
    release(e);
    return base::Fail(ErrNoOffsetReads);
  }
  IoResult r = e->at->ReadSome(buf, off);
  release(e);
  if (r.n == buf.size()) return base::Ok();
  // The next read of this object opens it afresh.
  forget(clean);
  // An object that ends before the range is shorter than its reader
  // expects: a final answer about the object, not a storage failure.
  if (!r.err || r.err->IsExactly(ErrEOF) || r.err->IsExactly(ErrUnexpectedEOF)) return base::Fail(ErrFileShort);
  return base::Fail(*r.err);
}

Result<base::Bytes> StoreBackend::ReadFile(std::string_view name) {
  auto f = s->Open(name);
  if (!f) return base::Fail(notFoundOr(f.error()));
  auto data = ReadAll(**f);
  (void)(*f)->Close();
  return data;
}

Result<Entry> StoreBackend::Stat(std::string_view name) {
  auto info = s->Stat(name);
  if (!info) return base::Fail(notFoundOr(info.error()));
  QV_ASSIGN(std::string clean, SafeRel(name));
  return Entry{std::move(clean), info->Size, info->ModTime};
}

Result<std::vector<Entry>> StoreBackend::List(std::string_view dir) {
  auto infos = s->List(dir);
  if (!infos) {
    // A folder that was never made holds nothing.
    if (IsNotFound(infos.error())) return std::vector<Entry>{};
    return base::Fail(infos.error());
  }
  QV_ASSIGN(std::string clean, SafeRel(dir));
  std::vector<Entry> out;
  out.reserve(infos->size());
  for (auto& i : *infos) {
    if (i.IsDir) continue;
    out.push_back(Entry{clean + "/" + i.Name, i.Size, i.ModTime});
  }
  return out;
}

Status StoreBackend::Remove(std::string_view name) {
  if (!canRemove) return base::Fail(ErrNotPermitted);
  QV_ASSIGN(std::string clean, SafeRel(name));
  forget(clean);
  if (auto r = s->Remove(clean); !r) return base::Fail(notFoundOr(r.error()));
  return base::Ok();
}

Result<int64_t> StoreBackend::RemoveTemporaries(std::string_view dir, imagerepo::TimePoint before) {
  if (!canRemove) return base::Fail(ErrNotPermitted);
  QV_ASSIGN(std::string clean, SafeRel(dir));
  return s->RemoveTemporaries(clean, before);
}

void StoreBackend::closeReaders() {
  for (auto& [name, e] : open) {
    if (e->users == 0) {
      (void)e->f->Close();
    } else {
      e->retired = true;
    }
  }
  open.clear();
}

Status StoreBackend::Close() {
  {
    std::lock_guard lock(mu);
    if (closed) return base::Ok();
    closed = true;
    closeReaders();
  }
  return s->Close();
}

}  // namespace quorvane::repobackend
