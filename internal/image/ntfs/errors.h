// The fixed error values of the NTFS reader and its formats.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/reader_at.h"

namespace quorvane::ntfs {

inline constexpr base::Sentinel ErrNotNTFS{"ntfs: not an NTFS volume"};
inline constexpr base::Sentinel ErrBootSector{"ntfs: implausible boot sector"};
inline constexpr base::Sentinel ErrNoMFTRuns{"ntfs: $MFT has no data runs"};
inline constexpr base::Sentinel ErrDamagedRecord{"ntfs: damaged MFT record"};
inline constexpr base::Sentinel ErrNoSuchRecord{"ntfs: no such record"};
inline constexpr base::Sentinel ErrDamagedCompressed{"ntfs: damaged compressed data"};
inline constexpr base::Sentinel ErrUnknownWof{"ntfs: unknown WOF algorithm"};
inline constexpr base::Sentinel ErrDamagedWof{"ntfs: damaged WOF data"};
inline constexpr base::Sentinel ErrXpressData{"ntfs: damaged XPRESS data"};
inline constexpr base::Sentinel ErrXpressLengths{"ntfs: damaged XPRESS code lengths"};
inline constexpr base::Sentinel ErrLzxData{"ntfs: damaged LZX data"};
// A file whose data the file system encrypted (EFS): its bytes are no use here.
inline constexpr base::Sentinel ErrEncrypted{"ntfs: the file is encrypted (EFS)"};
inline constexpr base::Sentinel ErrNoDescriptor{"ntfs: the file has no security descriptor"};
inline constexpr base::Sentinel ErrNotCatalog{"ntfs: not a catalog"};
inline constexpr base::Sentinel ErrDamagedCatalog{"ntfs: damaged catalog"};
inline constexpr base::Sentinel ErrNotSnapshot{"ntfs: not a catalog snapshot"};
inline constexpr base::Sentinel ErrDamagedSnapshot{"ntfs: damaged catalog snapshot"};
// A byte source that ends before the range asked for: the tree's one
// end-of-data sentinel, which ReadRange shows as kShortReadText.
inline constexpr const base::Sentinel& ErrShortRead = base::ErrEndOfData;
inline constexpr std::string_view kShortReadText = "ntfs: short read from the volume";

}  // namespace quorvane::ntfs
