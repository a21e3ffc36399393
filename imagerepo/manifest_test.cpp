/*
 * Checks the binary, JSON and sealed forms against exact sizes and texts, round trips and
 * deliberate damage, and the configuration calls against storage in memory. The manifest tests
 * start from one sample record and change single fields or bytes, so that each refusal has one
 * known cause. A separate Python program opens a sealed manifest too, so the format is not judged
 * by the C++ code alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "imagerepo/bigendian.h"
#include "imagerepo/manifest.h"
#include "imagerepo/mem.h"
#include "imagerepo/oracle_py.h"
#include "imagerepo/testutil.h"

namespace quorvane::imagerepo {
namespace {

ID idOf(uint8_t x) {
  ID id;
  id.b.fill(x);
  return id;
}

TEST(ConfigObject, KeepsItsBytesAndReadsBack) {
  Config c{1, "r-1", "dev-1", "2026-01-02T03:04:05Z"};
  const std::string text = configJSON(c);
  // Comparing the whole text also catches a changed key order or spacing, which reading back would
  // not show.
  EXPECT_EQ(text, R"({"format":1,"repo":"r-1","device":"dev-1","created":"2026-01-02T03:04:05Z"})");
  auto mem = NewMem();
  ASSERT_TRUE(mem->Create("conf/a", AsBytes(text)));
  auto back = ReadConfig(*mem);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, c);
}

TEST(Segments, EntrySizesByFlags) {
  std::array<uint8_t, 32> mask{};
  // 0x81 sets bits 0 and 7, so units 0 and 7 are marked: both ends of the first mask byte.
  mask[0] = 0x81;
  // The size leaves out the 8-byte header: 1 flag byte, 32 more for an ID and 32 more for a mask.
  struct C {
    BlockEntry e;
    size_t size;
  } cases[] = {
      {{false, {}, false, std::nullopt}, 1},
      {{false, {}, true, std::nullopt}, 1},
      {{true, idOf(1), false, std::nullopt}, 33},
      {{true, idOf(2), true, mask}, 65},
      {{false, {}, true, mask}, 33},
  };
  for (const auto& c : cases) {
    std::vector<BlockEntry> one{c.e};
    Bytes b = encodeBlockEntries(one);
    EXPECT_EQ(b.size(), 8 + c.size);
    auto d = decodeBlockEntries(b);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 1u);
    EXPECT_EQ((*d)[0], c.e);
  }
  // Unknown flag bits are ignored when reading.
  Bytes b = encodeBlockEntries(std::vector<BlockEntry>{{true, idOf(3), false, std::nullopt}});
  // Byte 8 is the first entry's flag byte, right after the header. 0xf8 sets the five bits above
  // the three known flags, turning 0x01 into 0xf9.
  b[8] |= 0xf8;
  auto d = decodeBlockEntries(b);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0], (BlockEntry{true, idOf(3), false, std::nullopt}));
  EXPECT_EQ(base::AsText(std::span(b).first(4)), "QVG1");
}

TEST(Segments, CountsAndLengths) {
  std::vector<BlockEntry> full(kSegmentEntries);
  // The segment has the largest count allowed. Index 65535 is a multiple of 3, so the last entry
  // carries an ID, and the cut by one byte below falls inside that ID.
  for (size_t i = 0; i < full.size(); i += 3) full[i] = {true, idOf(static_cast<uint8_t>(i)), true, std::nullopt};
  Bytes b = encodeBlockEntries(full);
  auto d = decodeBlockEntries(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, full);

  auto damaged = [](const Bytes& x, const char* what) {
    auto r = decodeBlockEntries(x);
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().IsExactly(ErrDamaged)) << what;
  };
  Bytes over = b;
  // The added zero byte would be a valid bare entry, so the data matches the raised count and only
  // the limit on entries can refuse it.
  putU32(over.data() + 4, kSegmentEntries + 1);
  over.push_back(0);
  damaged(over, "65537 entries");
  Bytes spare = b;
  spare.push_back(0);
  damaged(spare, "one spare byte");
  damaged(Bytes(b.begin(), b.end() - 1), "last entry cut");
  // One byte short of a header, although the magic is right.
  damaged(Bytes{'Q', 'V', 'G', '1', 0, 0, 0}, "seven bytes");
  Bytes magic = b;
  magic[3] = '2';
  damaged(magic, "magic");
  // An empty list is a valid segment made of the header alone, not an error.
  Bytes none = encodeBlockEntries({});
  EXPECT_EQ(none.size(), 8u);
  EXPECT_TRUE(decodeBlockEntries(none)->empty());
}

TEST(PointNames, Rule) {
  for (std::string ok : std::vector<std::string>{"a", std::string(64, 'z'), "2026-12-31_0830-ab12", "A_b-9"})
    EXPECT_TRUE(validPointName(ok)) << ok;
  // Lengths 0 and 65 lie just outside the range, and the bytes \xc3\xa9 show that a letter beyond
  // ASCII is refused.
  for (std::string bad : std::vector<std::string>{"", std::string(65, 'a'), "a.b", "a b", "caf\xc3\xa9", "a/b"})
    EXPECT_FALSE(validPointName(bad)) << bad;

  // Upper-case digits and a missing folder are accepted. Seven digits, a digit that is not hex, no
  // dot, an empty point and a dot within the point each give no result.
  struct C {
    std::string object;
    std::optional<std::string> point;
  } cases[] = {
      {"points/p.0123abcd", "p"},
      {"points/p.0123ABCD", "p"},
      {"p-1_x.deadbeef", "p-1_x"},
      {"points/p.0123abc", std::nullopt},
      {"points/p.0123abcg", std::nullopt},
      {"points/p0123abcd", std::nullopt},
      {"points/.0123abcd", std::nullopt},
      {"points/a.b.0123abcd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePointName(c.object), c.point) << c.object;
  std::string n = newManifestName("p1");
  EXPECT_EQ(parsePointName(n), "p1");
  EXPECT_TRUE(n.starts_with("points/p1."));
  EXPECT_EQ(n.size(), std::string("points/p1.").size() + 8);
}

// Built to reach the special cases of writing: Info has keys out of alphabetical order and
// characters that get escaped, and the second stream has no segments.
Manifest sample() {
  Manifest m;
  m.Format = 1;
  m.Point = "2026-12-31T0830-a1b2";
  m.Device = "dev-1";
  m.KeyVersion = 1;
  m.Created = "2026-12-31T08:30:00Z";
  m.RefsName = "2026-12-31T0830-a1b2.0123abcd";
  m.RefsSHA256 = std::string(64, 'a');
  m.Info = R"({"zeta":1,"alpha":{"b":[1,2],"a":"<x>"}})";
  m.Streams = {{"d0.p1", 1 << 20, 1 << 20, {{idOf(1).String(), 1}}}, {"d0.a0", 0, 1 << 20, {}}};
  // The fifth value, DataBytes, is 0 and drops out of the JSON, while ZeroBlocks and Reused are 0
  // and are still written.
  m.Stats = {1, 0, 1, 4096, 0, 7, 4130, 0, 1};
  return m;
}

TEST(ManifestJSON, ExactFormAndRoundTrip) {
  Manifest m = sample();
  std::string js = manifestJSON(m);
  EXPECT_EQ(js,
            R"({"format":1,"point":"2026-12-31T0830-a1b2","device":"dev-1","keyVersion":1,)"
            R"("created":"2026-12-31T08:30:00Z","refsName":"2026-12-31T0830-a1b2.0123abcd","refsSha256":")" +
                std::string(64, 'a') +
                R"(","info":{"zeta":1,"alpha":{"b":[1,2],"a":"\u003cx\u003e"}},"streams":[{"name":"d0.p1",)"
                R"("size":1048576,"blockSize":1048576,"segments":[{"id":")" +
                idOf(1).String() +
                R"(","count":1}]},{"name":"d0.a0","size":0,"blockSize":1048576,"segments":null}],)"
                R"("stats":{"blocks":1,"zeroBlocks":0,"newBlocks":1,"newBytes":4096,"denseBytes":7,)"
                R"("storedBytes":4130,"reused":0,"packs":1}})");
  auto back = parseManifestJSON(js);
  ASSERT_TRUE(back) << back.error().Message();
  // Reading writes Info anew with "<" and ">" escaped, so the expected record needs the escaped
  // spelling before the two are compared.
  m.Info = R"({"zeta":1,"alpha":{"b":[1,2],"a":"\u003cx\u003e"}})";
  EXPECT_EQ(*back, m);

  Manifest empty = m;
  empty.Streams.clear();
  empty.Info.clear();
  std::string e = manifestJSON(empty);
  EXPECT_NE(e.find(R"("streams":null)"), std::string::npos);
  // Without a description the key is missing altogether, whereas an empty stream list is written
  // as null and reads back as empty.
  EXPECT_EQ(e.find("info"), std::string::npos);
  EXPECT_TRUE(parseManifestJSON(e)->Streams.empty());
}

std::shared_ptr<const Keys> K(uint32_t v = 1) { return *DeriveKeys(testutil::Random(32, 42), v); }

TEST(ManifestObject, SealOpenAndIntact) {
  auto k = K();
  Ring ring(k);
  Manifest m = sample();
  auto obj = sealManifest(*k, m);
  ASSERT_TRUE(obj);
  // The header takes 8 bytes, sealing adds 12 and 16, and the hash takes 32: 68 bytes more than
  // the JSON.
  EXPECT_EQ(obj->size(), 8 + 12 + manifestJSON(m).size() + 16 + 32);
  EXPECT_TRUE(manifestIntact(*obj));
  auto back = openManifest(ring, m.Point, m.Device, *obj);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Streams, m.Streams);
  EXPECT_EQ(back->Stats, m.Stats);

  // Every changed byte, in the body or the checksum, breaks intactness.
  for (size_t i = 0; i < obj->size(); i += 7) {
    Bytes x = *obj;
    x[i] ^= 0x10;
    EXPECT_FALSE(manifestIntact(x)) << i;
    // At i = 7 the change hits the key version. The answer is still ErrDamaged and not
    // ErrKeyVersion, because the hash is checked before the key is looked up.
    EXPECT_TRUE(openManifest(ring, m.Point, m.Device, x).error().IsExactly(ErrDamaged)) << i;
  }
  // One byte below the smallest size, which has to be refused before 32 is subtracted from the
  // length.
  EXPECT_FALSE(manifestIntact(Bytes(obj->begin(), obj->begin() + 39)));

  // The object itself is unchanged and its hash holds; only the point or device asked for differs
  // from the sealed one.
  auto wrong = [&](std::string_view point, std::string_view device, const char* what) {
    auto r = openManifest(ring, point, device, *obj);
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().IsExactly(ErrDamaged)) << what;
  };
  wrong(m.Point, "dev-2", "another device");
  wrong("other", m.Device, "another point");
  // An empty ring and a ring with just version 2 both lack version 1. The separate error lets a
  // caller tell a missing key from a damaged object.
  Ring noKeys;
  EXPECT_TRUE(openManifest(noKeys, m.Point, m.Device, *obj).error().IsExactly(ErrKeyVersion));
  Ring v2(K(2));
  EXPECT_TRUE(openManifest(v2, m.Point, m.Device, *obj).error().IsExactly(ErrKeyVersion));

  // Sealing does not check the format, so the values on either side of 1 and 2 can be sealed and
  // are refused on opening.
  for (int format : {0, 3}) {
    Manifest f = m;
    f.Format = format;
    auto o = sealManifest(*k, f);
    ASSERT_TRUE(o);
    EXPECT_TRUE(openManifest(ring, m.Point, m.Device, *o).error().IsExactly(ErrDamaged)) << format;
  }
  Manifest two = m;
  two.Format = 2;
  EXPECT_TRUE(openManifest(ring, m.Point, m.Device, *sealManifest(*k, two)));
  Manifest kv = m;
  // The header still says 1, taken from k, so the key fits and the object opens; the comparison
  // with the record's own version is what refuses it.
  kv.KeyVersion = 2;
  EXPECT_TRUE(openManifest(ring, m.Point, m.Device, *sealManifest(*k, kv)).error().IsExactly(ErrDamaged))
      << "the record names another key version than the object";
}

TEST(ManifestObject, PythonOpenerReadsIt) {
  testutil::TempFolder tmp;
  Bytes master = testutil::Random(32, 42);
  auto k = *DeriveKeys(master, 1);
  Manifest m = sample();
  auto obj = sealManifest(*k, m);
  ASSERT_TRUE(obj);
  ASSERT_TRUE(base::WriteFileAtomic(tmp / "m", base::AsText(*obj)));
  // The script gets the master key and works out the rest itself, so key derivation, layout and
  // additional data must all agree before its output can equal the JSON.
  std::string out =
      testutil::RunPython(testutil::kPythonOpener, {base::HexEncode(master), "1", "manifest", tmp / "m", m.Point, m.Device});
  EXPECT_EQ(out, manifestJSON(m));
  // With the last argument false, a parse error gives a discarded value instead of an exception.
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["streams"][0]["segments"][0]["id"], idOf(1).String());
}

// Lists in reverse name order, to show the choice does not follow the listing.
class Reversed : public ForwardingBackend {
 public:
  // Mem lists names in ascending order, so turning its list round puts the highest name first.
  Reversed() : ForwardingBackend(NewMem()) {}
  Result<std::vector<Entry>> List(std::string_view f) override {
    QV_ASSIGN(auto l, next_->List(f));
    std::reverse(l.begin(), l.end());
    return l;
  }
};

TEST(Config, ReadSkipsUnsuitableAndPicksTheLowestName) {
  Reversed b;
  // An empty store is a success without a configuration, not an error.
  EXPECT_FALSE(*ReadConfig(b));
  ASSERT_TRUE(b.Create("conf/00000000", AsBytes("{not json")));
  ASSERT_TRUE(b.Create("conf/00000001", AsBytes(R"({"format":2,"repo":"r2","device":"d"})")));
  ASSERT_TRUE(b.Create("conf/00000002", AsBytes(R"({"format":1,"repo":"","device":"d"})")));
  // The three objects before this one fail on syntax, format and an empty repo, which makes this
  // the lowest suitable name.
  ASSERT_TRUE(b.Create("conf/00000003", AsBytes(R"({"format":1,"repo":"first","device":"d","created":"c"})")));
  ASSERT_TRUE(b.Create("conf/00000004", AsBytes(R"({"format":1,"repo":"second","device":"d"})")));
  for (int i = 0; i < 3; ++i) {
    auto c = ReadConfig(b);
    ASSERT_TRUE(c);
    ASSERT_TRUE(*c);
    EXPECT_EQ((*c)->Repo, "first");
    EXPECT_EQ((*c)->Created, "c");
  }
}

TEST(Config, EnsureMakesOneAndKeepsIt) {
  auto m = NewMem();
  auto c = EnsureConfig(*m, "dev-1", "2026-12-31T08:30:00Z");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(isHex(c->Repo, 32, true));
  auto l = m->List("conf");
  ASSERT_EQ(l->size(), 1u);
  EXPECT_TRUE(isHex(baseName((*l)[0].Name), 8, true));
  EXPECT_EQ(base::AsText(*m->ReadFile((*l)[0].Name)),
            R"({"format":1,"repo":")" + c->Repo + R"(","device":"dev-1","created":"2026-12-31T08:30:00Z"})");

  // The new time must leave no trace: the stored configuration comes back and no second object
  // appears.
  auto again = EnsureConfig(*m, "dev-1", "later");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(m->List("conf")->size(), 1u);

  auto other = EnsureConfig(*m, "dev-2", "later");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().IsExactly(ErrOtherDevice));
  ASSERT_NE(other.error().Detail<Config>(), nullptr);
  EXPECT_EQ(other.error().Detail<Config>()->Repo, c->Repo);

  auto failing = NewMem();
  // A keep of -1 stores nothing, so the failed call leaves no configuration for the read that
  // follows.
  failing->FailCreate = [](std::string_view) { return FailAnswer{true, -1}; };
  EXPECT_FALSE(EnsureConfig(*failing, "d", "t"));
  EXPECT_FALSE(*ReadConfig(*failing));
}

}  // namespace
}  // namespace quorvane::imagerepo
