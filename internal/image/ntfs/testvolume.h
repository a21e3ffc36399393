// MFT records and small volumes built byte by byte, for the tests and the
// fuzz targets' seeds: the cases real volumes rarely show.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/byteorder.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs::testutil {

// These helpers overwrite bytes in place and do not grow the buffer, so the field must already lie
// inside it.
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { base::PutLe16(b.data() + at, v); }
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { base::PutLe32(b.data() + at, v); }
inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { base::PutLe64(b.data() + at, v); }
// Widens each character with a zero byte, which is right for ASCII names and makes every name take
// two bytes per character.
inline std::vector<uint8_t> Utf16(const std::string& ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  return out;
}

// Builds one MFT record; Finish applies the update sequence as NTFS writes it.
class RecordBuilder {
 public:
  // Writes the record header and leaves at_ where the first attribute goes. The size must be a
  // multiple of 512, and a base other than 0 marks an extension record of that base.
  explicit RecordBuilder(size_t size = 1024, uint16_t seq = 1, uint16_t flags = 1, uint64_t base = 0) : b_(size) {
    std::memcpy(b_.data(), "FILE", 4);
    Put16(b_, 4, 0x30);
    // Counts one sequence number plus one saved word per 512-byte sector: 3 for 1024 bytes.
    Put16(b_, 6, static_cast<uint16_t>(size / 512 + 1));
    Put64(b_, 8, 0x1234);
    Put16(b_, 0x10, seq);
    // Attributes start behind the update sequence array, rounded up to 8: for 1024 bytes the array
    // ends at 0x36, so they start at 0x38.
    at_ = (0x30 + 2 * (size / 512 + 1) + 7) & ~size_t{7};
    Put16(b_, 0x14, static_cast<uint16_t>(at_));
    Put16(b_, 0x16, flags);
    Put64(b_, 0x20, base);
  }
  // The offsets are relative to the attribute, and at_ moves on after everything is written. An
  // unnamed value of 76 bytes starts at 0x18 and gives a length of 104. The caller must see to it
  // that all attributes fit into the record.
  RecordBuilder& Resident(uint32_t type, const std::string& name, const std::vector<uint8_t>& value) {
    const size_t nameOff = 0x18, valueOff = (nameOff + 2 * name.size() + 7) & ~size_t{7};
    const size_t len = (valueOff + value.size() + 7) & ~size_t{7};
    Head(type, len, false, name, nameOff);
    Put32(b_, at_ + 0x10, static_cast<uint32_t>(value.size()));
    Put16(b_, at_ + 0x14, static_cast<uint16_t>(valueOff));
    std::copy(value.begin(), value.end(), b_.begin() + at_ + valueOff);
    at_ += len;
    return *this;
  }
  RecordBuilder& NonResident(uint32_t type, const std::string& name, int64_t startVcn, const std::vector<uint8_t>& pairs,
                             int64_t realSize, int64_t initSize, uint16_t flags = 0, uint16_t unit = 0) {
    const size_t nameOff = 0x40, pairsOff = (nameOff + 2 * name.size() + 7) & ~size_t{7};
    const size_t len = (pairsOff + pairs.size() + 1 + 7) & ~size_t{7};
    Head(type, len, true, name, nameOff);
    Put16(b_, at_ + 12, flags);
    Put64(b_, at_ + 0x10, static_cast<uint64_t>(startVcn));
    // The extent's last cluster, as NTFS writes it: where its runs end.
    int64_t endVcn = startVcn > std::numeric_limits<int64_t>::min() ? startVcn - 1 : startVcn;
    // Runs of 2 and 3 clusters from VCN 0 end at 4. Pairs that do not decode, or hold no run,
    // leave the end just before the start, except at the lowest number, where subtracting 1 would
    // overflow.
    if (auto runs = DecodeRuns(pairs, startVcn); runs && !runs->empty()) endVcn = runs->back().Vcn + runs->back().Length - 1;
    Put64(b_, at_ + 0x18, static_cast<uint64_t>(endVcn));
    Put16(b_, at_ + 0x20, static_cast<uint16_t>(pairsOff));
    Put16(b_, at_ + 0x22, unit);
    Put64(b_, at_ + 0x28, static_cast<uint64_t>(realSize));
    Put64(b_, at_ + 0x30, static_cast<uint64_t>(realSize));
    Put64(b_, at_ + 0x38, static_cast<uint64_t>(initSize));
    std::copy(pairs.begin(), pairs.end(), b_.begin() + at_ + pairsOff);
    at_ += len;
    return *this;
  }
  // Call it once, after the last attribute: a second call would save the sequence number in place
  // of the real sector ends. Without the marker the attribute list has no end sign.
  std::vector<uint8_t> Finish(bool marker = true) {
    if (marker) {
      Put32(b_, at_, 0xFFFFFFFF);
      at_ += 8;
    }
    Put32(b_, 0x18, static_cast<uint32_t>(at_));
    const uint16_t usn = 0x0707;
    Put16(b_, 0x30, usn);
    // Moves the last two bytes of each sector into the array and puts the sequence number there
    // instead. For the first sector, bytes 510 and 511 go to 0x32 and 0x33.
    for (size_t i = 1; i <= b_.size() / 512; ++i) {
      b_[0x30 + 2 * i] = b_[i * 512 - 2];
      b_[0x30 + 2 * i + 1] = b_[i * 512 - 1];
      Put16(b_, i * 512 - 2, usn);
    }
    return b_;
  }

 private:
  void Head(uint32_t type, size_t len, bool nonResident, const std::string& name, size_t nameOff) {
    Put32(b_, at_, type);
    Put32(b_, at_ + 4, static_cast<uint32_t>(len));
    b_[at_ + 8] = nonResident;
    // The name length is stored in characters and in one byte, so a name may have at most 255.
    b_[at_ + 9] = static_cast<uint8_t>(name.size());
    Put16(b_, at_ + 10, static_cast<uint16_t>(nameOff));
    auto n = Utf16(name);
    std::copy(n.begin(), n.end(), b_.begin() + at_ + nameOff);
  }
  std::vector<uint8_t> b_;
  size_t at_;
};

// The name follows 66 fixed bytes, of which those not set here stay zero.
inline std::vector<uint8_t> FileNameValue(uint64_t parent, const std::string& name, uint8_t ns, int64_t modified = 77) {
  std::vector<uint8_t> v(66);
  Put64(v, 0, parent);
  Put64(v, 16, static_cast<uint64_t>(modified));
  v[64] = static_cast<uint8_t>(name.size());
  v[65] = ns;
  auto n = Utf16(name);
  v.insert(v.end(), n.begin(), n.end());
  return v;
}

// Mapping pairs of (lcn, length) runs; lcn -1 is sparse.
inline std::vector<uint8_t> Pairs(std::span<const std::pair<int64_t, int64_t>> runs) {
  std::vector<uint8_t> out;
  // Offsets are stored as the distance from the previous run that has a place on disk; sparse runs
  // leave it unchanged.
  int64_t prev = 0;
  for (auto [lcn, len] : runs) {
    std::vector<uint8_t> l, o;
    for (uint64_t v = static_cast<uint64_t>(len); v; v >>= 8) l.push_back(static_cast<uint8_t>(v));
    if (lcn >= 0) {
      int64_t d = lcn - prev;
      prev = lcn;
      // Runs at least once, because a run without offset bytes would be read as sparse. It stops
      // when the remaining bits merely repeat the sign: a distance of 200 takes C8 00, as C8 alone
      // would mean -56.
      do {
        o.push_back(static_cast<uint8_t>(d));
        d >>= 8;
      } while (!((d == 0 && !(o.back() & 0x80)) || (d == -1 && (o.back() & 0x80))));
    }
    // The low half holds the number of length bytes, the high half that of offset bytes. A first
    // run {20, 2} becomes 11 02 14, and a sparse run of 3 clusters 01 03.
    out.push_back(static_cast<uint8_t>(l.size() | (o.size() << 4)));
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), o.begin(), o.end());
  }
  out.push_back(0);
  return out;
}

// Lets callers pass a braced list, from which the span parameter cannot be deduced; the list lives
// until the call ends.
inline std::vector<uint8_t> Pairs(std::initializer_list<std::pair<int64_t, int64_t>> runs) {
  return Pairs(std::span<const std::pair<int64_t, int64_t>>(runs.begin(), runs.size()));
}

// Records whose $DATA extent starts at a negative cluster, as a fuzzer
// found them: once at the lowest 64-bit number, once just below zero.
inline std::vector<std::vector<uint8_t>> NegativeVcnRecords() {
  std::vector<std::vector<uint8_t>> out;
  for (int64_t start : {std::numeric_limits<int64_t>::min(), int64_t{-9}}) {
    out.push_back(RecordBuilder()
                      .Resident(kAttrFileName, "", FileNameValue(5, "neg", 1))
                      .NonResident(kAttrData, "", start, Pairs({{20, 2}, {-1, 3}}), 1 << 20, 1 << 20)
                      .Finish());
  }
  return out;
}

// A small volume in memory: 4096-byte clusters, 1024-byte records.
class MemVolume {
 public:
  static constexpr int64_t kCluster = 4096;
  // Fills in just the boot sector: 8 sectors of 512 bytes make a cluster, and 0xF6, read as -10,
  // means records of 2 to the power of 10 bytes.
  explicit MemVolume(size_t clusters = 256) : bytes(clusters * kCluster) {
    std::memcpy(bytes.data() + 3, "NTFS    ", 8);
    Put16(bytes, 11, 512);
    bytes[13] = 8;
    Put64(bytes, 0x30, 4);
    bytes[0x40] = 0xF6;
  }
  // The MFT at the given runs (clusters), `records` records in use.
  void SetMFT(std::initializer_list<std::pair<int64_t, int64_t>> runs, int64_t records) {
    // Must be set before PutRecord, which finds each record's place through these runs. The first
    // run must not be sparse, since the boot sector points to it.
    mft = runs;
    auto rec0 = RecordBuilder().NonResident(kAttrData, "", 0, Pairs(runs), records * 1024, records * 1024).Finish();
    Put64(bytes, 0x30, static_cast<uint64_t>(runs.begin()->first));
    PutRecord(0, rec0);
  }
  // Writes record n at its place in the MFT's data.
  void PutRecord(int64_t n, const std::vector<uint8_t>& rec) {
    // Each byte is mapped on its own, so a record may cross from one run to the next. With the
    // runs {10, 1} and {20, 1}, record 5 starts at byte 5120, which is 1024 bytes into cluster 20.
    // Bytes that fall into a sparse run or behind the last run are dropped.
    for (size_t i = 0; i < rec.size(); ++i) {
      const int64_t pos = n * 1024 + static_cast<int64_t>(i);
      int64_t vcn = 0;
      for (auto [lcn, len] : mft) {
        if (pos / kCluster < vcn + len) {
          if (lcn >= 0) bytes[(lcn + pos / kCluster - vcn) * kCluster + pos % kCluster] = rec[i];
          break;
        }
        vcn += len;
      }
    }
  }
  void PutCluster(int64_t lcn, const std::vector<uint8_t>& data) {
    std::copy(data.begin(), data.end(), bytes.begin() + lcn * kCluster);
  }
  std::shared_ptr<Volume> Open() {
    // The reader looks at bytes without owning them, and each Open replaces the previous reader.
    reader = std::make_unique<BytesReader>(bytes);
    auto v = Volume::Open(*reader);
    if (!v) error = v.error().Message();
    return v ? *v : nullptr;
  }
  std::vector<uint8_t> bytes;
  std::vector<std::pair<int64_t, int64_t>> mft;
  std::unique_ptr<BytesReader> reader;
  std::string error;  // why the last Open failed
};

}  // namespace quorvane::ntfs::testutil
