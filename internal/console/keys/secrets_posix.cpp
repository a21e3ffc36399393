// The data-protection layer of this platform: AES-256-GCM under a machine
// key that only its owner can read, and the check of the data folder's
// owner and mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/settings/config.h"
#include "internal/crypto/crypto.h"
#include "internal/lang/lang.h"

namespace quorvane::keys {

using settings::baseDir;

namespace {

// Stands unencrypted in front of every blob. Changing it makes unprotectData refuse all blobs
// stored so far.
constexpr std::string_view kMagic = "QVDP\x01";
constexpr std::string_view kDescription = "quorvane-backup-qov";
constexpr std::string_view kMachineKeyName = "machine.key";
constexpr const char* kSystemKeyDir = "/etc/quorvane-backup-qov";

// The variable only picks the branch; the folder itself comes from baseDir(). Unset or empty gives
// /etc/quorvane-backup-qov/machine.key.
std::string machineKeyPath() {
  auto home = base::GetEnv("QUORVANE_TARVO_HOME");
  std::string dir = home && !home->empty() ? baseDir() : kSystemKeyDir;
  return (std::filesystem::path(dir) / kMachineKeyName).string();
}

// Owns one descriptor and closes it at the end of the scope. A negative value is held but not
// closed, so the result of a failed open can be wrapped before it is tested. Copies are forbidden
// because both would close the same number.
class FileHandle {
 public:
  explicit FileHandle(int v) : v_(v) {}
  ~FileHandle() {
    if (v_ >= 0) ::close(v_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return v_; }

 private:
  int v_;
};

// The key, refused unless it is a 32-byte file of the running user that no
// one else may read or change.
base::Result<crypto::Key32> readMachineKey(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  FileHandle f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.get() < 0) return base::Fail(base::OSError(errno, path));
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks below concern the very file that is
  // read.
  if (::fstat(f.get(), &st) != 0) return base::Fail(base::OSError(errno, path));
  // 077 covers all group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Failf(fmt::format("{}: the machine key must be a file of this user that no one else may read", path));
  }
  if (st.st_size != 32) return base::Failf(fmt::format("{}: the machine key is damaged", path));
  crypto::Key32 key{};
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop goes on at `got`. An end of file before
  // 32 bytes gives 0 and counts as an error.
  while (got < key.size()) {
    ssize_t n = ::read(f.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Failf(fmt::format("{}: the machine key cannot be read", path));
    got += size_t(n);
  }
  return key;
}

base::Status writeAll(int f, std::span<const uint8_t> data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(f, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::OSError(errno, path));
    data = data.subspan(size_t(n));
  }
  return base::Ok();
}

// The key of this computer, made on first use. A new key is written whole
// under a name of its own and linked into place, so two processes starting
// at once agree on one key and no reader sees a partial one.
base::Result<crypto::Key32> machineKey() {
  std::string path = machineKeyPath();
  auto existing = readMachineKey(path);
  // Only a missing file leads to a new key. A damaged or too open one stays an error, since
  // replacing it would make every blob sealed under it unreadable.
  if (existing || !existing.error().Is(base::ErrNotExist)) return existing;

  std::string dir = std::filesystem::path(path).parent_path().string();
  QV_TRY(base::MkdirAll(dir, 0700));
  crypto::Key32 key{};
  base::SecureRandom(key);
  std::string tmp = path + "." + base::RandomHex(8) + ".tmp";
  {
    FileHandle f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.get() < 0) return base::Fail(base::OSError(errno, tmp));
    auto written = writeAll(f.get(), key, tmp);
    // The bytes must reach the disk before the final name exists, or a crash could leave that name
    // on an incomplete key.
    if (written && ::fsync(f.get()) != 0) written = base::Fail(base::OSError(errno, tmp));
    if (!written) {
      ::unlink(tmp.c_str());
      crypto::Wipe(key);
      return base::Fail(written.error());
    }
  }
  // Unlike rename, link never replaces an existing file; it fails with EEXIST, so the first
  // process wins.
  int linked = ::link(tmp.c_str(), path.c_str());
  // Saved here because the unlink below may change errno.
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    crypto::Wipe(key);
    // Another process was first: its key counts, and the one made here is dropped.
    if (linkErr == EEXIST) return readMachineKey(path);
    return base::Fail(base::OSError(linkErr, path));
  }
  FileHandle d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the new directory entry itself durable; the key is returned whatever comes of it.
  if (d.get() >= 0) ::fsync(d.get());
  return key;
}

}  // namespace

base::Result<base::Bytes> protectData(std::span<const uint8_t> data) {
  QV_ASSIGN(auto key, machineKey());
  auto sealed = crypto::Seal(key, data, base::AsBytes(kDescription));
  // Wiped before the result is looked at, so the failure path clears the key too.
  crypto::Wipe(key);
  if (!sealed) return base::Fail(sealed.error());
  base::Bytes blob(kMagic.begin(), kMagic.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

base::Result<base::Bytes> unprotectData(std::span<const uint8_t> blob) {
  if (blob.size() < kMagic.size() || base::AsText(blob.first(kMagic.size())) != kMagic) {
    return base::Failf("the data is not protected data of this program");
  }
  // Reads the key but never makes one: a fresh key could not open an existing blob.
  QV_ASSIGN(auto key, readMachineKey(machineKeyPath()));
  auto plain = crypto::Open(key, blob.subspan(kMagic.size()), base::AsBytes(kDescription));
  crypto::Wipe(key);
  return plain;
}

// stat follows symbolic links, so the folder behind a link is judged. 0755 & 077 is 055 and is
// refused; 0700 passes.
base::Status checkPrivateFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::OSError(errno, path));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Failf(lang::F(
        "der Datenordner {} muss dem angemeldeten Benutzer gehören und für andere verschlossen sein (Modus 0700)",
        path));
  }
  return base::Ok();
}

}  // namespace quorvane::keys
