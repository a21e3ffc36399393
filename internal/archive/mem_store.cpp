/*
 * Keeps files and folders as entries of one sorted map, keyed by cleaned path, which every store
 * made by Share uses under the same mutex. Create hands out a writer that gathers bytes privately
 * and adds the file to the map at Close; Open hands out a reader that holds the file's bytes
 * itself. List and RemoveEmptyDir find a folder's contents as the run of keys that begin with its
 * path and a slash. A file or folder enters the map only under an existing folder, and a folder
 * leaves it only when empty, so no entry is without its parent.
 */
#include "internal/archive/mem_store.h"

#include <algorithm>

namespace quorvane::archive {
namespace {

// Starts from the ErrNotExist sentinel, as exists does from ErrExist; failure has only its text.
base::Error missing(std::string_view op, std::string_view rel) {
  return base::Error(base::ErrNotExist).WrapAs(std::string(op) + " " + std::string(rel) + ": file does not exist");
}
base::Error exists(std::string_view op, std::string_view rel) {
  return base::Error(base::ErrExist).WrapAs(std::string(op) + " " + std::string(rel) + ": file already exists");
}
base::Error failure(std::string_view op, std::string_view rel, std::string_view why) {
  return base::Error::New(std::string(op) + " " + std::string(rel) + ": " + std::string(why));
}

// "a/b/c" gives "a/b"; a name without a slash gives "", which isDir takes as the root.
std::string parentOf(const std::string& clean) {
  auto k = clean.rfind('/');
  return k == std::string::npos ? "" : clean.substr(0, k);
}
std::string lastElement(const std::string& clean) {
  auto k = clean.rfind('/');
  return k == std::string::npos ? clean : clean.substr(k + 1);
}

using Tree = MemStore::Tree;

// Under the tree's lock: whether a folder exists ("" is the root).
bool isDir(const Tree& t, const std::string& clean) {
  if (clean.empty()) return true;
  auto it = t.nodes.find(clean);
  return it != t.nodes.end() && it->second.dir;
}

// Dropped without Close, a writer leaves the tree as it was, for its bytes are nowhere else. The
// shared pointer keeps the tree alive when the store goes first. The buffer and done_ are outside
// the mutex, so tasks must not share one writer.
class MemWriter : public WriteCloser {
 public:
  MemWriter(std::shared_ptr<Tree> t, std::string clean) : t_(std::move(t)), clean_(std::move(clean)) {}

  IoResult Write(std::span<const uint8_t> data) override {
    if (done_) return {0, failure("write", clean_, "file already closed")};
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {data.size(), std::nullopt};
  }

  Status Close() override {
    if (done_) return base::Fail(failure("close", clean_, "file already closed"));
    // Set before the checks, so a failed Close is final: a second one reports a closed file and
    // cannot publish the bytes after all.
    done_ = true;
    std::lock_guard lock(t_->mu);
    // Create reserved nothing, so both of its checks are made again. Two writers may hold the same
    // free name, and the first to close gets it; the parent may also have been removed, as an
    // unfinished file does not keep a folder from being empty.
    if (t_->nodes.contains(clean_)) return base::Fail(exists("create", clean_));
    if (!isDir(*t_, parentOf(clean_))) return base::Fail(missing("create", clean_));
    // From here the bytes are const, so readers can share them without the lock. The modification
    // time is that of the close, not of the create.
    t_->nodes[clean_] = MemStore::Node{false, std::make_shared<const base::Bytes>(std::move(buf_)), t_->clock.Now()};
    return base::Ok();
  }

 private:
  std::shared_ptr<Tree> t_;
  std::string clean_;
  base::Bytes buf_;
  bool done_ = false;
};

class MemFile : public ReadCloser, public OffsetReader {
 public:
  explicit MemFile(std::shared_ptr<const base::Bytes> data) : data_(std::move(data)) {}

  IoResult Read(std::span<uint8_t> buf) override {
    IoResult r = ReadSome(buf, pos_);
    pos_ += static_cast<int64_t>(r.n);
    // An end of file that comes with bytes is held back until a read that yields none. With 5
    // bytes and a buffer of 4, the calls give 4, then 1 without an error, then 0 with ErrEOF.
    if (r.n > 0) r.err.reset();
    return r;
  }

  // Leaves pos_ alone, so it can be mixed with Read. A short read carries ErrEOF at once: of 10
  // bytes, 4 asked for at offset 8 give 2 and ErrEOF, while 2 asked for there give 2 and no error.
  IoResult ReadSome(std::span<uint8_t> buf, int64_t offset) const override {
    if (offset < 0) return {0, base::Error::New("read: negative offset")};
    const auto size = static_cast<int64_t>(data_->size());
    if (offset >= size) return {0, buf.empty() ? std::nullopt : std::optional<base::Error>(ErrEOF)};
    size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(size - offset));
    std::copy_n(data_->begin() + offset, n, buf.begin());
    if (n < buf.size()) return {n, base::Error(ErrEOF)};
    return {n, std::nullopt};
  }

  Status Close() override { return base::Ok(); }

 private:
  std::shared_ptr<const base::Bytes> data_;
  int64_t pos_ = 0;
};

}  // namespace

// The tree refers to the clock without owning it, so the clock must outlive every store and writer
// on this tree.
MemStore::MemStore(base::Clock& clock) : t_(std::make_shared<Tree>(clock)) {}

// Plain new, because make_unique cannot reach the private constructor.
std::unique_ptr<MemStore> MemStore::Share() const { return std::unique_ptr<MemStore>(new MemStore(t_)); }

Status MemStore::Close() { return base::Ok(); }

Result<std::unique_ptr<WriteCloser>> MemStore::Create(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  std::lock_guard lock(t_->mu);
  // These checks only let a create fail early. The name stays unseen by Stat and List until the
  // writer closes.
  if (t_->nodes.contains(clean)) return base::Fail(exists("open", clean));
  if (!isDir(*t_, parentOf(clean))) return base::Fail(missing("open", clean));
  return std::make_unique<MemWriter>(t_, std::move(clean));
}

// Stat takes the mutex, which is not recursive, so this must not be called with the lock held.
bool MemStore::Exists(std::string_view rel) { return SafeRel(rel) && Stat(rel).has_value(); }

Result<std::vector<FileInfo>> MemStore::List(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  std::lock_guard lock(t_->mu);
  auto it = t_->nodes.find(clean);
  if (it == t_->nodes.end()) return base::Fail(missing("open", clean));
  if (!it->second.dir) return base::Fail(failure("readdir", clean, "not a directory"));
  std::string prefix = clean + "/";
  std::vector<FileInfo> out;
  // The slash in the prefix keeps siblings out: for "a" it admits "a/x" but not "ab". Matching
  // keys lie together in the map, so the first other key ends the walk.
  for (auto c = t_->nodes.lower_bound(prefix); c != t_->nodes.end() && c->first.starts_with(prefix); ++c) {
    std::string_view rest = std::string_view(c->first).substr(prefix.size());
    // Seen from "a", the key "a/b/c" leaves "b/c" and is passed over; "a/b" has its own entry.
    if (rest.find('/') != std::string_view::npos) continue;
    const Node& n = c->second;
    out.push_back(MakeInfo(std::string(rest), n.dir ? 0 : static_cast<int64_t>(n.data->size()), n.mod, n.dir));
  }
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

Status MemStore::MkdirAll(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  std::lock_guard lock(t_->mu);
  size_t pos = 0;
  for (;;) {
    size_t k = clean.find('/', pos);
    // For "a/b" the levels are "a" and then "a/b"; at the last one k is npos and substr takes the
    // whole path. Folders already there keep their time.
    std::string level = clean.substr(0, k);
    auto it = t_->nodes.find(level);
    if (it == t_->nodes.end()) {
      t_->nodes[level] = Node{true, nullptr, t_->clock.Now()};
    } else if (!it->second.dir) {
      return base::Fail(failure("mkdir", level, "not a directory"));
    }
    if (k == std::string::npos) return base::Ok();
    pos = k + 1;
  }
}

Result<std::unique_ptr<ReadCloser>> MemStore::Open(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  std::lock_guard lock(t_->mu);
  auto it = t_->nodes.find(clean);
  if (it == t_->nodes.end()) return base::Fail(missing("open", clean));
  if (it->second.dir) return base::Fail(failure("open", clean, "is a directory"));
  return std::make_unique<MemFile>(it->second.data);
}

Status MemStore::Remove(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  std::lock_guard lock(t_->mu);
  auto it = t_->nodes.find(clean);
  if (it == t_->nodes.end()) return base::Fail(missing("remove", clean));
  if (it->second.dir) return base::Fail(failure("remove", clean, "is a directory"));
  t_->nodes.erase(it);
  return base::Ok();
}

Status MemStore::RemoveEmptyDir(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  std::lock_guard lock(t_->mu);
  auto it = t_->nodes.find(clean);
  if (it == t_->nodes.end()) return base::Fail(missing("remove", clean));
  if (!it->second.dir) return base::Fail(failure("remove", clean, "not a directory"));
  // Looking for "a/" rather than the entry after "a" matters, since "a-b" sorts between "a" and
  // "a/x" and would hide the child.
  auto child = t_->nodes.lower_bound(clean + "/");
  if (child != t_->nodes.end() && child->first.starts_with(clean + "/")) {
    return base::Fail(failure("remove", clean, "directory not empty"));
  }
  t_->nodes.erase(it);
  return base::Ok();
}

Result<FileInfo> MemStore::Stat(std::string_view rel) {
  QV_ASSIGN(std::string clean, SafeRel(rel));
  std::lock_guard lock(t_->mu);
  auto it = t_->nodes.find(clean);
  if (it == t_->nodes.end()) return base::Fail(missing("stat", clean));
  const Node& n = it->second;
  return MakeInfo(lastElement(clean), n.dir ? 0 : static_cast<int64_t>(n.data->size()), n.mod, n.dir);
}

}  // namespace quorvane::archive
