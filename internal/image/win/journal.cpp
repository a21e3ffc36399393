/*
 * Reads a volume's NTFS change journal by device-control calls: a query gives its ID and bounds,
 * and a walk passes the records between two USNs to a callback. The walk takes the ID and
 * positions in the form a query returns them, and succeeds only on reaching `to`. When it fails,
 * the callback may already have received records, so the status decides what they are worth.
 */
#include "internal/image/win/journal.h"

#include <fmt/format.h>

#include <string>

#include "internal/image/win/device.h"
#include "internal/image/win/le.h"

namespace quorvane::win {

namespace {

constexpr size_t kRecordFixed = 60;

// With the trailing backslash the path would name the root folder, not the volume itself.
base::Result<std::unique_ptr<Device>> openVolume(std::string_view volume) {
  std::string path(volume);
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return OpenDevice(path, false);
}

}  // namespace

base::Result<Journal> QueryJournal(std::string_view volume) {
  QV_ASSIGN(auto dev, openVolume(volume));
  IoctlResult r = ioctl(dev->Handle(), FSCTL_QUERY_USN_JOURNAL, {}, 80);
  if (r.err == kErrorJournalNotActive || r.err == kErrorJournalDeleteInProgress) return base::Fail(ErrNoJournal);
  if (!r.ok()) return base::Fail(SysError(r.err));
  if (r.out.size() < 24) return base::Failf("win: short journal data");
  return Journal{le::U64(r.out, 0), le::I64(r.out, 8), le::I64(r.out, 16)};
}

base::Status ReadJournal(std::string_view volume, uint64_t id, int64_t from, int64_t to,
                         const JournalRecordFn& record) {
  QV_ASSIGN(auto dev, openVolume(volume));
  std::vector<uint8_t> buf(1 << 20);
  // `from` is captured by reference, so the message gives the start of the failing batch, not the
  // position first asked for.
  auto damaged = [&](const std::string& why) {
    return base::Fail(base::Error(ErrJournalDamaged).Wrap(why).WrapAs(
        fmt::format("{}: {} (from {} to {})", ErrJournalDamaged.Text(), why, from, to)));
  };
  while (from < to) {
    uint8_t in[40] = {};
    le::Put64(in, 0, static_cast<uint64_t>(from));
    le::Put32(in, 8, 0xFFFFFFFF);
    // The wait fields in between stay zero, so a read at the journal's end returns instead of
    // blocking.
    le::Put64(in, 32, id);
    uint32_t returned = 0;
    uint32_t err = sys::DeviceIoControl(dev->Handle(), FSCTL_READ_USN_JOURNAL, in, buf, returned);
    if (err == kErrorJournalEntryDeleted) return base::Fail(ErrJournalGone);
    if (err != 0) return base::Fail(SysError(err));
    // The walk may end only at `to`: a reader that trusts it reuses what it did not see change.
    if (returned < 8) return damaged("no next position");
    std::span<const uint8_t> b(buf.data(), returned);
    int64_t next = le::I64(b, 0);
    size_t at = 8;
    while (at < b.size()) {
      if (b.size() - at < kRecordFixed) return damaged("a record is cut short");
      uint32_t len = le::U32(b, at);
      if (len < kRecordFixed || len > b.size() - at) return damaged("a record has a wrong length");
      uint16_t major = le::U16(b, at + 4);
      // Versions 3 and 4 carry 128-bit references, which put the USN at 40.
      size_t usnAt = major == 2 ? 24 : (major == 3 || major == 4) && len >= 48 ? 40 : 0;
      if (usnAt == 0) return damaged(fmt::format("a record of version {}", major));
      // Tested before the version is rejected, so an unsupported record at or past `to` still ends
      // the walk successfully.
      if (le::I64(b, at + usnAt) >= to) return base::Ok();
      if (major != 2) return damaged(fmt::format("a record of version {}", major));
      record(le::U64(b, at + 8), le::U64(b, at + 16), le::U32(b, at + 40));
      at += len;
    }
    // Without progress the loop would never end: at 4168, a next position of 4168 means nothing
    // more will come.
    if (next <= from) return damaged(fmt::format("the journal ends at {}", from));
    from = next;
  }
  return base::Ok();
}

}  // namespace quorvane::win
