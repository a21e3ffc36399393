// A read-only NTFS reader over any random-access byte source holding one
// volume from its first byte. It never writes, never caches across calls and
// never asks the operating system about the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/image/ntfs/errors.h"
#include "internal/image/ntfs/source.h"

namespace quorvane::ntfs {

inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrSecurityDescriptor = 0x50;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrReparsePoint = 0xC0;

inline constexpr uint64_t kRootRecord = 5;
// The record number in a file reference; the top 16 bits are its sequence number.
inline constexpr uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;
inline constexpr uint64_t kSecureRecord = 9;

// One data run: clusters [Vcn, Vcn+Length) of an attribute lie at Lcn on the
// volume; Lcn -1 is a sparse run without clusters.
struct Run {
  int64_t Vcn = 0;
  int64_t Lcn = 0;
  int64_t Length = 0;
  bool operator==(const Run&) const = default;
};

struct Attribute {
  uint32_t Type = 0;
  std::string Name;  // UTF-8; empty for an unnamed attribute
  bool NonResident = false;
  uint16_t Flags = 0;  // 0x0001 compressed, 0x4000 encrypted, 0x8000 sparse
  // Resident attributes: a view into the buffer the record was parsed from.
  std::span<const uint8_t> Value;
  // Non-resident attributes.
  int64_t StartVcn = 0;
  int64_t EndVcn = 0;
  std::vector<Run> Runs;
  int64_t AllocatedSize = 0;
  int64_t RealSize = 0;
  int64_t InitializedSize = 0;
  uint16_t CompressionUnit = 0;  // log2 of the clusters per compression unit
};

// The name space of a DOS alias: the 8.3 short form of a name the file
// also has in full.
inline constexpr uint8_t kNamespaceDos = 2;

// The content of one resident $FILE_NAME attribute.
struct FileName {
  uint64_t Parent = 0;  // file reference: record in the low 48 bits, sequence in the high 16
  std::string Name;
  uint8_t Namespace = 0;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
  int64_t Created = 0;
  int64_t Modified = 0;
  int64_t Size = 0;
};

struct Record {
  uint64_t Number = 0;
  uint16_t Sequence = 0;
  uint64_t LSN = 0;
  uint16_t Flags = 0;  // 0x0001 in use, 0x0002 directory
  uint64_t Base = 0;   // the number of an extension record's base record (no sequence); 0 for a base record
  std::vector<Attribute> Attributes;
  // Keeps the bytes that resident values point into, when the record owns them.
  std::shared_ptr<const std::vector<uint8_t>> Storage;

  bool InUse() const { return Flags & 0x0001; }
  bool Directory() const { return Flags & 0x0002; }
  std::vector<FileName> Names() const;
  // Changes with the flags, the sequence number and the placement of the
  // non-resident attributes; not with resident content.
  uint64_t Fingerprint() const;
};

// The short description of a file that the catalogs store.
struct Info {
  uint64_t Record = 0;
  uint64_t Parent = 0;  // the parent's record number (48 bits)
  uint16_t Sequence = 0;
  std::string Name;
  bool Directory = false;
  int64_t Size = 0;
  int64_t Modified = 0;  // FILETIME
  bool Reparse = false;
  uint32_t ReparseTag = 0;
  bool operator==(const Info&) const = default;
};

// One data stream of a file.
struct Stream {
  std::string Name;  // empty for the file's main content
  int64_t Size = 0;
  std::span<const uint8_t> Resident;  // content of a resident stream
  bool IsResident = false;
  std::vector<Run> Runs;  // all extents' runs, in VCN order
  bool Compressed = false;
  int64_t CompUnit = 0;  // clusters per compression unit
  int64_t Init = 0;      // initialized length; beyond it the content is zeros
  // Keeps the record bytes that Resident points into.
  std::shared_ptr<const std::vector<uint8_t>> Storage;
};

// Security ID to self-relative security descriptor bytes.
using DescriptorTable = std::map<uint32_t, std::vector<uint8_t>>;

class Volume {
 public:
  // Opens the volume on `source`, which must outlive the volume.
  [[nodiscard]] static base::Result<std::shared_ptr<Volume>> Open(const ReaderAt& source);

  int64_t ClusterSize = 0;
  int RecordSize = 0;
  int SectorSize = 0;
  int64_t Records = 0;
  // Called by ReadMFT with every chunk it reads (volume byte offset, bytes
  // as read), before any record in it is parsed.
  std::function<void(int64_t offset, std::span<const uint8_t> bytes)> RawHook;

  // Walks every MFT record in number order. Record n is the one at byte
  // n × RecordSize of the MFT's data; records in sparse parts of the MFT are
  // passed over. A record that does not parse reaches `fn` as nullptr. The
  // record's resident values live only until `fn` returns.
  [[nodiscard]] base::Status ReadMFT(const std::function<base::Status(uint64_t, const ntfs::Record*)>& fn) const;

  // One record by number, read through the MFT's runs.
  [[nodiscard]] base::Result<ntfs::Record> Record(int64_t number) const;

  // The data streams of a file, gathered over its attribute list: the
  // unnamed stream first, then the named ones in order of first appearance.
  [[nodiscard]] base::Result<std::vector<Stream>> Streams(const ntfs::Record& record) const;

  // Writes a stream's whole content (exactly Size bytes) to `out`.
  [[nodiscard]] base::Status ReadStream(ByteSink& out, const Stream& stream) const;

  // The table of shared security descriptors ($Secure:$SDS).
  [[nodiscard]] base::Result<DescriptorTable> SecurityDescriptors() const;
  // The security descriptor of one file: its own attribute, else the
  // table's entry for the security ID of its standard information.
  [[nodiscard]] base::Result<std::vector<uint8_t>> Descriptor(const ntfs::Record& record,
                                                              const DescriptorTable& table) const;

  // Reads bytes [offset, offset+dst.size()) of a non-resident attribute
  // through its runs (sorted first when they are out of order). A range
  // not covered by the runs, or runs that overlap, is damage.
  [[nodiscard]] base::Status ReadRuns(std::span<const Run> runs, std::span<uint8_t> dst, int64_t offset) const;

 private:
  explicit Volume(const ReaderAt& source) : source_(&source) {}
  base::Status readCompressed(ByteSink& out, const Stream& stream) const;
  // ReadRuns over runs known to be in order, so callers that read one
  // stream piece by piece check it once.
  base::Status readRuns(std::span<const Run> runs, std::span<uint8_t> dst, int64_t offset) const;

  const ReaderAt* source_;
  std::vector<Run> mftRuns_;
};

// Whether runs are in VCN order without overlaps, from VCN 0 up without
// overflow: the form every reading of runs needs.
bool RunsInOrder(std::span<const Run> runs);
// Puts runs gathered from several extents (which may come out of order) in
// VCN order; runs that overlap are damage.
[[nodiscard]] base::Status SortRuns(std::vector<Run>& runs);
// The run holding a cluster in runs that are in order (binary search).
const Run* FindRun(std::span<const Run> runs, int64_t vcn);

// Parses one MFT record, applying the update-sequence fixups in place.
// Resident values are views into `bytes`.
[[nodiscard]] base::Result<Record> ParseRecord(std::span<uint8_t> bytes, uint64_t number, int sectorSize);
// The same, into an existing record whose buffers are reused (for walks).
[[nodiscard]] base::Status ParseRecordInto(Record& out, std::span<uint8_t> bytes, uint64_t number);

// Decodes a mapping-pairs array into runs starting at `firstVcn`.
[[nodiscard]] base::Result<std::vector<Run>> DecodeRuns(std::span<const uint8_t> pairs, int64_t firstVcn);

// The catalog description of a record, or nullopt when it has no usable name.
std::optional<Info> Describe(const Record& record);

// The shared descriptors of a $SDS stream's bytes.
DescriptorTable ParseSDS(std::span<const uint8_t> sds);

// Writes the content of a WOF-compressed file (the stream
// "WofCompressedData") of `size` uncompressed bytes.
[[nodiscard]] base::Status ReadWof(int algorithm, int64_t size, std::span<const uint8_t> data, ByteSink& out);

// UTF-16LE to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::span<const uint8_t> utf16le);

}  // namespace quorvane::ntfs
