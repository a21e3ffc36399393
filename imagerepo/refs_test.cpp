/*
 * Checks the signed refs objects and the segment-ID objects byte by byte, their names, and how
 * storing behaves under reuse, races and foreign objects. The refs tests sign a record with a
 * fixed key set, change bytes, keys or fields, and look at what parseRefs answers. The segment-ID
 * tests run writeSegIDs and readSegIDs over a memory or folder storage, with a ProbeBackend in
 * between where calls must be counted or made to fail. The programs openssl and sha256sum judge
 * signature and name independently.
 */
#include "imagerepo/refs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "imagerepo/bigendian.h"
#include "imagerepo/dir.h"
#include "imagerepo/mem.h"
#include "imagerepo/probe_backend_test.h"
#include "imagerepo/testutil.h"
#include "internal/base/file.h"
#include "internal/base/process.h"

namespace quorvane::imagerepo {
namespace {

// A fixed master key of 32 equal bytes makes runs repeatable; another fill stands for another
// device.
std::shared_ptr<const Keys> testKeys(uint32_t version = 1, uint8_t fill = 7) {
  Bytes master(32, fill);
  return *DeriveKeys(master, version);
}

// All 32 bytes are equal, so the byte order of such IDs is simply the order of v.
ID idOf(uint8_t v) {
  ID id;
  id.b.fill(v);
  return id;
}

// Partial and Seq keep their defaults, so the JSON leaves both out. The two segment names show
// both accepted shapes, plain and with a suffix.
Refs sample() {
  Refs r;
  r.Point = "p-2026_01";
  r.Device = "dev1";
  r.KeyVersion = 1;
  r.Created = "2026-12-31T08:00:00Z";
  r.SegIDs = {std::string(64, 'a'), std::string(64, 'b') + ".0123abcd"};
  return r;
}

void writeFile(const std::string& path, std::span<const uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

TEST(RefsObject, EncodesTheRecordAndRoundTrips) {
  auto k = testKeys();
  Refs r = sample();
  Bytes obj = *signRefs(*k, r);
  std::string json = R"({"format":1,"point":"p-2026_01","device":"dev1","keyVersion":1,)"
                     R"("created":"2026-12-31T08:00:00Z","segments":[")" +
                     std::string(64, 'a') + R"(",")" + std::string(64, 'b') + R"(.0123abcd"]})";
  // 8 bytes stand before the JSON, 4 of magic and 4 of length, and the 64-byte signature ends the
  // object.
  ASSERT_EQ(obj.size(), 8 + json.size() + 64);
  EXPECT_EQ(std::string(obj.begin(), obj.begin() + 4), "QVR1");
  EXPECT_EQ(getU32(obj.data() + 4), json.size());
  EXPECT_EQ(std::string(obj.begin() + 8, obj.begin() + 8 + static_cast<long>(json.size())), json);

  Refs back;
  ASSERT_TRUE(parseRefs(obj, publicKeyOf(k), back));
  EXPECT_EQ(back.Point, r.Point);
  EXPECT_EQ(back.SegIDs, r.SegIDs);
  EXPECT_FALSE(back.Partial);

  // A partial list without segments: partial and seq now appear, and the empty list is written as
  // null, which must read back as an empty list.
  Refs p;
  p.Point = "x";
  p.Device = "d";
  p.KeyVersion = 1;
  p.Created = "2026-12-31T08:15:00Z";
  p.Partial = true;
  p.Seq = 3;
  Bytes pobj = *signRefs(*k, p);
  std::string pjson(pobj.begin() + 8, pobj.end() - 64);
  EXPECT_EQ(pjson, R"({"format":1,"point":"x","device":"d","keyVersion":1,"created":"2026-12-31T08:15:00Z",)"
                   R"("partial":true,"seq":3,"segments":null})");
  Refs pback;
  ASSERT_TRUE(parseRefs(pobj, publicKeyOf(k), pback));
  EXPECT_TRUE(pback.Partial);
  EXPECT_EQ(pback.Seq, 3);
  EXPECT_TRUE(pback.SegIDs.empty());
}

TEST(RefsObject, SignatureVerifiesWithOpenssl) {
  std::string openssl = base::FindProgram("openssl");
  ASSERT_FALSE(openssl.empty()) << "openssl is needed: install the Debian package openssl";
  testutil::TempFolder dir;
  auto k = testKeys(1, 42);
  Bytes obj = *signRefs(*k, sample());
  // The signature covers everything before it, magic and length included, so the message is the
  // object less its last 64 bytes.
  size_t body = obj.size() - 64;
  // The raw public key in a SubjectPublicKeyInfo, as openssl reads it.
  Bytes der{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  auto pub = k->SignPublic();
  der.insert(der.end(), pub.begin(), pub.end());
  writeFile(dir / "pub.der", der);
  writeFile(dir / "msg", std::span<const uint8_t>(obj).first(body));
  writeFile(dir / "sig", std::span<const uint8_t>(obj).subspan(body));
  // Reads the files anew on each call, so rewriting msg below tests the same key and signature
  // against other bytes.
  auto verify = [&] {
    return base::RunProcess({openssl, "pkeyutl", "-verify", "-pubin", "-inkey", dir / "pub.der", "-keyform", "DER",
                             "-rawin", "-in", dir / "msg", "-sigfile", dir / "sig"});
  };
  auto r = verify();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0) << r->out;
  EXPECT_NE(r->out.find("Signature Verified Successfully"), std::string::npos) << r->out;

  Bytes tampered(obj.begin(), obj.begin() + static_cast<long>(body));
  // The JSON starts at byte 8, so byte 20 lies inside the signed record.
  tampered[20] ^= 1;
  writeFile(dir / "msg", tampered);
  r = verify();
  ASSERT_TRUE(r);
  EXPECT_NE(r->exitCode, 0) << "openssl must reject a changed record";
}

TEST(RefsObject, FormAndSignatureChecks) {
  auto k = testKeys();
  Bytes obj = *signRefs(*k, sample());
  Refs out;
  EXPECT_TRUE(parseRefs(obj, nullptr, out)) << "without a key function only the form counts";

  auto expectErr = [&](std::span<const uint8_t> data, const PublicKeyFunc& key, const base::Sentinel& want,
                       const std::string& what) {
    Refs r;
    Status s = parseRefs(data, key, r);
    ASSERT_FALSE(s) << what;
    EXPECT_TRUE(s.error().IsExactly(want)) << what << ": " << s.error().Message();
  };
  // Header and signature alone take 8 + 64 = 72 bytes, so 71 cannot hold even an empty record.
  expectErr(std::span<const uint8_t>(obj).first(71), publicKeyOf(k), ErrDamaged, "71 bytes");
  // No key function is given, so the refusal must come from the length check and not from the
  // signature, which the change breaks as well.
  for (int delta : {-1, 1}) {
    Bytes b = obj;
    putU32(b.data() + 4, static_cast<uint32_t>(static_cast<int>(getU32(b.data() + 4)) + delta));
    expectErr(b, nullptr, ErrDamaged, "stated length off by " + std::to_string(delta));
  }
  // From here to the byte loop the object is intact and only the key differs, so the answer must
  // be ErrNotSigned and not ErrDamaged.
  expectErr(obj, [](uint32_t) { return Bytes{}; }, ErrNotSigned, "no key for the version");
  expectErr(obj, [](uint32_t) { return Bytes(31, 1); }, ErrNotSigned, "a key that is not 32 bytes");
  expectErr(obj, publicKeyOf(testKeys(1, 8)), ErrNotSigned, "another device's key");
  expectErr(obj, publicKeyOf(testKeys(2)), ErrNotSigned, "a key ring without version 1");

  // Every single changed byte fails, one way or the other.
  for (size_t i = 0; i < obj.size(); ++i) {
    // Which error comes depends on the part hit: a broken magic or length is a matter of form,
    // while a changed signature byte leaves the form whole.
    Bytes b = obj;
    b[i] ^= 0x01;
    Refs r;
    Status s = parseRefs(b, publicKeyOf(k), r);
    ASSERT_FALSE(s) << "byte " << i;
    EXPECT_TRUE(s.error().IsExactly(ErrDamaged) || s.error().IsExactly(ErrNotSigned)) << "byte " << i;
  }

  // Signed but malformed records.
  struct Case {
    const char* what;
    void (*change)(Refs&);
  } cases[] = {
      {"format 2", [](Refs& r) { r.Format = 2; }},
      {"bad point name", [](Refs& r) { r.Point = "a.b"; }},
      {"empty point name", [](Refs& r) { r.Point = ""; }},
      {"segment name of 63 digits", [](Refs& r) { r.SegIDs.push_back(std::string(63, 'c')); }},
      {"segment suffix of 7 digits", [](Refs& r) { r.SegIDs.push_back(std::string(64, 'c') + ".0123abc"); }},
  };
  for (const auto& c : cases) {
    Refs r = sample();
    c.change(r);
    // signRefs signs these records as they are, with the right key, so the signature holds and
    // ErrDamaged can come only from the checks on the decoded fields.
    Bytes b = *signRefs(*k, r);
    expectErr(b, publicKeyOf(k), ErrDamaged, c.what);
    Refs filled;
    (void)parseRefs(b, publicKeyOf(k), filled);
    EXPECT_EQ(filled.Device, "dev1") << c.what << ": the record keeps what the JSON gave";
  }
}

TEST(RefsNames, ShapesOfCompleteAndPartialNames) {
  std::string c = refsName("p1", false, 0);
  ASSERT_EQ(c.size(), std::string("refs/p1.").size() + 8);
  EXPECT_TRUE(c.starts_with("refs/p1."));
  EXPECT_NE(c, refsName("p1", false, 0)) << "fresh digits every time";
  // The number is padded with zeros, so 7 becomes p000007. Six digits are a minimum width: 1000000
  // is written with all seven.
  std::string p = refsName("p1", true, 7);
  EXPECT_TRUE(p.starts_with("refs/p1.p000007.")) << p;
  EXPECT_TRUE(refsName("p1", true, 1000000).starts_with("refs/p1.p1000000."));

  auto entry = [](std::string name) { return Entry{std::move(name), 10, {}}; };
  auto pc = parseRefsName(entry(c));
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->Point, "p1");
  EXPECT_FALSE(pc->Partial);
  EXPECT_EQ(pc->Entry.Size, 10);
  auto pp = parseRefsName(entry(p));
  ASSERT_TRUE(pp);
  EXPECT_TRUE(pp->Partial);
  EXPECT_EQ(pp->Seq, 7);
  EXPECT_TRUE(parseRefsName(entry("refs/p1.ABCDEF01"))) << "upper-case digits";

  // Among the refused shapes are an extra dotted part, a marker other than p, a suffix that is
  // missing, short or not hexadecimal, and a point name that is empty or has a space.
  for (const char* bad : {"refs/p1.p1000000.0123abcd", "refs/p1.p000001.x.0123abcd", "refs/p1.q000001.0123abcd",
                          "refs/p1.0123abc", "refs/p1.0123abcg", "refs/p1", "refs/.0123abcd", "refs/a b.0123abcd",
                          "refs/p1.p00001a.0123abcd"}) {
    EXPECT_FALSE(parseRefsName(entry(bad))) << bad;
  }
}

TEST(SegIDObjects, EncodingSortsAndDropsRepeats) {
  std::vector<ID> ids{idOf(0xbb), idOf(0xaa), idOf(0xbb)};
  Bytes s = encodeSegIDs(ids);
  // 4 bytes of magic and two IDs of 32: the repeated 0xbb is stored once, and the second ID starts
  // at 4 + 32 = 36.
  ASSERT_EQ(s.size(), 68u);
  EXPECT_EQ(std::string(s.begin(), s.begin() + 4), "QVS1");
  EXPECT_EQ(s[4], 0xaa);
  EXPECT_EQ(s[36], 0xbb);
  EXPECT_EQ(ids[0], idOf(0xaa)) << "the caller's list is sorted in place";

  // An empty list is a valid object of four bytes: it can be stored, gets a name and reads back
  // empty rather than as damage.
  std::vector<ID> none;
  EXPECT_EQ(encodeSegIDs(none), (Bytes{'Q', 'V', 'S', '1'}));
  auto mem = NewMem();
  auto name = *writeSegIDs(*mem, none);
  auto back = readSegIDs(*mem, name);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());

  EXPECT_TRUE(validSegIDsName(std::string(64, 'A')));
  EXPECT_TRUE(validSegIDsName(std::string(64, 'a') + ".0123ABCD"));
  EXPECT_FALSE(validSegIDsName(std::string(63, 'a')));
  EXPECT_FALSE(validSegIDsName(std::string(64, 'a') + "-0123abcd"));
  EXPECT_FALSE(validSegIDsName(std::string(64, 'a') + ".0123abc"));
  EXPECT_FALSE(validSegIDsName(std::string(63, 'a') + "g"));
}

TEST(SegIDObjects, NamesAreTheSha256OfTheObject) {
  std::string sha256sum = base::FindProgram("sha256sum");
  ASSERT_FALSE(sha256sum.empty()) << "sha256sum (coreutils) is needed";
  testutil::TempFolder dir;
  Dir d(dir.path);
  std::vector<ID> ids;
  for (int i = 0; i < 300; ++i) {
    ID id;
    auto r = testutil::Random(32, static_cast<uint64_t>(i));
    std::copy(r.begin(), r.end(), id.b.begin());
    ids.push_back(id);
  }
  // writeSegIDs sorts ids in place, which is why the comparison at the end can use the caller's
  // list directly.
  std::string name = *writeSegIDs(d, ids);
  std::string path = dir.path + "/" + fannedPath("segs", name);
  ASSERT_TRUE(base::PathExists(path));
  auto r = base::RunProcess({sha256sum, path});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.substr(0, 64), name);
  auto back = *readSegIDs(d, name);
  EXPECT_EQ(back, ids) << "stored in ascending order";
}

TEST(SegIDObjects, WriteOnceAndReuse) {
  auto mem = NewMem();
  auto probe = std::make_shared<testing::ProbeBackend>(mem);
  // Both lists hold the set 1, 2, 3; neither the order nor the repeated 1 may change the content,
  // and so the name.
  std::vector<ID> a{idOf(3), idOf(1), idOf(2)}, b{idOf(2), idOf(3), idOf(1), idOf(1)};
  std::string n1 = *writeSegIDs(*probe, a);
  std::string n2 = *writeSegIDs(*probe, b);
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(probe->Calls("Create"), 1) << "the second list finds the first object and reuses it";

  // Concurrent writers of one list all end with the same name and one object.
  std::vector<ID> c{idOf(9), idOf(8)};
  std::vector<std::string> names(8);
  {
    // The threads join when this vector leaves the inner block, so names is complete before it is
    // read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        // writeSegIDs sorts its argument, so threads that shared c would race on it.
        std::vector<ID> mine = c;
        names[static_cast<size_t>(t)] = writeSegIDs(*mem, mine).value_or("failed");
      });
    }
  }
  for (const auto& n : names) EXPECT_EQ(n, names[0]);
  // This also catches eight equal failures: the names would then all be "failed" and agree, but
  // the folder segs/fa would not hold the one object.
  EXPECT_EQ(mem->List("segs/" + names[0].substr(0, 2))->size(), 1u);

  EXPECT_TRUE(testing::FailsWith(readSegIDs(*mem, std::string(64, 'e')), ErrFileNotFound))
      << "the backend's answer, unchanged";
  EXPECT_TRUE(testing::FailsWith(readSegIDs(*mem, "not-a-name"), ErrDamaged));
}

TEST(SegIDObjects, UnusableObjectsAreNeverReplaced) {
  struct Case {
    const char* what;
    Bytes (*spoil)(Bytes);
  } cases[] = {
      {"truncated by one byte", [](Bytes b) { b.pop_back(); return b; }},
      {"right length, wrong content", [](Bytes b) { b.back() ^= 1; return b; }},
  };
  for (const auto& c : cases) {
    auto mem = NewMem();
    std::vector<ID> ids{idOf(1), idOf(2)};
    Bytes good = encodeSegIDs(ids);
    std::string hash = base::HexEncode(Sha256(good));
    // The spoiled bytes go under the very name the good content hashes to. Cut to 67 bytes they no
    // longer hold whole IDs; with only the last byte changed the length still fits and just the
    // hash tells.
    ASSERT_TRUE(mem->Create(segIDsPath(hash), c.spoil(good)));
    std::string name = *writeSegIDs(*mem, ids);
    EXPECT_EQ(name.size(), 73u) << c.what;
    EXPECT_TRUE(name.starts_with(hash + ".")) << c.what;
    EXPECT_EQ(*readSegIDs(*mem, name), ids) << c.what;
    EXPECT_EQ(*mem->ReadFile(segIDsPath(hash)), c.spoil(good)) << c.what << ": the bad object stays untouched";
  }
}

TEST(SegIDObjects, FiveUnusableNamesInARowAreDamage) {
  // A storage where every segment-ID name already holds a foreign object.
  class Foreign : public testing::ProbeBackend {
   public:
    using ProbeBackend::ProbeBackend;
    // The base is called for its count alone; its answer is dropped.
    Result<Entry> Stat(std::string_view name) override {
      (void)ProbeBackend::Stat(name);
      // Size 1 cannot fit an object with one ID, which takes 4 + 32 = 36 bytes.
      return Entry{std::string(name), 1, {}};
    }
  };
  auto probe = std::make_shared<Foreign>(NewMem());
  std::vector<ID> ids{idOf(5)};
  auto r = writeSegIDs(*probe, ids);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsExactly(ErrDamaged));
  EXPECT_EQ(probe->Calls("Stat"), 5) << "the plain name and four suffixed ones";
  EXPECT_EQ(probe->Calls("Create"), 0);
}

TEST(SegIDObjects, ANameNeverFoundYetAlwaysTakenIsDamage) {
  // A folder, a FIFO or a dangling link at the name: Stat finds no object,
  // Create finds the name taken.
  auto probe = std::make_shared<testing::ProbeBackend>(NewMem());
  // An error from the hook becomes the result of the call, and nullopt lets the call through.
  // Together the two errors keep sending the writer on to another name, so the test also shows
  // that its attempts are bounded.
  probe->Before([](std::string_view op, std::string_view name) -> std::optional<base::Error> {
    if (!name.starts_with("segs/")) return std::nullopt;
    if (op == "Stat") return base::Error(ErrFileNotFound);
    if (op == "Create") return base::Error(ErrFileExists);
    return std::nullopt;
  });
  std::vector<ID> ids{idOf(6)};
  auto r = writeSegIDs(*probe, ids);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsExactly(ErrDamaged)) << r.error().Message();
  EXPECT_EQ(probe->Calls("Create"), 4);
}

}  // namespace
}  // namespace quorvane::imagerepo
