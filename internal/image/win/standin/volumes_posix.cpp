/*
 * Builds a picture of the machine's disks and volumes from the machine description and the
 * partition tables in the disk images, and finds volumes in it by GUID path or mount path.
 * LoadState opens the images in disk-number order and turns the partition slots that can hold a
 * volume into records. The lookups return pointers into the State they are given, so that State
 * must outlive the result and keep its volume list unchanged. The boot-sector helpers keep no
 * state and work on bytes the caller has already read.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/byteorder.h"
#include "internal/base/encoding.h"
#include "internal/base/fnv.h"
#include "internal/base/strings.h"
#include "internal/image/win/standin/files.h"
#include "internal/image/win/standin/volumes.h"

namespace quorvane::standin {

namespace {

uint64_t fnv(std::span<const uint8_t> b, uint64_t seed) { return base::Fnv1a(b, base::kFnvBasis ^ seed); }

// Derived only from disk ID, signature, offset and disk number, so a volume keeps its GUID path
// from one LoadState to the next.
std::string madeUpGuid(const Layout& l, int disk, int64_t offset) {
  std::vector<uint8_t> key(l.diskId.begin(), l.diskId.end());
  base::AppendLe32(key, l.signature);
  base::AppendLe64(key, static_cast<uint64_t>(offset));
  key.push_back(static_cast<uint8_t>(disk));
  uint8_t g[16];
  base::PutLe64(g, fnv(key, 1));
  base::PutLe64(g + 8, fnv(key, 2));
  // Sets the version digit to 4 and the variant bits to binary 10, as in a random GUID: 0xA7
  // becomes 0x47, and 0xFF in the next byte becomes 0xBF.
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return win::guidText(g);
}

}  // namespace

base::Result<State> LoadState() {
  State st;
  QV_ASSIGN(st.m, machine::Load());
  std::vector<machine::DiskSpec> specs = st.m.disks;
  std::sort(specs.begin(), specs.end(), [](auto& a, auto& b) { return a.number < b.number; });
  for (auto& spec : specs) {
    int fd = ::open(spec.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    DiskRec d;
    d.spec = spec;
    d.size = FdSize(fd);
    d.layout = ReadLayout(ReaderOf(fd), d.size, static_cast<int>(SectorOf(spec)));
    ::close(fd);
    for (const auto& s : d.layout.slots) {
      // Slot number 0 marks table entries that are no partition of their own.
      if (s.Empty() || s.Container() || s.number == 0 || (s.gpt && s.ptype == kMSRType)) continue;
      const machine::VolumeSpec* vs = nullptr;
      for (const auto& v : spec.volumes)
        if (v.partition == s.number) vs = &v;
      if (vs && vs->none) continue;
      VolumeRec v;
      std::string guid = vs && !vs->guid.empty() ? vs->guid : madeUpGuid(d.layout, spec.number, s.offset);
      auto parsed = win::parseGUID(guid);
      v.guidPath = "\\\\?\\Volume{" + (parsed ? base::AsciiLower(win::guidText(*parsed)) : guid) + "}\\";
      v.disk = spec.number;
      v.partition = s.number;
      v.offset = s.offset;
      v.length = s.length;
      v.image = spec.image;
      if (vs) {
        v.letters = vs->letters;
        v.label = vs->label;
        v.inUse = vs->inUse;
      }
      v.journal = machine::JournalPath(spec.image, s.number);
      st.volumes.push_back(std::move(v));
    }
    st.disks.push_back(std::move(d));
  }
  return st;
}

namespace {
std::string bootText(std::span<const uint8_t> b, size_t at, size_t n) {
  return std::string(base::TrimSpace(base::AsText(b.subspan(at, n))));
}
}  // namespace

std::string FileSystemOf(std::span<const uint8_t> b) {
  if (b.size() < 512) return "";
  if (bootText(b, 3, 8) == "NTFS") return "NTFS";
  if (bootText(b, 82, 8) == "FAT32") return "FAT32";
  // The prefix matches both "FAT12" and "FAT16".
  if (bootText(b, 54, 8).starts_with("FAT1")) return "FAT";
  if (bootText(b, 3, 8) == "EXFAT") return "exFAT";
  if (bootText(b, 3, 4) == "ReFS") return "ReFS";
  return "";
}

std::string FatLabelOf(std::span<const uint8_t> b) {
  std::string fs = FileSystemOf(b);
  std::string label = fs == "FAT32" ? bootText(b, 71, 11) : fs == "FAT" ? bootText(b, 43, 11) : "";
  // "NO NAME" is what FAT formatters store when no label was given.
  return label == "NO NAME" ? "" : label;
}

std::string Upper(std::string_view s) { return base::AsciiUpper(s); }

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '\\') s.push_back('\\');
  return s;
}

const VolumeRec* VolumeByGuid(const State& st, std::string_view path) {
  std::string want = Upper(WithSlash(std::string(path)));
  for (const auto& v : st.volumes)
    if (Upper(v.guidPath) == want) return &v;
  return nullptr;
}

// Mount paths are tried on all volumes before the GUID paths.
const VolumeRec* VolumeByMount(const State& st, std::string_view mount) {
  std::string want = Upper(WithSlash(std::string(mount)));
  for (const auto& v : st.volumes)
    for (const auto& l : v.letters)
      if (Upper(WithSlash(l)) == want) return &v;
  return VolumeByGuid(st, mount);
}

}  // namespace quorvane::standin
