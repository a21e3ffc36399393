// The reader against real volumes made by mkntfs and filled by ntfs-3g,
// compared with ntfsls, ntfsinfo, ntfs-3g's own ACLs and the source bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/base/process.h"
#include "internal/image/ntfs/testutil.h"
#include "internal/image/ntfs/volume.h"

namespace quorvane::ntfs {
namespace {

namespace fs = std::filesystem;

// Gives two lower-case digits with the high half first, so 0xAF becomes "af". The ACL test
// compares the joined text with the hex in acl.txt as a string, so both the case and the leading
// zero matter.
std::string HexByte(uint8_t b) {
  static const char* d = "0123456789abcdef";
  return {d[b >> 4], d[b & 15]};
}

// Volume::Open is given a reference to the object that source owns. Members are destroyed in
// reverse order, so declaring source ahead of volume lets it outlive this handle to the volume.
struct Opened {
  std::string dir;
  std::unique_ptr<ReaderAt> source;
  std::shared_ptr<Volume> volume;
  std::map<uint64_t, Info> infos;                                 // in-use base records with a name
  std::map<uint64_t, std::map<std::string, uint64_t>> children;  // parent -> name -> record
};

// The parameter names a folder under testutil::Volumes() that holds vol.img, the src tree it was
// filled from and the text output of the other tools. gtest builds a new fixture for each test, so
// each one opens the image and walks the MFT again.
class RealVolume : public ::testing::TestWithParam<std::string> {
 protected:
  // A fatal failure in here makes gtest skip the test body, so the tests may use v_.volume without
  // checking it.
  void SetUp() override {
    const std::string root = testutil::Volumes();
    ASSERT_FALSE(root.empty());
    v_.dir = root + "/" + GetParam();
    auto src = OpenFileSource(v_.dir + "/vol.img");
    ASSERT_TRUE(src) << src.error().Message();
    v_.source = std::move(*src);
    auto vol = Volume::Open(*v_.source);
    ASSERT_TRUE(vol) << vol.error().Message();
    v_.volume = *vol;
    // ntfs-3g moves the names of a file whose record overflows into its
    // extension records; Describe of the base record then has no name, so
    // the tree takes those names from the extension records.
    std::map<uint64_t, Info> fromExtensions;
    // Null records, records not in use and records that Describe rejects are passed over with Ok,
    // because one of them is no reason to end the walk.
    auto st = v_.volume->ReadMFT([&](uint64_t n, const Record* r) -> base::Status {
      if (!r || !r->InUse()) return base::Ok();
      auto info = Describe(*r);
      if (!info) return base::Ok();
      // A non-zero Base marks an extension record. Its Info is refiled under the base record's
      // number, so that it stands for the file; emplace keeps the first one found and ignores
      // those of later extensions.
      if (r->Base != 0) {
        info->Record = r->Base;
        fromExtensions.emplace(r->Base, *info);
      } else {
        v_.infos[n] = *info;
      }
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
    // This waits until the walk is over, because an extension record can come before or after its
    // base. emplace leaves an entry that is already there, so a name found in the base record
    // itself wins.
    for (auto& [n, info] : fromExtensions) v_.infos.emplace(n, info);
    for (const auto& [n, info] : v_.infos) {
      // The root is its own parent in NTFS. Entering it would make it one of its own children.
      if (n != kRootRecord) v_.children[info.Parent][info.Name] = n;
    }
  }

  // The record of a path below the root ("plain/f1.bin"), or -1.
  int64_t Lookup(const std::string& rel) {
    // Goes down one path part at a time through v_.children, starting at the root: "plain/f1.bin"
    // looks up "plain" under the root, then "f1.bin" under the record found. Parts must match in
    // case, and an empty path gives the root itself.
    uint64_t at = kRootRecord;
    std::stringstream ss(rel);
    std::string part;
    while (std::getline(ss, part, '/')) {
      auto it = v_.children[at].find(part);
      if (it == v_.children[at].end()) return -1;
      at = it->second;
    }
    return static_cast<int64_t>(at);
  }

  // Reads one stream whole; an empty streamName means the unnamed data stream. ASSERT macros need
  // a function returning void, so problems are reported with EXPECT and ADD_FAILURE, and an empty
  // result can mean either a failure or an empty stream.
  std::vector<uint8_t> Content(const std::string& rel, const std::string& streamName) {
    const int64_t n = Lookup(rel);
    EXPECT_GE(n, 0) << rel;
    if (n < 0) return {};
    auto rec = v_.volume->Record(n);
    EXPECT_TRUE(rec) << rel;
    auto streams = v_.volume->Streams(*rec);
    EXPECT_TRUE(streams) << rel;
    for (const Stream& s : *streams) {
      if (s.Name != streamName) continue;
      BytesSink w;
      auto st = v_.volume->ReadStream(w, s);
      EXPECT_TRUE(st) << rel << ": " << st.error().Message();
      // The sink must end up with exactly the stated size, holes of a sparse stream included.
      EXPECT_EQ(static_cast<int64_t>(w.bytes.size()), s.Size) << rel;
      return w.bytes;
    }
    ADD_FAILURE() << rel << " has no stream '" << streamName << "'";
    return {};
  }

  // Returns a copy of the stream's description (runs, size, flags) without reading its data, for
  // tests that look at the layout. The copy stays valid after the local list of streams is gone.
  Stream StreamOf(const std::string& rel, const std::string& name = "") {
    auto rec = v_.volume->Record(Lookup(rel));
    EXPECT_TRUE(rec) << rel;
    if (!rec) return {};
    auto streams = v_.volume->Streams(*rec);
    EXPECT_TRUE(streams);
    for (const Stream& s : *streams) {
      if (s.Name == name) return s;
    }
    ADD_FAILURE() << rel << " has no stream '" << name << "'";
    return {};
  }

  Opened v_;
};

// Parses the number after the first place where key occurs. stoll skips blanks and stops at the
// first character that is no digit, so "Cluster Size: 4096 (x)" gives 4096. A missing key fails
// the test and gives -1.
int64_t InfoValue(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << key;
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

TEST_P(RealVolume, GeometryMatchesNtfsinfo) {
  std::ifstream f(v_.dir + "/ntfsinfo.txt");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(v_.volume->ClusterSize, InfoValue(text, "Cluster Size: "));
  EXPECT_EQ(v_.volume->RecordSize, InfoValue(text, "MFT Record Size: "));
  EXPECT_EQ(v_.volume->SectorSize, InfoValue(text, "Sector Size: "));
}

// Every entry ntfsls lists is found under the same record number, name and
// parent; and the walk finds nothing in use that ntfsls does not list.
TEST_P(RealVolume, TreeMatchesNtfsls) {
  std::ifstream f(v_.dir + "/ntfsls.txt");
  std::string line, dirPath;
  // Maps a full path to its record number, seeded with the root. A folder has to be listed as an
  // entry before its own heading comes up, or the ASSERT on dirPath below fails.
  std::map<std::string, uint64_t> dirRecord{{"/", kRootRecord}};
  std::set<uint64_t> listed{kRootRecord};
  int entries = 0;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    // A heading is a path followed by a colon: "/plain:" sets dirPath to "/plain", and "/:" sets
    // it to "/". Entry lines begin with a record number, so they can't be taken for one.
    if (line.back() == ':' && line[0] == '/') {
      dirPath = line.substr(0, line.size() - 1);
      continue;
    }
    std::istringstream ls(line);
    uint64_t rec;
    ls >> rec;
    std::string name;
    // Takes the rest of the line instead of one word, so names with blanks inside stay whole. The
    // blanks between number and name are then cut off.
    std::getline(ls, name);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "." || name == "..") continue;
    ASSERT_TRUE(dirRecord.count(dirPath)) << dirPath;
    const uint64_t parent = dirRecord[dirPath];
    // The root counts as an empty prefix here, so its child becomes "/plain" and not "//plain".
    // Files are entered as well, although just the folders are looked up later.
    dirRecord[(dirPath == "/" ? "" : dirPath) + "/" + name] = rec;
    listed.insert(rec);
    ++entries;
    auto it = v_.infos.find(rec);
    ASSERT_NE(it, v_.infos.end()) << name;
    EXPECT_EQ(it->second.Name, name);
    EXPECT_EQ(it->second.Parent, parent) << name;
  }
  // Without this lower bound, a missing or empty listing would pass the loop with nothing
  // compared.
  EXPECT_GT(entries, 200);
  for (const auto& [rec, info] : v_.infos) {
    // $Extend's members and the files of folders below it are listed too;
    // only records 12 to 15 (reserved, unnamed or not in use) are exempt.
    if (rec >= 12 && rec < 16) continue;
    EXPECT_TRUE(listed.count(rec)) << "record " << rec << " " << info.Name;
  }
}

TEST_P(RealVolume, ContentsMatchSources) {
  const fs::path src = v_.dir + "/src";
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), src).string();
    // Files of the overlay filter need ReadWof before they can be compared; WofFilesReadBack does
    // that.
    if (rel.ends_with(".wofdata") || rel.starts_with("wof/")) continue;
    std::string stream;
    // An "@" in a source file's name separates the file from the stream: "streams/host.txt@big"
    // holds the bytes of stream "big" of "streams/host.txt".
    if (auto at = rel.find('@'); at != std::string::npos) {
      stream = rel.substr(at + 1);
      rel = rel.substr(0, at);
    }
    SCOPED_TRACE(rel + ":" + stream);
    const auto want = testutil::ReadBytes(e.path().string());
    const auto got = Content(rel, stream);
    ASSERT_EQ(got.size(), want.size());
    // Comparing inside ASSERT_TRUE reports a mismatch without printing the two vectors; the sizes
    // were compared just before, with their values shown.
    ASSERT_TRUE(got == want);
    // Info.Size is compared for the unnamed stream alone. streams/many.txt is left out because it
    // has an attribute list, so the one record behind its Info need not hold that stream's size.
    if (stream.empty() && rel != "streams/many.txt") {
      EXPECT_EQ(v_.infos[static_cast<uint64_t>(Lookup(rel))].Size, static_cast<int64_t>(want.size()));
    }
    ++files;
  }
  EXPECT_GT(files, 100);
}

TEST_P(RealVolume, LayoutsTheTestsRelyOn) {
  // The fragmented file has several runs, the sparse file sparse runs, the
  // file with many streams an attribute list.
  EXPECT_GT(StreamOf("frag/big.bin").Runs.size(), 1u);
  const Stream sparse = StreamOf("sparse/holes.bin");
  // A negative Lcn marks a hole: the run has a length but no clusters on disk.
  EXPECT_TRUE(std::any_of(sparse.Runs.begin(), sparse.Runs.end(), [](const ntfs::Run& r) { return r.Lcn < 0; }));
  auto rec = v_.volume->Record(Lookup("streams/many.txt"));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(std::any_of(rec->Attributes.begin(), rec->Attributes.end(),
                          [](const Attribute& a) { return a.Type == kAttrAttributeList; }));
  auto streams = v_.volume->Streams(*rec);
  ASSERT_TRUE(streams);
  // The unnamed stream comes first, followed by 60 named ones beginning with s00.
  ASSERT_EQ(streams->size(), 61u);
  EXPECT_EQ((*streams)[0].Name, "");
  EXPECT_EQ((*streams)[1].Name, "s00");
  // NTFS compresses only on volumes with clusters of up to 4096 bytes. A unit is 16 clusters,
  // which is 8 KiB at 512 bytes per cluster and 64 KiB at 4096.
  if (v_.volume->ClusterSize <= 4096) {
    const Stream comp = StreamOf("comp/text.txt");
    EXPECT_TRUE(comp.Compressed);
    EXPECT_EQ(comp.CompUnit, 16);
  }
}

// ntfs-3g's own reader agrees on files of every kind.
TEST_P(RealVolume, ContentsMatchNtfscat) {
  std::vector<std::string> files = {"frag/big.bin", "sparse/holes.bin", "plain/f700.bin", "streams/host.txt"};
  if (v_.volume->ClusterSize <= 4096) files.insert(files.end(), {"comp/text.txt", "comp/mixed.bin", "comp/zeros.bin"});
  for (const std::string& rel : files) {
    // Needs the ntfscat program on the machine; a failed start and a non-zero exit code both end
    // the test here.
    auto r = base::RunProcess({"ntfscat", v_.dir + "/vol.img", "/" + rel});
    ASSERT_TRUE(r && r->exitCode == 0) << "ntfscat " << rel << " (install ntfs-3g)";
    const auto ours = Content(rel, "");
    EXPECT_TRUE(std::string(ours.begin(), ours.end()) == r->out) << rel;
  }
  // The -n option selects a named stream. The unnamed stream of the same file was compared in the
  // loop above.
  auto r = base::RunProcess({"ntfscat", "-n", "big", v_.dir + "/vol.img", "/streams/host.txt"});
  ASSERT_TRUE(r && r->exitCode == 0);
  const auto ours = Content("streams/host.txt", "big");
  EXPECT_TRUE(std::string(ours.begin(), ours.end()) == r->out);
}

// The walk numbers each record by its place in the MFT's data, as Record does.
TEST_P(RealVolume, WalkAgreesWithRecordAndHook) {
  const Volume& vol = *v_.volume;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> chunks;
  // Collects what the walk reads. The bytes are copied, so the comparison after the walk does not
  // depend on the span's buffer still being there.
  v_.volume->RawHook = [&](int64_t off, std::span<const uint8_t> bytes) {
    chunks.emplace_back(off, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  };
  std::map<uint64_t, uint64_t> prints;
  int64_t handed = 0;
  auto st = vol.ReadMFT([&](uint64_t n, const Record* r) -> base::Status {
    // Numbers must come as 0, 1, 2 and so on without gaps. Null records count too, but get no
    // entry in prints.
    EXPECT_EQ(static_cast<int64_t>(n), handed);
    ++handed;
    if (r) prints[n] = r->Fingerprint();
    return base::Ok();
  });
  // The hook refers to chunks, a local of this test, while the volume belongs to the fixture and
  // lives longer. Clearing it also keeps the Record calls below from adding chunks.
  v_.volume->RawHook = nullptr;
  ASSERT_TRUE(st);
  EXPECT_EQ(handed, vol.Records);
  int64_t hooked = 0;
  for (const auto& [off, bytes] : chunks) {
    std::vector<uint8_t> direct(bytes.size());
    // Reading the image at the reported offset must give the same bytes, so the hook has to pass
    // image offsets and data as it stands on disk.
    ASSERT_TRUE(ReadRange(*v_.source, direct, off));
    EXPECT_TRUE(direct == bytes);
    hooked += static_cast<int64_t>(bytes.size());
  }
  // The total must be the exact size of all records, so a part left out or read twice shows up
  // here.
  EXPECT_EQ(hooked, vol.Records * vol.RecordSize);
  for (int64_t n = 0; n < vol.Records; n += 7) {
    auto r = vol.Record(n);
    // A record the walk handed over as null must also fail when it is fetched by number.
    if (!prints.count(static_cast<uint64_t>(n))) {
      EXPECT_FALSE(r) << n;
      continue;
    }
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->Fingerprint(), prints[static_cast<uint64_t>(n)]) << n;
  }
  // Valid numbers end at Records - 1: with 256 records, 255 is the last and 256 must give
  // ErrNoSuchRecord.
  EXPECT_TRUE(vol.Record(vol.Records).error().Is(ErrNoSuchRecord));
}

// Volumes made with ntfs-3g's permissions option (ACLs set by chmod).
class AclVolume : public RealVolume {};

TEST_P(AclVolume, SecurityDescriptorsMatchNtfs3g) {
  std::ifstream f(v_.dir + "/acl.txt");
  ASSERT_TRUE(f.good());
  auto table = v_.volume->SecurityDescriptors();
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_GE(table->size(), 5u);
  std::string rel, hex;
  int n = 0;
  // Each line holds a path and the expected descriptor in hex. Reading with >> splits at blanks,
  // so the paths must not contain any.
  while (f >> rel >> hex) {
    auto rec = v_.volume->Record(Lookup(rel));
    ASSERT_TRUE(rec) << rel;
    auto sd = v_.volume->Descriptor(*rec, *table);
    ASSERT_TRUE(sd) << rel << ": " << sd.error().Message();
    std::string got;
    for (uint8_t b : *sd) got += HexByte(b);
    EXPECT_EQ(got, hex) << rel;
    ++n;
  }
  // Exact, so that a listing that is cut short or fails to parse can't pass unnoticed.
  EXPECT_EQ(n, 5);
}

// The volume with files compressed by the overlay filter: WofCompressedData
// streams of wimlib chunks with the WOF reparse point set through ntfs-3g.
class WofVolume : public RealVolume {};

TEST_P(WofVolume, WofFilesReadBack) {
  std::ifstream f(v_.dir + "/wof.txt");
  ASSERT_TRUE(f.good());
  std::string rel;
  int alg;
  int64_t size;
  int n = 0;
  // Each line gives the path, the algorithm number for ReadWof and the size of the file once
  // decompressed.
  while (f >> rel >> alg >> size) {
    SCOPED_TRACE(rel);
    const auto info = v_.infos[static_cast<uint64_t>(Lookup(rel))];
    EXPECT_TRUE(info.Reparse);
    EXPECT_EQ(info.ReparseTag, 0x80000017u);
    const auto data = Content(rel, "WofCompressedData");
    BytesSink w;
    auto st = ReadWof(alg, size, data, w);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(w.bytes == testutil::ReadBytes(v_.dir + "/src/" + rel));
    ++n;
  }
  EXPECT_EQ(n, 8);
}

// gtest runs a TEST_P case for the fixture it is declared under, so AclVolume and WofVolume
// inherit the setup but do not repeat the RealVolume cases.
INSTANTIATE_TEST_SUITE_P(Volumes, RealVolume, ::testing::Values("c512", "c2048", "c4096", "c65536"));
INSTANTIATE_TEST_SUITE_P(Volumes, AclVolume, ::testing::Values("c512", "c4096"));
INSTANTIATE_TEST_SUITE_P(Volumes, WofVolume, ::testing::Values("c4096"));

}  // namespace
}  // namespace quorvane::ntfs
