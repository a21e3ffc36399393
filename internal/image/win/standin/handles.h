// The handles of the stand-in: what an open disk, volume, shadow copy or
// file is, the process-wide table of them, and the hold on an image that
// keeps writes apart from the making of a shadow copy.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/image/win/standin/machine.h"
#include "internal/image/win/standin/volumes.h"
#include "internal/image/win/sys.h"

namespace quorvane::standin {

enum class Kind { Disk, Volume, Shadow, File };

struct Obj {
  Kind kind = Kind::Disk;
  int fd = -1;
  bool write = false;
  // Opened without buffering: transfers go through this second descriptor,
  // opened with O_DIRECT, so they reach the device below the page cache.
  // Everything else (tables, boot sectors) reads through `fd`.
  int directFd = -1;
  int64_t base = 0;
  int64_t length = 0;
  VolumeRec vol;      // volumes, shadows and files
  DiskRec disk;       // disks
  std::string inner;  // files: the path inside the volume, with "/"
  int64_t sector = 512;                // the disk's sector: the unit of transfers
  std::vector<VolumeRec> diskVolumes;  // disks: the volumes on it
  bool locked = false;
  bool dismounted = false;
  // Disks: a partition table was written through this handle (the test
  // step "flush-after-layout" fails the flushes that follow it).
  std::atomic<bool> layoutWritten{false};
  // Shadow copies: the copy's file and the test changes that apply to it.
  std::string copy;
  std::vector<machine::ShadowChange> changes;
  std::string readLog;  // shadow copies: where reads are logged ("" for nowhere)
  // Writes under way through this handle; the first takes the image's
  // shared lock on `fd`, the last lets it go (see WriteHold).
  std::mutex writeMu;
  int writesUnderWay = 0;
  Obj() = default;
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  ~Obj();
};

// CreateFileW of a path of this machine.
[[nodiscard]] base::Result<std::shared_ptr<Obj>> OpenPath(std::string_view path, uint32_t access, uint32_t flags);

std::shared_ptr<Obj> Lookup(win::sys::Handle h);
win::sys::Handle AddHandle(std::shared_ptr<Obj> o);
// After a read of [offset, offset+length) of a shadow copy: applies the
// copy's test changes whose range the read covered (each once per process).
void ChangeShadowAfterRead(const Obj& o, int64_t offset, int64_t length);
// Appends "offset length" of a read of a shadow copy to its read log.
void LogShadowRead(const Obj& o, int64_t offset, int64_t length);

// Removes a handle; a volume it locked is unlocked.
void CloseHandle(win::sys::Handle h);
// FSCTL_LOCK_VOLUME and FSCTL_UNLOCK_VOLUME: the Windows error code.
uint32_t LockVolume(Obj& o);
uint32_t UnlockVolume(Obj& o);
// FSCTL_DISMOUNT_VOLUME: the volume stays dismounted for this process until
// the handle closes.
uint32_t DismountVolume(Obj& o);
// Whether a handle of this process holds the volume locked or dismounted,
// so that writes may change it.
bool VolumeHeld(const std::string& guidPath);

// Writes through the layer hold the image shared; a snapshot holds it
// exclusively while it copies, so a copy is one instant of the image.
class ImageLock {
 public:
  ImageLock(const std::string& image, bool exclusive);
  ~ImageLock();
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

 private:
  int fd_ = -1;
};

// The shared lock of a write through an open handle, taken on the
// handle's own descriptor: a restore writes thousands of blocks, and an
// open and close of the image for each costs more than the flock. The lock
// belongs to the descriptor, so writes through one handle at once share it.
class WriteHold {
 public:
  explicit WriteHold(Obj& o);
  ~WriteHold();
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  Obj& o_;
};

}  // namespace quorvane::standin
