// The iSCSI target byte by byte: a raw initiator over loopback sends the
// PDUs, hostile ones among them, and reads the answers.
#include "internal/image/blockdev/iscsi.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/encoding.h"
#include "internal/crypto/md5.h"
#include "internal/image/blockdev/disk.h"
#include "internal/image/blockdev/testutil_test.h"
#include "tests/support/test_helpers.h"

namespace quorvane::blockdev {
namespace {

// Each test starts a Target, which serves on a loopback port from its own thread, and connects one
// or more Raw initiators that build headers by hand. LoginPdu and Command fill in a header, Send
// adds the length and padding, Recv reads one PDU back, and Run repeats Recv until a command has
// its status. The numbering state lives in Raw and advances when a command is built, so commands
// go out in the order they were built. A dropped connection shows up as a failed Recv.
constexpr const char* kIQN = "iqn.2026-12.test.quorvane:unit";

// Header fields are big-endian. The casts come before the shifts because a byte promoted to a
// signed int could not hold 0x80 or more shifted by 24.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

struct Pdu {
  std::array<uint8_t, 48> bhs{};
  std::vector<uint8_t> data;
  // The mask removes the immediate bit 0x40, so a login request built as 0x43 has opcode 0x03.
  uint8_t op() const { return bhs[0] & 0x3f; }
  // Splits the data at NULs; a last pair without its NUL still counts. The cut is at the first
  // '=', so a value may itself contain '='. An entry without '=' is skipped, and a repeated key
  // keeps its last value.
  std::map<std::string, std::string> Keys() const {
    std::map<std::string, std::string> out;
    std::string s(data.begin(), data.end());
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('\0', i);
      if (j == std::string::npos) j = s.size();
      auto kv = s.substr(i, j - i);
      if (auto eq = kv.find('='); eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
      i = j + 1;
    }
    return out;
  }
};

// The pairs are a vector and not a map so that a test controls their order and could send a key
// twice. The last pair gets its NUL too.
std::vector<uint8_t> KeyText(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<uint8_t> out;
  for (const auto& [k, v] : kv) {
    for (char ch : k + "=" + v) out.push_back(static_cast<uint8_t>(ch));
    out.push_back(0);
  }
  return out;
}

// A target on a loopback port, without a secret unless one is given.
struct Target {
  ISCSITarget t;
  std::unique_ptr<Listener> ln;
  std::jthread task;
  std::vector<std::string> logs;
  std::mutex mu;
  explicit Target(std::shared_ptr<Device> dev, std::string secret = "", std::string user = "") {
    t.Name = kIQN;
    t.Device = std::move(dev);
    t.CHAPSecret = std::move(secret);
    t.CHAPUser = std::move(user);
    // Serve refuses an empty secret unless this is set, so it follows from the secret the test
    // passed.
    t.AllowNoAuthentication = t.CHAPSecret.empty();
    t.Log = [this](const std::string& l) {
      // The target logs from its own threads while a test may be reading the lines, so both sides
      // take this mutex.
      std::lock_guard g(mu);
      logs.push_back(l);
    };
    // Port 0 lets the system pick a free one, which Raw then asks the listener for. Listening
    // starts before the thread does, so a Raw may connect as soon as the constructor returns.
    ln = std::move(*ListenTCP("127.0.0.1", 0));
    task = std::jthread([this] { (void)t.Serve(*ln); });
  }
  ~Target() {
    (void)t.Close();
    // Serve returns once accepting fails, which Close brings about; joining before Close would
    // wait forever.
    task.join();
  }
};

// A raw initiator.
struct Raw {
  std::unique_ptr<Conn> c;
  // A login carries both numbers without advancing them. Command takes cmdSN and then increments
  // it, but increments itt first, so the first command after a login has CmdSN 1 and task tag 2.
  uint32_t cmdSN = 1, itt = 1;
  explicit Raw(const Target& t) : c(std::move(*DialTCP("127.0.0.1", t.ln->Port()))) {}

  // Takes the PDU by value because it writes the length and the padding into it. The length is
  // stored before the data is padded, since it must not count the padding: 10 bytes of data give a
  // length of 10 and 12 bytes on the wire.
  Status Send(Pdu p) {
    auto len = static_cast<uint32_t>(p.data.size());
    p.bhs[5] = uint8_t(len >> 16);
    p.bhs[6] = uint8_t(len >> 8);
    p.bhs[7] = uint8_t(len);
    p.data.resize((p.data.size() + 3) & ~size_t{3});
    return c->Write({p.bhs, p.data});
  }
  // Reads the fixed header first, then as many bytes as its length field says, rounded up to a
  // multiple of 4. A connection the target has closed fails the read, and tests take that error as
  // proof that it was dropped.
  Result<Pdu> Recv() {
    Pdu p;
    QV_TRY(c->ReadFull(p.bhs));
    uint32_t len = uint32_t(p.bhs[5]) << 16 | uint32_t(p.bhs[6]) << 8 | p.bhs[7];
    p.data.resize((len + 3) & ~3u);
    QV_TRY(c->ReadFull(p.data));
    // The padding is zeros.
    for (size_t i = len; i < p.data.size(); ++i) EXPECT_EQ(p.data[i], 0);
    // Cuts the padding off again, so tests can compare data.size() with the exact length.
    p.data.resize(len);
    return p;
  }
  Pdu LoginPdu(int csg, int nsg, bool transit, const std::vector<std::pair<std::string, std::string>>& kv) {
    Pdu p;
    p.bhs[0] = 0x43;
    // Transit is the top bit, the current stage sits in bits 2 and 3, the next stage in bits 0 and
    // 1. Stage 0 to 1 with transit gives 0x81, and 0 to 3 gives 0x83. The session handle in bytes
    // 14 and 15 stays zero, which asks for a new session.
    p.bhs[1] = static_cast<uint8_t>((transit ? 0x80 : 0) | csg << 2 | nsg);
    p.bhs[8] = 0x80;  // ISID
    Put32(&p.bhs[16], itt);
    Put32(&p.bhs[24], cmdSN);
    p.data = KeyText(kv);
    return p;
  }
  Result<Pdu> Login(int csg, int nsg, bool transit, const std::vector<std::pair<std::string, std::string>>& kv) {
    QV_TRY(Send(LoginPdu(csg, nsg, transit, kv)));
    return Recv();
  }
  // The whole login of a normal session without authentication.
  void Enter(std::vector<std::pair<std::string, std::string>> extra = {}) {
    // One request goes from the security stage straight to full feature phase, which works because
    // the target here asks for no authentication. The extra keys are appended, not merged, so a
    // key already in this list would be sent twice.
    std::vector<std::pair<std::string, std::string>> kv = {
        {"InitiatorName", "iqn.2026-12.test:raw"}, {"TargetName", kIQN}, {"SessionType", "Normal"},
        {"AuthMethod", "None"}};
    kv.insert(kv.end(), extra.begin(), extra.end());
    auto r = Login(0, 3, true, kv);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->bhs[36], 0) << int(r->bhs[37]);
    // Checks the transit bit and the next stage, and leaves the current stage out of the mask. A
    // failed ASSERT returns from Enter alone; the calling test goes on.
    ASSERT_EQ(r->bhs[1] & 0x83, 0x83);
  }
  // The expected length edtl is independent of the count in the CDB, so a test can make them
  // disagree. A CDB may have at most 16 bytes, the room left after offset 32 of the header; a
  // shorter one is followed by zeros. The final bit is set even without immediate data, so the
  // target has to ask for whatever is missing with R2Ts.
  Pdu Command(std::vector<uint8_t> cdb, uint32_t edtl, bool read, bool write, std::vector<uint8_t> imm = {},
              uint16_t lun = 0) {
    Pdu p;
    p.bhs[0] = 0x01;
    p.bhs[1] = static_cast<uint8_t>(0x80 | (read ? 0x40 : 0) | (write ? 0x20 : 0));
    p.bhs[8] = uint8_t(lun >> 8);
    p.bhs[9] = uint8_t(lun);
    Put32(&p.bhs[16], ++itt);
    Put32(&p.bhs[20], edtl);
    Put32(&p.bhs[24], cmdSN++);
    std::copy(cdb.begin(), cdb.end(), p.bhs.begin() + 32);
    p.data = std::move(imm);
    return p;
  }
  // Sends a command and collects Data-In up to its status.
  struct Done {
    // A status still at 0xff means that Run gave up before one arrived.
    uint8_t status = 0xff, flags = 0;
    std::vector<uint8_t> data, sense;
    uint32_t residual = 0;
    // The size of each Data-In segment in order, for tests of how the target cuts up a read.
    std::vector<size_t> pieces;
  };
  // Returns at a Data-In PDU that carries the status or at a SCSI response, whichever comes first.
  // It does not answer an R2T but reports it as an unexpected opcode, so a write run this way must
  // bring its data as immediate data or be refused at once.
  Done Run(Pdu cmd) {
    Done d;
    EXPECT_TRUE(Send(cmd));
    for (;;) {
      auto p = Recv();
      if (!p) {
        ADD_FAILURE() << p.error().Message();
        return d;
      }
      if (p->op() == 0x25) {
        d.data.insert(d.data.end(), p->data.begin(), p->data.end());
        d.pieces.push_back(p->data.size());
        // With this bit set the last Data-In also holds status and residual, and no separate
        // response follows; waiting for one would hang.
        if (p->bhs[1] & 0x01) {
          d.status = p->bhs[3];
          d.flags = p->bhs[1];
          d.residual = Get32(&p->bhs[44]);
          return d;
        }
      } else if (p->op() == 0x21) {
        d.status = p->bhs[3];
        d.flags = p->bhs[1];
        d.residual = Get32(&p->bhs[44]);
        // The segment starts with a two-byte sense length. Dropping it makes the offsets in Sense
        // those of the sense data itself.
        if (p->data.size() >= 2) d.sense.assign(p->data.begin() + 2, p->data.end());
        return d;
      } else {
        ADD_FAILURE() << "unexpected opcode " << int(p->op());
        return d;
      }
    }
  }
};

// The address goes in bytes 2 to 5 and the block count in 7 and 8. The result is filled up to the
// 16 bytes of the header's CDB field, and byte 1 stays zero for a caller to set flags in.
std::vector<uint8_t> Cdb10(uint8_t op, uint32_t lba, uint16_t count) {
  std::vector<uint8_t> c(16, 0);
  c[0] = op;
  Put32(&c[2], lba);
  c[7] = uint8_t(count >> 8);
  c[8] = uint8_t(count);
  return c;
}
// Here the address takes 64 bits, in bytes 2 to 9, and the count 32 bits, in bytes 10 to 13.
std::vector<uint8_t> Cdb16(uint8_t op, uint64_t lba, uint32_t count) {
  std::vector<uint8_t> c(16, 0);
  c[0] = op;
  Put32(&c[2], uint32_t(lba >> 32));
  Put32(&c[6], uint32_t(lba));
  Put32(&c[10], count);
  return c;
}

// Sense key and ASC of a CHECK CONDITION.
std::pair<int, int> Sense(const Raw::Done& d) {
  // The ASC is at offset 12, so at least 13 bytes are needed. The pair of -1 equals no expected
  // key and code, so a command that wrongly succeeds fails the comparison.
  if (d.status != 2 || d.sense.size() < 13) return {-1, -1};
  return {d.sense[2], d.sense[12]};
}

// 1 GiB is 2097152 blocks of 512 bytes, so the last valid address is 2097151; the command tests
// below depend on that number.
std::shared_ptr<Device> ReadOnlyGiB() { return NewDisk(int64_t{1} << 30, {}); }

TEST(ISCSILogin, WithoutASecret) {
  Target t(ReadOnlyGiB());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    // The status class and detail expected in bytes 36 and 37 of the login response; class 2
    // blames the initiator.
    int cls, detail;
  };
  std::vector<Case> cases = {
      {"accepted",
       {{"InitiatorName", "iqn.x:i"}, {"TargetName", kIQN}, {"AuthMethod", "None"}}, 0, 0},
      {"another target", {{"InitiatorName", "iqn.x:i"}, {"TargetName", "iqn.x:other"}}, 2, 3},
      {"no initiator", {{"TargetName", kIQN}}, 2, 7},
      {"empty initiator", {{"InitiatorName", ""}, {"TargetName", kIQN}}, 2, 7},
      {"method not offered", {{"InitiatorName", "iqn.x:i"}, {"TargetName", kIQN}, {"AuthMethod", "CHAP"}}, 2, 1},
      {"discovery needs no target", {{"InitiatorName", "iqn.x:i"}, {"SessionType", "Discovery"}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal ends the connection, so each case logs in on a new one.
    Raw r(t);
    auto a = r.Login(0, 1, true, c.keys);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->op(), 0x23);
    EXPECT_EQ(a->bhs[36], c.cls);
    EXPECT_EQ(a->bhs[37], c.detail);
    if (c.cls == 0) {
      auto keys = a->Keys();
      EXPECT_EQ(a->bhs[1], 0x81);  // transit to stage 1
      EXPECT_EQ(keys["TargetPortalGroupTag"], "1");
      // The expectation hangs on the case's name: a discovery case must keep this prefix, because
      // its answer has no TargetAlias.
      bool discovery = std::string(c.name).starts_with("discovery");
      EXPECT_EQ(keys.count("TargetAlias"), discovery ? 0u : 1u);
    } else {
      // Refused: the connection ends.
      EXPECT_FALSE(r.Recv());
    }
  }
}

// The response is the MD5 of the identifier byte, the secret and the challenge, in that order. The
// challenge arrives as hex behind "0x", which substr removes. A len below 16 cuts the digest
// short, to make an answer of the wrong size.
std::string ChapAnswer(const Pdu& challenge, const std::string& secret, bool base64, size_t len = 16) {
  auto keys = challenge.Keys();
  auto id = static_cast<uint8_t>(std::stoi(keys["CHAP_I"]));
  auto c = *base::HexDecode(keys["CHAP_C"].substr(2));
  auto h = crypto::Md5({std::span(&id, 1), std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()), c});
  std::span<const uint8_t> r(h.data(), len);
  return base64 ? "0b" + base::Base64Encode(r) : "0x" + base::HexEncode(r);
}

TEST(ISCSILogin, Chap) {
  const std::string secret = "a-secret-of-sixteen";
  Target t(ReadOnlyGiB(), secret, "quser");
  struct Case {
    const char* name;
    std::string user;
    bool base64;
    size_t len;
    std::string secret;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"hex", "quser", false, 16, secret, true},
                                         {"base64", "quser", true, 16, secret, true},
                                         {"15 bytes", "quser", false, 15, secret, false},
                                         {"wrong secret", "quser", false, 16, "other", false},
                                         {"other name", "someone", false, 16, secret, false}}) {
    SCOPED_TRACE(c.name);
    Raw r(t);
    // Offers both methods; the target must pick CHAP and not let the initiator slip past with
    // None.
    auto a = r.Login(0, 1, true, {{"InitiatorName", "iqn.x:i"}, {"TargetName", kIQN}, {"AuthMethod", "CHAP,None"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Keys()["AuthMethod"], "CHAP");
    EXPECT_EQ(a->bhs[1] & 0x80, 0);  // no transit before CHAP
    a = r.Login(0, 1, false, {{"CHAP_A", "5"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Keys()["CHAP_A"], "5");
    // "0x" and 32 hex digits, so a challenge of 16 bytes.
    ASSERT_EQ(a->Keys()["CHAP_C"].size(), 34u);
    // Computed from the challenge in a, before the next login overwrites it.
    auto answer = ChapAnswer(*a, c.secret, c.base64, c.len);
    a = r.Login(0, 1, true, {{"CHAP_N", c.user}, {"CHAP_R", answer}});
    ASSERT_TRUE(a);
    if (c.ok) {
      EXPECT_EQ(a->bhs[36], 0);
      EXPECT_EQ(a->bhs[1], 0x81);
    } else {
      EXPECT_EQ(a->bhs[36], 2);
      EXPECT_EQ(a->bhs[37], 1);
    }
  }
  // The operational stage before CHAP, and no authentication at all.
  for (auto keys : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"InitiatorName", "iqn.x:i"}, {"TargetName", kIQN}}}) {
    Raw r(t);
    // Starts in the operational stage, skipping security altogether; with a secret set this must
    // fail like a wrong answer.
    auto a = r.Login(1, 3, true, keys);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs[37], 1);
    Raw r2(t);
    a = r2.Login(0, 1, true, {{"InitiatorName", "iqn.x:i"}, {"TargetName", kIQN}, {"AuthMethod", "None"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs[37], 1);
  }
  // Even the accepted cases stopped at stage 1, and a session counts once its login is complete.
  EXPECT_EQ(t.t.Sessions(), 0);
}

TEST(ISCSILogin, NegotiatedLimitsAreUsed) {
  auto disk = std::make_shared<testing::MemDisk>(quorvane::testing::RandomBytes(4 << 20, 1));
  Target t(disk);
  Raw r(t);
  auto a = r.Login(0, 3, true,
                   {{"InitiatorName", "iqn.x:i"}, {"TargetName", kIQN}, {"AuthMethod", "None"},
                    {"MaxBurstLength", "2000000"}, {"MaxRecvDataSegmentLength", "100"}, {"X-Example", "1"},
                    {"HeaderDigest", "CRC32C,None"}});
  ASSERT_TRUE(a);
  auto keys = a->Keys();
  // The lower of both sides' values wins: 2000000 was offered and the target's limit is 1048576.
  EXPECT_EQ(keys["MaxBurstLength"], "1048576");
  // This key is declared by each side for itself, so the answer is the target's own limit and not
  // the 100 offered. The offer governs what the target sends, which the read below shows is raised
  // to 512.
  EXPECT_EQ(keys["MaxRecvDataSegmentLength"], "262144");
  EXPECT_EQ(keys["X-Example"], "NotUnderstood");
  EXPECT_EQ(keys["HeaderDigest"], "None");
  // Data segments of 512 bytes.
  auto d = r.Run(r.Command(Cdb10(0x28, 0, 4), 2048, true, false));
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.pieces, (std::vector<size_t>{512, 512, 512, 512}));
  EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), disk->data.begin()));
  // Bursts of at most 1 MiB.
  ASSERT_TRUE(r.Send(r.Command(Cdb10(0x2a, 0, 4096), 2 << 20, false, true)));
  auto r2t = r.Recv();
  ASSERT_TRUE(r2t);
  EXPECT_EQ(r2t->op(), 0x31);
  // The write is 4096 blocks, or 2 MiB, so the first R2T may ask for half of it. The test stops
  // here with the write unfinished.
  EXPECT_EQ(Get32(&r2t->bhs[44]), 1u << 20);
}

TEST(ISCSILogin, SplitFirstRequest) {
  Target t(ReadOnlyGiB());
  Raw r(t);
  auto first = r.LoginPdu(0, 1, false, {{"InitiatorName", "iqn.x:i"}});
  // A continued request must not ask for transit as well, hence the false above.
  first.bhs[1] |= 0x40;  // continues
  ASSERT_TRUE(r.Send(first));
  auto a = r.Recv();
  ASSERT_TRUE(a);
  // An empty answer without transit asks for the rest of the text.
  EXPECT_EQ(a->bhs[1], 0);
  EXPECT_TRUE(a->data.empty());
  a = r.Login(0, 1, true, {{"TargetName", kIQN}, {"AuthMethod", "None"}});
  ASSERT_TRUE(a);
  // Success shows that the two parts were joined: TargetName without the earlier InitiatorName
  // would be refused with 2/7.
  EXPECT_EQ(a->bhs[36], 0);
  EXPECT_EQ(a->bhs[1], 0x81);
}

TEST(ISCSICommands, ReadOnlyGiB) {
  Target t(ReadOnlyGiB());
  Raw r(t);
  r.Enter();
  auto cap = r.Run(r.Command(Cdb10(0x25, 0, 0), 8, true, false));
  ASSERT_EQ(cap.data.size(), 8u);
  // READ CAPACITY reports the last address, not the number of blocks.
  EXPECT_EQ(Get32(&cap.data[0]), 2097151u);
  EXPECT_EQ(Get32(&cap.data[4]), 512u);
  struct Case {
    const char* name;
    Pdu cmd;
    int key, asc;  // -1: GOOD
  };
  std::vector<uint8_t> modeSense6 = {0x1a, 0, 0x3f, 0, 255, 0};
  modeSense6.resize(16);
  // Braced lists are evaluated left to right, so the commands take consecutive CmdSNs in the order
  // the loop sends them. "wrapping" starts at the highest 64-bit address, where adding the count
  // of 2 would overflow to 1 and look valid. 65536 blocks are 32 MiB, so "too long" is one block
  // above that, and "refused at once" expects one byte more than 32 MiB. The latter brings no
  // data, and an R2T before the refusal would make Run fail.
  std::vector<Case> cases = {
      {"last block", r.Command(Cdb10(0x28, 2097151, 1), 512, true, false), -1, -1},
      {"past the end", r.Command(Cdb10(0x28, 2097151, 2), 1024, true, false), 5, 0x21},
      {"wrapping", r.Command(Cdb16(0x88, ~uint64_t{0}, 2), 1024, true, false), 5, 0x21},
      {"too long", r.Command(Cdb16(0x88, 0, 65537), 0, true, false), 5, 0x24},
      {"write protected", r.Command(Cdb10(0x2a, 0, 1), 512, false, true, std::vector<uint8_t>(512, 1)), 7, 0x27},
      {"unknown opcode", r.Command({0xc7}, 0, false, false), 5, 0x20},
      {"saved mode values", r.Command({0x1a, 0, 0xff, 0, 255, 0}, 255, true, false), 5, 0x39},
      {"unknown VPD page", r.Command({0x12, 1, 0x81, 0, 255, 0}, 255, true, false), 5, 0x24},
      {"other LUN", r.Command({0x00}, 0, false, false, {}, 1), 5, 0x25},
      {"refused at once", r.Command(Cdb10(0x2a, 0, 1), 33554433, false, true), 5, 0x24},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = r.Run(c.cmd);
    if (c.key < 0) {
      EXPECT_EQ(d.status, 0);
    } else {
      EXPECT_EQ(Sense(d), (std::pair<int, int>{c.key, c.asc}));
    }
  }
  auto ms = r.Run(r.Command(modeSense6, 255, true, false));
  ASSERT_EQ(ms.data.size(), 36u);
  // The length byte does not count itself, so 36 bytes report 35.
  EXPECT_EQ(ms.data[0], 35);
  // The 0x80 in this byte is the write-protect bit.
  EXPECT_EQ(ms.data[2], 0x90);
  auto inq = r.Run(r.Command({0x12, 0, 0, 0, 36, 0}, 255, true, false));
  // The allocation length of 36 in the CDB limits the answer, though 255 bytes were expected.
  EXPECT_EQ(inq.data.size(), 36u);
  auto other = r.Run(r.Command({0x12, 0, 0, 0, 36, 0}, 255, true, false, {}, 1));
  ASSERT_FALSE(other.data.empty());
  // INQUIRY to a LUN that does not exist succeeds and says in its first byte that no device is
  // there, whereas the "other LUN" case above gets an error.
  EXPECT_EQ(other.data[0], 0x7f);
}

TEST(ISCSICommands, DataInAndR2TSequences) {
  auto disk = std::make_shared<testing::MemDisk>(quorvane::testing::RandomBytes(4 << 20, 2));
  Target t(disk);
  Raw r(t);
  r.Enter({{"MaxRecvDataSegmentLength", "262144"}, {"MaxBurstLength", "262144"}});
  // A read of 300 KiB: two Data-In, status in the second, no response.
  auto d = r.Run(r.Command(Cdb10(0x28, 0, 600), 600 * 512, true, false));
  // 600 blocks are 307200 bytes: one full segment of 262144 and the remaining 45056.
  EXPECT_EQ(d.pieces, (std::vector<size_t>{262144, 45056}));
  EXPECT_EQ(d.flags & 0x81, 0x81);
  // EDTL below what the command reads: cut, with the overflow.
  d = r.Run(r.Command(Cdb10(0x28, 0, 16), 4096, true, false));
  EXPECT_EQ(d.data.size(), 4096u);
  EXPECT_TRUE(d.flags & 0x04);
  // 16 blocks are 8192 bytes, of which 4096 were expected and sent; the other 4096 are the
  // residual.
  EXPECT_EQ(d.residual, 4096u);

  // A write of 1 MiB with 64 KiB of immediate data.
  auto data = quorvane::testing::RandomBytes(1 << 20, 3);
  auto cmd = r.Command(Cdb10(0x2a, 8, 2048), 1 << 20, false, true,
                       std::vector<uint8_t>(data.begin(), data.begin() + 65536));
  // The Data-Out PDUs below must carry the tag of the command they belong to.
  uint32_t itt = Get32(&cmd.bhs[16]);
  ASSERT_TRUE(r.Send(cmd));
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  for (uint32_t sn = 0;; ++sn) {
    auto p = r.Recv();
    ASSERT_TRUE(p);
    if (p->op() == 0x21) {
      EXPECT_EQ(p->bhs[3], 0);
      break;
    }
    ASSERT_EQ(p->op(), 0x31);
    // R2Ts are numbered from 0 within the command.
    EXPECT_EQ(Get32(&p->bhs[36]), sn);
    uint32_t off = Get32(&p->bhs[40]), len = Get32(&p->bhs[44]);
    asked.emplace_back(off, len);
    // The burst in two Data-Out PDUs, the second final.
    for (uint32_t part = 0; part < 2; ++part) {
      Pdu out;
      out.bhs[0] = 0x05;
      out.bhs[1] = part == 1 ? 0x80 : 0;
      Put32(&out.bhs[16], itt);
      // Echoes the target transfer tag of this R2T, which ties the data to the burst it asked for.
      Put32(&out.bhs[20], Get32(&p->bhs[20]));
      Put32(&out.bhs[36], part);
      // Offsets count from the start of the command's data, immediate part included, and not from
      // the start of the disk.
      Put32(&out.bhs[40], off + part * len / 2);
      out.data.assign(data.begin() + off + part * len / 2, data.begin() + off + (part + 1) * len / 2);
      ASSERT_TRUE(r.Send(out));
    }
  }
  // The first R2T starts after the 65536 immediate bytes. The 983040 left are three bursts of
  // 262144 and one of 196608.
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{
                       {65536, 262144}, {327680, 262144}, {589824, 262144}, {851968, 196608}}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), disk->data.begin() + 8 * 512));

  // VERIFY with BYTCHK 1 compares.
  auto v = Cdb10(0x2f, 8, 1);
  // Sets BYTCHK to 1. The data is then compared with block 8, which holds the first 512 bytes
  // written above, so the matching case also depends on that write.
  v[1] = 0x02;
  d = r.Run(r.Command(v, 512, false, true, std::vector<uint8_t>(data.begin(), data.begin() + 512)));
  EXPECT_EQ(d.status, 0);
  d = r.Run(r.Command(v, 512, false, true, std::vector<uint8_t>(512, 0)));
  EXPECT_EQ(Sense(d), (std::pair<int, int>{0x0e, 0x1d}));
}

// PDUs no initiator should send: each gets a reject or ends its
// connection, and the target serves the next connection.
TEST(ISCSIHostile, PdusGetARejectOrADroppedConnection) {
  auto disk = std::make_shared<testing::MemDisk>(std::vector<uint8_t>(1 << 20, 0));
  Target t(disk);
  // An immediate NOP-Out: it carries the current CmdSN without using it up, and its answer returns
  // the tag given here.
  auto nop = [](Raw& r, uint32_t itt) {
    Pdu p;
    p.bhs[0] = 0x40;
    Put32(&p.bhs[16], itt);
    Put32(&p.bhs[24], r.cmdSN);
    return p;
  };
  struct Case {
    const char* name;
    std::function<Pdu(Raw&)> make;
    bool dropped;  // else answered by a Reject or ignored
    uint8_t answer;  // opcode of the first answer, when not dropped
  };
  // Two of these PDUs are ignored, the one outside the CmdSN window and the data for no task, so
  // the first answer is that of the NOP sent afterwards. The oversized segment is one byte above
  // the 262144 the target declares. The last case brings 100 of its 512 bytes, and the target
  // answers with an R2T for the rest.
  std::vector<Case> cases = {
      {"data segment too long",
       [](Raw&) {
         Pdu p;
         p.bhs[0] = 0x40;
         p.data.assign(262145, 0);
         return p;
       },
       true, 0},
      {"unknown opcode",
       [](Raw&) {
         Pdu p;
         p.bhs[0] = 0x1c;
         return p;
       },
       false, 0x3f},
      {"login after the login", [](Raw& r) { return r.LoginPdu(1, 3, true, {}); }, false, 0x3f},
      {"CmdSN outside the window",
       [&](Raw& r) {
         Pdu p = nop(r, 7);
         p.bhs[0] = 0x00;
         Put32(&p.bhs[24], r.cmdSN + 1000);
         return p;
       },
       false, 0x20},
      {"data out for no task",
       [](Raw&) {
         Pdu p;
         p.bhs[0] = 0x05;
         p.bhs[1] = 0x80;
         Put32(&p.bhs[16], 12345);
         p.data.assign(512, 1);
         return p;
       },
       false, 0x20},
      {"SCSI command beyond the buffer",
       [](Raw& r) {
         auto c = r.Command(Cdb10(0x2a, 0, 1), 512, false, true, std::vector<uint8_t>(100, 1));
         return c;
       },
       false, 0x31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(t);
    r.Enter();
    ASSERT_TRUE(r.Send(c.make(r)));
    // A NOP with an answer shows whether the connection still serves.
    (void)r.Send(nop(r, 99));
    // Reads one answer: either the one to the case's PDU or, if that was ignored, the one to the
    // NOP.
    auto a = r.Recv();
    if (c.dropped) {
      EXPECT_FALSE(a);
    } else {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ(a->op(), c.answer);
      if (c.answer == 0x3f) {
        EXPECT_EQ(a->bhs[2], 0x04);
        // A Reject returns the 48-byte header of the PDU it refuses.
        EXPECT_EQ(a->data.size(), 48u);
      }
      if (c.answer == 0x20) {
        // Tag 99 belongs to the NOP, which proves that nothing was sent for the case's PDU.
        EXPECT_EQ(Get32(&a->bhs[16]), 99u);
      }
    }
  }
  // Data-Out past the expected length ends the connection.
  {
    Raw r(t);
    r.Enter();
    auto cmd = r.Command(Cdb10(0x2a, 0, 1), 512, false, true);
    ASSERT_TRUE(r.Send(cmd));
    auto r2t = r.Recv();
    ASSERT_TRUE(r2t);
    Pdu out;
    out.bhs[0] = 0x05;
    out.bhs[1] = 0x80;
    std::copy_n(&cmd.bhs[16], 4, &out.bhs[16]);
    // 512 bytes from offset 256 end at 768, past the 512 the command expects.
    Put32(&out.bhs[40], 256);
    out.data.assign(512, 1);
    ASSERT_TRUE(r.Send(out));
    EXPECT_FALSE(r.Recv());
  }
  // Login text of 1 MiB over continued PDUs ends the connection.
  {
    Raw r(t);
    Status sent = base::Ok();
    // Stops early once a send fails, since the target may hang up before the text is complete.
    for (int i = 0; i < 16 && sent; ++i) {
      auto p = r.LoginPdu(0, 1, false, {{"X" + std::to_string(i), std::string(65000, 'a')}});
      p.bhs[1] |= 0x40;
      sent = r.Send(p);
      if (sent && i == 0) (void)r.Recv();
    }
    // Answers to earlier parts may still be waiting, so the loop skips the successful ones. What
    // follows must be a closed connection; a login response with an error status would fail the
    // test.
    Result<Pdu> a = r.Recv();
    while (a && a->op() == 0x23 && a->bhs[36] == 0) a = r.Recv();
    EXPECT_FALSE(a);
  }
  // Garbage before the login.
  {
    Raw r(t);
    Pdu p;
    p.bhs[0] = 0x01;
    ASSERT_TRUE(r.Send(p));
    // A SCSI command before any login gets no answer, not even a Reject.
    EXPECT_FALSE(r.Recv());
  }
  // And the target still serves.
  Raw r(t);
  r.Enter();
  auto d = r.Run(r.Command({0x00}, 0, false, false));
  EXPECT_EQ(d.status, 0);
  std::lock_guard g(t.mu);
  // Compares the whole line, which comes from the first case above, so a change to the wording of
  // the log message must be made here too.
  bool logged = std::any_of(t.logs.begin(), t.logs.end(),
                            [](const std::string& l) { return l == "iscsi: data segment of 262145 bytes is too large"; });
  EXPECT_TRUE(logged);
}

// Data-Out PDUs of a burst are numbered from 0 in each burst: in order the
// write is carried out; a repeated, skipped or backward DataSN ends the
// connection (there is no recovery at level 0), and nothing is written.
TEST(ISCSIHostile, DataOutOutOfSequenceEndsTheConnection) {
  auto disk = std::make_shared<testing::MemDisk>(std::vector<uint8_t>(1 << 20, 0));
  Target t(disk);
  // Copies the task tag from the command and the transfer tag from the R2T, so the DataSN is the
  // one field of the header that a bad case gets wrong.
  auto dataOut = [](const Pdu& cmd, const Pdu& r2t, uint32_t sn, uint32_t offset, bool final, uint8_t fill) {
    Pdu out;
    out.bhs[0] = 0x05;
    out.bhs[1] = final ? 0x80 : 0;
    std::copy_n(&cmd.bhs[16], 4, &out.bhs[16]);
    std::copy_n(&r2t.bhs[20], 4, &out.bhs[20]);
    Put32(&out.bhs[36], sn);
    Put32(&out.bhs[40], offset);
    out.data.assign(512, fill);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> sns;  // of the two Data-Out PDUs
    bool good;
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1}, true},    {"both 0", {0, 0}, false}, {"27", {27, 1}, false},
      {"-1", {0xffffffff, 0}, false}, {"reversed", {1, 0}, false},
  };
  // A new value for each case, so bytes left by an earlier one cannot pass for this one's write.
  uint8_t fill = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(t);
    r.Enter();
    // Zeroes the two blocks, so that a write from a failing case would be seen.
    std::fill(disk->data.begin(), disk->data.begin() + 1024, 0);
    auto cmd = r.Command(Cdb10(0x2a, 0, 2), 1024, false, true);
    ASSERT_TRUE(r.Send(cmd));
    auto r2t = r.Recv();
    ASSERT_TRUE(r2t);
    ASSERT_EQ(r2t->op(), 0x31);
    ASSERT_TRUE(r.Send(dataOut(cmd, *r2t, c.sns[0], 0, false, fill)));
    (void)r.Send(dataOut(cmd, *r2t, c.sns[1], 512, true, fill));
    auto a = r.Recv();
    if (c.good) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ(a->op(), 0x21);
      EXPECT_EQ(a->bhs[3], 0);
      EXPECT_TRUE(std::all_of(disk->data.begin(), disk->data.begin() + 1024, [&](uint8_t b) { return b == fill; }));
    } else {
      EXPECT_FALSE(a);
      // In "both 0" the first PDU was valid and the second was not. The blocks are still zero, so
      // data is held back until its burst is complete.
      EXPECT_TRUE(std::all_of(disk->data.begin(), disk->data.begin() + 1024, [](uint8_t b) { return b == 0; }));
    }
    fill++;
  }
}

// A disk whose flush fails.
class NoFlush final : public Writable {
 public:
  // Reading and writing succeed on this disk, so a failed logout can be put down to the flush.
  int64_t Size() const override { return 1 << 20; }
  IOResult ReadSome(std::span<uint8_t> buf, int64_t) const override {
    std::fill(buf.begin(), buf.end(), 0);
    return {buf.size(), base::Ok()};
  }
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t) override { return {buf.size(), base::Ok()}; }
  Status Flush() override { return base::Failf("test: flush fails"); }
};

TEST(ISCSISession, TaskManagementAndLogout) {
  auto disk = std::make_shared<testing::MemDisk>(std::vector<uint8_t>(1 << 20, 0));
  Target t(disk);
  Raw r(t);
  r.Enter();
  auto tmf = [&](uint8_t fn) {
    Pdu p;
    p.bhs[0] = 0x42;
    p.bhs[1] = static_cast<uint8_t>(0x80 | fn);
    Put32(&p.bhs[16], ++r.itt);
    // The reserved tag that refers to no task, because neither function tried here names a single
    // one.
    Put32(&p.bhs[20], 0xffffffff);
    Put32(&p.bhs[24], r.cmdSN);
    EXPECT_TRUE(r.Send(p));
    auto a = r.Recv();
    EXPECT_TRUE(a);
    return a ? int(a->bhs[2]) : -1;
  };
  // Function 2, ABORT TASK SET, is answered as complete even though no task is running.
  EXPECT_EQ(tmf(2), 0);
  EXPECT_EQ(tmf(7), 5);  // not supported
  int before = disk->flushes;
  Pdu out;
  out.bhs[0] = 0x46;
  out.bhs[1] = 0x80;
  Put32(&out.bhs[16], ++r.itt);
  Put32(&out.bhs[24], r.cmdSN++);
  ASSERT_TRUE(r.Send(out));
  auto a = r.Recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op(), 0x26);
  EXPECT_EQ(a->bhs[2], 0);
  // The count is read after the response has arrived, so the flush was done before the target
  // reported the logout as successful.
  EXPECT_EQ(disk->flushes, before + 1);
  EXPECT_FALSE(r.Recv());

  Target bad(std::make_shared<NoFlush>());
  Raw r2(bad);
  r2.Enter();
  // The logout PDU is used again with the CmdSN of the new session. Its task tag can stay, since
  // tags need to be unique only within a session.
  Put32(&out.bhs[24], r2.cmdSN);
  ASSERT_TRUE(r2.Send(out));
  a = r2.Recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bhs[2], 3);  // cleanup failed
}

}  // namespace
}  // namespace quorvane::blockdev
