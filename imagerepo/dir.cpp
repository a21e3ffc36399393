/*
 * Carries out the backend's operations on files below Root through a base::LocalTree that an
 * operation builds for itself, so nothing is kept between calls but Root and NoRemove. A name goes
 * through CleanName first, then to the tree, and the tree's error comes back in the repository's
 * terms. Create passes through temporary file, write and commit, while the operations on a single
 * existing object share repoError.
 */
#include "imagerepo/dir.h"

#include "internal/base/file.h"

namespace quorvane::imagerepo {
namespace {

// The file layer's answers in the repository's terms: anything that is not
// a regular file reached without a link counts as missing.
base::Error repoError(const base::Error& e) {
  if (e.Is(base::ErrNotExist) || e.Is(base::ErrNotRegular) || e.Is(base::ErrLink)) return ErrFileNotFound;
  if (e.Is(base::ErrShortFile)) return ErrFileShort;
  // Other errors stay distinct: an unreadable disk must not look like an absent object.
  return e.Wrap("repo");
}

// Gives "a/b" for "a/b/c" and the empty string for a name without a slash, which lies in Root
// itself.
std::string folderOf(const std::string& clean) {
  auto k = clean.rfind('/');
  return k == std::string::npos ? std::string() : clean.substr(0, k);
}

}  // namespace

bool Dir::CanRemove() { return !NoRemove; }

Status Dir::Create(std::string_view name, std::span<const uint8_t> data) {
  QV_ASSIGN(std::string n, CleanName(name));
  base::LocalTree tree(Root);
  // Tried before any folder is made, since the folder usually exists already. On ErrNotExist the
  // folders are made, Root first because the tree works below it, and the create is tried once
  // more.
  auto f = tree.Create(n, 0600, kTempPrefix);
  if (!f && f.error().Is(base::ErrNotExist)) {
    // The first object of its folder (or of the whole repository).
    Status made = base::MkdirAll(Root, 0700);
    if (made) made = tree.MkdirAll(folderOf(n), 0700);
    if (!made) return base::Fail(made.error().Wrap("repo: create " + n));
    f = tree.Create(n, 0600, kTempPrefix);
  }
  if (!f) {
    if (f.error().Is(base::ErrExist)) return base::Fail(ErrFileExists);
    return base::Fail(f.error().Wrap("repo"));
  }
  if (auto w = f->Write(data); !w) return base::Fail(w.error().Wrap("repo"));
  // Never replaces: ErrExist means another writer won the name.
  if (auto c = f->Commit(); !c) {
    if (c.error().Is(base::ErrExist)) return base::Fail(ErrFileExists);
    return base::Fail(c.error().Wrap("repo"));
  }
  return base::Ok();
}

Result<std::vector<Entry>> Dir::List(std::string_view folder) {
  QV_ASSIGN(std::string n, CleanName(folder));
  auto found = base::LocalTree(Root).List(n, kTempPrefix);
  if (!found) {
    // A folder appears with its first object, so a missing one is an empty listing and not a
    // failure.
    if (found.error().Is(base::ErrNotExist)) return std::vector<Entry>{};
    return base::Fail(found.error().Wrap("repo: list"));
  }
  std::vector<Entry> out;
  for (auto& f : *found)
    if (f.regular) out.push_back(Entry{n + "/" + f.name, f.size, f.modified});
  return out;
}

Status Dir::ReadAt(std::string_view name, std::span<uint8_t> buf, int64_t offset) {
  QV_ASSIGN(std::string n, CleanName(name));
  // No file has bytes there, so a negative offset gets the same answer as a read past the end.
  if (offset < 0) return base::Fail(ErrFileShort);
  auto f = base::LocalTree(Root).Open(n);
  if (!f) return base::Fail(repoError(f.error()));
  if (auto r = f->ReadAt(buf, offset); !r) return base::Fail(repoError(r.error()));
  return base::Ok();
}

Result<Bytes> Dir::ReadFile(std::string_view name) {
  QV_ASSIGN(std::string n, CleanName(name));
  auto f = base::LocalTree(Root).Open(n);
  if (!f) return base::Fail(repoError(f.error()));
  auto data = f->ReadAll();
  if (!data) return base::Fail(repoError(data.error()));
  return std::move(*data);
}

Status Dir::Remove(std::string_view name) {
  // Checked ahead of the name, so a backend without removal answers ErrNotPermitted whatever the
  // name is.
  if (NoRemove) return base::Fail(ErrNotPermitted);
  QV_ASSIGN(std::string n, CleanName(name));
  if (auto r = base::LocalTree(Root).Remove(n); !r) return base::Fail(repoError(r.error()));
  return base::Ok();
}

Result<int64_t> Dir::RemoveTemporaries(std::string_view folder, TimePoint before) {
  if (NoRemove) return base::Fail(ErrNotPermitted);
  QV_ASSIGN(std::string n, CleanName(folder));
  auto removed = base::LocalTree(Root).RemoveStale(n, kTempPrefix, before);
  if (!removed) return base::Fail(removed.error().Wrap("repo: remove temporaries"));
  return *removed;
}

Result<Entry> Dir::Stat(std::string_view name) {
  QV_ASSIGN(std::string n, CleanName(name));
  auto st = base::LocalTree(Root).Stat(n);
  if (!st) return base::Fail(repoError(st.error()));
  if (!st->regular) return base::Fail(ErrFileNotFound);
  // The entry carries the cleaned name, in the same form as the names List returns.
  return Entry{n, st->size, st->modified};
}

}  // namespace quorvane::imagerepo
