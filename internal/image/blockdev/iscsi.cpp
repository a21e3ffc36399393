/*
 * Serves one block device to iSCSI initiators. Serve accepts connections and gives each an IConn
 * on its own thread, which logs in and then loops over incoming PDUs. Reads are queued for a few
 * reader tasks and may finish in any order; writes gather their data through R2T and Data-Out, and
 * they and other SCSI commands run on the receive loop once the queued reads have been answered.
 * execute turns a command block into an Answer, and respond turns that into PDUs. The target's
 * mutex guards the connection and task lists, which Close and the destructor use to end
 * everything.
 */
#include "internal/image/blockdev/iscsi.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/queue.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/crypto/crypto.h"
#include "internal/crypto/md5.h"

namespace quorvane::blockdev {
namespace iscsidetail {
namespace {

constexpr size_t kLoginLimit = 65536;
// Besides bounding readPDU after login, this is the MaxRecvDataSegmentLength announced in
// operational, so initiators are held to the figure they were told.
constexpr size_t kFeatureLimit = 262144;
// 32 MiB. It bounds the buffer of a write in scsi and the block count in readWrite and verify, and
// inquiry publishes it in blocks: 65536 for 512-byte blocks.
constexpr uint32_t kMaxTransfer = 33554432;
// The key text of one login request, over all its continuation PDUs.
constexpr size_t kMaxLoginText = 65536;
// READ commands waiting or running per connection, and the tasks that run
// them; the receive loop waits when the first bound is reached.
constexpr int kMaxReads = 64;
constexpr int kReadTasks = 8;
// Bytes of write buffers waiting for Data-Out per connection.
constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// The largest value the 24-bit length field of a PDU header can hold.
constexpr uint32_t kMaxDataSegment = 0xffffff;

// These helpers read and write big-endian numbers, the byte order of iSCSI headers and SCSI
// command blocks. They do no bounds checks; the caller must have 2, 4 or 8 bytes at the pointer.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Key text from outside, fit for a log line.
std::string escaped(std::string_view s) {
  std::string out;
  // The unsigned type matters for the test against 0x80. A newline becomes \x0a, and a backslash
  // becomes \x5c, so that escaped bytes cannot be confused with text that merely looks escaped.
  // Input past 256 bytes is dropped.
  for (unsigned char ch : s.substr(0, 256)) {
    if (ch < 0x20 || ch == 0x7f || ch == '\\' || ch >= 0x80) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

}  // namespace

// One iSCSI message: the fixed 48-byte header and its data segment, kept here without the padding
// that goes over the wire. The low six bits of byte 0 are the opcode, and bytes 16 to 19 the tag
// that ties replies to a request.
struct PDU {
  std::array<uint8_t, 48> bhs{};
  std::vector<uint8_t> data;
  uint8_t op() const { return bhs[0] & 0x3f; }
  bool immediate() const { return bhs[0] & 0x40; }
  uint32_t itt() const { return get32(&bhs[16]); }
};

// A final response PDU of the given opcode that answers the task tag of `req`.
PDU replyTo(const PDU& req, uint8_t opcode) {
  PDU r;
  r.bhs[0] = opcode;
  r.bhs[1] = 0x80;
  std::copy_n(&req.bhs[16], 4, &r.bhs[16]);
  return r;
}

// The keys of a login or text request, in the order of first appearance.
using Keys = std::vector<std::pair<std::string, std::string>>;

// Splits NUL-separated key=value text. A pair at the very end needs no NUL, and pieces that are
// empty or have no '=' are skipped. The split is at the first '=', so a base64 value keeps its own
// padding signs.
Keys parseKeys(std::span<const uint8_t> data) {
  Keys keys;
  size_t i = 0;
  while (i < data.size()) {
    size_t j = i;
    while (j < data.size() && data[j] != 0) ++j;
    std::string_view piece(reinterpret_cast<const char*>(data.data()) + i, j - i);
    i = j + 1;
    auto eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string key(piece.substr(0, eq)), value(piece.substr(eq + 1));
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != keys.end()) {
      // A repeated key takes the later value but keeps its first position, which login relies on
      // when it walks the keys in order.
      it->second = std::move(value);
    } else {
      keys.emplace_back(std::move(key), std::move(value));
    }
  }
  return keys;
}

// The pointer refers into `keys` and holds only as long as that list is left unchanged.
const std::string* keyOf(const Keys& keys, std::string_view key) {
  for (const auto& kv : keys) {
    if (kv.first == key) return &kv.second;
  }
  return nullptr;
}

struct KeyOut {
  std::vector<uint8_t> buf;
  void add(std::string_view key, std::string_view value) {
    buf.insert(buf.end(), key.begin(), key.end());
    buf.push_back('=');
    buf.insert(buf.end(), value.begin(), value.end());
    buf.push_back(0);
  }
};

// Compares whole items of a comma-separated list, with blanks around them ignored: "CHAP, None"
// has "None", while "CHAP" does not have "CHA". The match is case-sensitive.
bool listHas(std::string_view list, std::string_view item) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view v = list.substr(i, j - i);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (v == item) return true;
    i = j + 1;
  }
  return false;
}

// Decodes a CHAP value, written as hex after 0x or as base64 after 0b. A prefix with nothing
// behind it, an odd number of hex digits or a character that does not belong gives none.
std::optional<base::Bytes> chapBytes(std::string_view v) {
  if (v.size() <= 2 || v[0] != '0') return std::nullopt;
  std::string_view rest = v.substr(2);
  if (v[1] == 'x' || v[1] == 'X') {
    if (rest.size() % 2) return std::nullopt;
    base::Bytes out(rest.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      auto r = std::from_chars(rest.data() + 2 * i, rest.data() + 2 * i + 2, out[i], 16);
      if (r.ec != std::errc() || r.ptr != rest.data() + 2 * i + 2) return std::nullopt;
    }
    return out;
  }
  if (v[1] == 'b' || v[1] == 'B') {
    auto b = base::Base64Decode(rest, base::Base64Kind::Std);
    if (!b) return std::nullopt;
    return *b;
  }
  return std::nullopt;
}

// A decimal number of at most 18 digits, or none.
std::optional<int64_t> decimal(std::string_view v) {
  int64_t n = 0;
  // 18 digits stay below the int64_t maximum of about 9.2e18, so the conversion cannot overflow.
  // The end pointer check below refuses trailing text such as "512k".
  if (v.empty() || v.size() > 18) return std::nullopt;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// The outcome of one SCSI command before it is put into PDUs. `data` goes to the initiator,
// `sense` explains a failure, and `expected` stays -1 unless the command knows how much it should
// move, which respond needs for the residual count.
struct Answer {
  uint8_t status = 0;
  std::vector<uint8_t> sense;
  std::vector<uint8_t> data;
  int64_t expected = -1;  // bytes the command transfers, when it says
};

// Builds a CHECK CONDITION with fixed-format sense data. Byte 7 counts the bytes that follow it:
// 18 in all, less the first 8, is 10.
Answer check(uint8_t key, uint8_t asc) {
  Answer a;
  a.status = 0x02;
  a.sense.assign(18, 0);
  a.sense[0] = 0x70;
  a.sense[2] = key;
  a.sense[7] = 10;
  a.sense[12] = asc;
  return a;
}
constexpr uint8_t kIllegal = 0x05, kMedium = 0x03, kProtect = 0x07, kMiscompare = 0x0e;

// A write whose data has not all arrived. `buf` has the full expected length from the start, and
// `got` is the offset up to which data has come, where the next R2T continues.
struct PendingWrite {
  PDU cmd;
  std::vector<uint8_t> buf;
  uint32_t got = 0;
  uint32_t ttt = 0;
  uint32_t r2tSN = 0;
  uint32_t dataSN = 0;  // the DataSN due next in the current burst
};

// One connection, used by its receive thread and the reader tasks. wmu_ serializes sending and
// guards pending_ and pendingBytes_; snMu_ guards the sequence numbers; rmu_ guards the read
// queue. snMu_ is taken while wmu_ is held, so the opposite order would risk a deadlock. The
// destructor joins the reader tasks, which use the other members.
class IConn {
 public:
  IConn(ISCSITarget* t, std::unique_ptr<Conn> c) : t_(t), c_(std::move(c)) {}
  ~IConn() { stopReaders(); }

  Status run();
  void shutdown() { c_->Shutdown(); }

 private:
  Result<PDU> readPDU(size_t limit);
  Status send(PDU& p, bool advance) {
    std::lock_guard g(wmu_);
    return sendLocked(p, advance);
  }
  Status sendLocked(PDU& p, bool advance);
  // The same with the data given apart, so that a read's buffer is sent
  // without being copied.
  Status sendHeaderAndData(std::array<uint8_t, 48>& bhs, std::span<const uint8_t> data, bool advance);
  bool count(const PDU& p);

  Status login();
  Status loginFail(const PDU& req, uint8_t cls, uint8_t detail);
  void operational(KeyOut& out, const std::string& key, const std::string& value);
  Status text(const PDU& p);

  Status scsi(PDU p);
  Status dataOut(const PDU& p);
  Status r2t(PendingWrite& w);
  Status finishWrite(PendingWrite& w);
  Answer execute(const PDU& cmd, std::span<const uint8_t> cdb, std::span<const uint8_t> data);
  Answer readWrite(const PDU& cmd, bool write, uint64_t lba, uint64_t count, bool fua, std::span<const uint8_t> data);
  Answer inquiry(std::span<const uint8_t> cdb, uint16_t lun);
  Answer modeSense(std::span<const uint8_t> cdb, bool ten);
  Answer verify(uint64_t lba, uint64_t count, int bytchk, std::span<const uint8_t> data);
  Status respond(const PDU& cmd, const Answer& a);

  void startReaders();
  void stopReaders();
  void waitReads();

  ISCSITarget* t_;
  std::unique_ptr<Conn> c_;
  std::mutex wmu_;
  // Apart from wmu_ so that count need not wait while a reader task is sending a long answer.
  std::mutex snMu_;
  uint32_t statSN_ = 0, expCmdSN_ = 0;
  uint32_t maxSend_ = 8192, maxBurst_ = 262144;
  uint32_t ttt_ = 0;
  // Keyed by initiator task tag. r2t keeps working on an entry in place, which a map allows
  // because its elements do not move.
  std::map<uint32_t, PendingWrite> pending_;
  size_t pendingBytes_ = 0;

  std::mutex rmu_;
  std::condition_variable rcv_;
  std::deque<PDU> readQueue_;
  // Reads queued plus reads running; a read leaves the count after its answer has been sent or has
  // failed to send.
  int reads_ = 0;
  bool stopping_ = false;
  base::WorkerGroup readers_;

  uint16_t tsih_ = 0;
  bool normal_ = false;
};

// Reads header, additional header segments and data in wire order. The length is checked against
// the limit before any buffer is made for it.
Result<PDU> IConn::readPDU(size_t limit) {
  PDU p;
  QV_TRY(c_->ReadFull(p.bhs));
  uint32_t len = uint32_t(p.bhs[5]) << 16 | uint32_t(p.bhs[6]) << 8 | p.bhs[7];
  if (len > limit) return base::Fail(base::Error::New(fmt::format("data segment of {} bytes is too large", len)));
  // Additional headers are read and dropped, since the data segment can be found only behind them.
  // Byte 4 counts 4-byte words, so this is at most 1020 bytes.
  if (p.bhs[4] != 0) {
    std::vector<uint8_t> ahs(size_t{p.bhs[4]} * 4);
    QV_TRY(c_->ReadFull(ahs));
  }
  if (len) {
    // The wire pads data to a multiple of 4: for len 5, 8 bytes are read and the last 3 cut off
    // again.
    p.data.resize((len + 3) & ~3u);
    QV_TRY(c_->ReadFull(p.data));
    p.data.resize(len);
  }
  return p;
}

Status IConn::sendLocked(PDU& p, bool advance) { return sendHeaderAndData(p.bhs, p.data, advance); }

// Must be called with wmu_ held, so that one PDU's bytes are not mixed with another's. It fills in
// the sequence numbers and the length itself; callers leave those header fields alone.
Status IConn::sendHeaderAndData(std::array<uint8_t, 48>& bhs, std::span<const uint8_t> data, bool advance) {
  uint8_t op = bhs[0] & 0x3f;
  bool numbered = (op >= 0x20 && op <= 0x26) || op == 0x31 || op == 0x3f;
  if (numbered) {
    std::lock_guard g(snMu_);
    put32(&bhs[24], statSN_);
    // StatSN moves on only for PDUs the caller says use up a number. An R2T or a Data-In without
    // status shows the current value and leaves it for the next response.
    if (advance) ++statSN_;
    put32(&bhs[28], expCmdSN_);
    // MaxCmdSN. With ExpCmdSN it spans 64 commands, the same window that count accepts, so the two
    // numbers have to change together.
    put32(&bhs[32], expCmdSN_ + 63);
  }
  auto len = static_cast<uint32_t>(std::min<size_t>(data.size(), kMaxDataSegment));
  bhs[5] = uint8_t(len >> 16);
  bhs[6] = uint8_t(len >> 8);
  bhs[7] = uint8_t(len);
  static const uint8_t zeros[4] = {};
  // A len of 5 gives 3 bytes of padding; a multiple of 4 gives none.
  size_t pad = (4 - len % 4) % 4;
  return c_->Write({bhs, data.first(len), std::span(zeros, pad)});
}

// Decides whether a numbered request is to be handled. Immediate requests use up no number and
// pass. The unsigned subtraction keeps the window right across the wrap: with ExpCmdSN 0xfffffffe,
// a CmdSN of 1 is 3 ahead and accepted, while 0xfffffffd is 0xffffffff ahead and dropped.
bool IConn::count(const PDU& p) {
  if (p.immediate()) return true;
  uint32_t cmdSN = get32(&p.bhs[24]);
  std::lock_guard g(snMu_);
  // Outside the window from ExpCmdSN to MaxCmdSN: dropped unseen.
  if (cmdSN - expCmdSN_ >= 64) return false;
  if (cmdSN == expCmdSN_) ++expCmdSN_;
  return true;
}

// Sends a login response with the given status class and detail, and returns an error in every
// case, so that `return loginFail(...)` ends login and with it the connection. Whether the
// response could be sent makes no difference to that.
Status IConn::loginFail(const PDU& req, uint8_t cls, uint8_t detail) {
  PDU r;
  r.bhs[0] = 0x23;
  std::copy_n(&req.bhs[8], 6, &r.bhs[8]);
  std::copy_n(&req.bhs[16], 4, &r.bhs[16]);
  r.bhs[36] = cls;
  r.bhs[37] = detail;
  (void)send(r, true);
  return base::Fail(base::Error::New(fmt::format("login refused ({}/{})", cls, detail)));
}

// Answers one negotiation key and keeps the two values that shape later traffic, maxSend_ and
// maxBurst_. Digests are always answered with None, which is why neither readPDU nor the send path
// handles checksums.
void IConn::operational(KeyOut& out, const std::string& key, const std::string& value) {
  // A value that is no number takes the default, one out of range the nearest bound: a
  // MaxBurstLength of 16776192 becomes 1048576, and "abc" becomes 262144.
  auto clamp = [](std::optional<int64_t> n, int64_t lo, int64_t hi, int64_t dflt) {
    return n ? std::clamp(*n, lo, hi) : dflt;
  };
  if (key == "HeaderDigest" || key == "DataDigest") {
    out.add(key, "None");
  } else if (key == "MaxConnections" || key == "MaxOutstandingR2T") {
    out.add(key, "1");
  } else if (key == "InitialR2T" || key == "DataPDUInOrder" || key == "DataSequenceInOrder") {
    out.add(key, "Yes");
  } else if (key == "ImmediateData" || key == "DefaultTime2Wait") {
    out.add(key, value);
  } else if (key == "MaxRecvDataSegmentLength") {
    out.add(key, std::to_string(kFeatureLimit));
    // A data segment's length has 24 bits.
    maxSend_ = static_cast<uint32_t>(clamp(decimal(value), 512, kMaxDataSegment & ~int64_t{3}, 8192));
  } else if (key == "MaxBurstLength") {
    auto n = clamp(decimal(value), 512, 1048576, 262144);
    out.add(key, std::to_string(n));
    maxBurst_ = static_cast<uint32_t>(n);
  } else if (key == "FirstBurstLength") {
    out.add(key, std::to_string(clamp(decimal(value), 512, 262144, 65536)));
  } else if (key == "DefaultTime2Retain" || key == "ErrorRecoveryLevel") {
    out.add(key, "0");
  } else if (key == "IFMarker" || key == "OFMarker") {
    out.add(key, "No");
  } else if (key == "IFMarkInt" || key == "OFMarkInt" || key == "TargetAlias" || key == "TargetAddress" ||
             key == "TargetPortalGroupTag") {
    out.add(key, "Irrelevant");
  } else {
    out.add(key, "NotUnderstood");
  }
}

// Runs the login exchange until a response grants the step to the full feature phase. Each round
// gathers the request's text, answers its keys, and either stays in the current stage or moves on.
// Names are checked in the first round only.
Status IConn::login() {
  bool first = true;
  // Without a secret there is nothing to prove; Serve lets that happen only when
  // AllowNoAuthentication is set.
  bool authenticated = t_->CHAPSecret.empty();
  std::optional<std::array<uint8_t, 16>> challenge;
  uint8_t identifier = 0;
  std::string sessionType = "Normal";
  for (;;) {
    QV_ASSIGN(PDU req, readPDU(kLoginLimit));
    if (req.op() != 0x03)
      return base::Fail(base::Error::New(fmt::format("expected a login request, got opcode {:#x}", req.op())));
    std::vector<uint8_t> text = req.data;
    // The continue bit says more key text follows. Each part gets an empty response, and keys are
    // parsed only after the last part, since a pair may be split between two PDUs.
    while (req.bhs[1] & 0x40) {
      PDU part;
      part.bhs[0] = 0x23;
      part.bhs[1] = req.bhs[1] & 0x0c;
      std::copy_n(&req.bhs[8], 6, &part.bhs[8]);
      std::copy_n(&req.bhs[16], 4, &part.bhs[16]);
      if (first) {
        std::lock_guard g(snMu_);
        // The initiator chooses the starting numbers: its ExpStatSN becomes the first StatSN, and
        // its CmdSN the first one expected. They must be in place before the first response is
        // sent.
        statSN_ = get32(&req.bhs[28]);
        expCmdSN_ = get32(&req.bhs[24]);
      }
      QV_TRY(send(part, false));
      QV_ASSIGN(req, readPDU(kLoginLimit));
      if (req.op() != 0x03)
        return base::Fail(base::Error::New(fmt::format("expected a login request, got opcode {:#x}", req.op())));
      if (text.size() + req.data.size() > kMaxLoginText)
        return base::Fail(base::Error::New(fmt::format("login text of more than {} bytes", kMaxLoginText)));
      text.insert(text.end(), req.data.begin(), req.data.end());
    }
    if (first) {
      std::lock_guard g(snMu_);
      statSN_ = get32(&req.bhs[28]);
      expCmdSN_ = get32(&req.bhs[24]);
    }
    Keys keys = parseKeys(text);
    KeyOut out;
    int csg = (req.bhs[1] >> 2) & 3, nsg = req.bhs[1] & 3;
    if (first) {
      if (auto st = keyOf(keys, "SessionType")) sessionType = *st;
      if (sessionType != "Discovery") {
        auto tn = keyOf(keys, "TargetName");
        if (!tn || *tn != t_->Name) return loginFail(req, 2, 3);
      }
      auto in = keyOf(keys, "InitiatorName");
      if (!in || in->empty()) return loginFail(req, 2, 7);
    }
    auto skipped = [](const std::string& k) {
      return k == "TargetName" || k == "SessionType" || k == "InitiatorName" || k == "InitiatorAlias";
    };
    if (csg != 0) {
      if (csg != 1) return loginFail(req, 2, 0);
      // Asking directly for the operational stage does not get around CHAP: the stage is refused
      // until a response has been verified.
      if (!authenticated) return loginFail(req, 2, 1);
      for (const auto& [k, v] : keys) {
        if (!skipped(k)) operational(out, k, v);
      }
    } else {
      std::string method = t_->CHAPSecret.empty() ? "None" : "CHAP";
      for (const auto& [k, v] : keys) {
        if (k == "AuthMethod") {
          // The one method on offer follows from the secret, so an initiator that lists only None
          // is refused when a secret is set.
          if (!listHas(v, method)) return loginFail(req, 2, 1);
          out.add(k, method);
        } else if (k == "CHAP_A") {
          if (t_->CHAPSecret.empty() || !listHas(v, "5")) return loginFail(req, 2, 1);
          std::array<uint8_t, 16> c;
          base::SecureRandom(c);
          base::SecureRandom(std::span(&identifier, 1));
          challenge = c;
          out.add("CHAP_A", "5");
          out.add("CHAP_I", std::to_string(identifier));
          out.add("CHAP_C", "0x" + base::HexEncode(c));
        } else if (k == "CHAP_R") {
          // A response counts only after a CHAP_A has drawn a challenge on this connection.
          if (!challenge || t_->CHAPSecret.empty()) return loginFail(req, 2, 1);
          auto got = chapBytes(v);
          // CHAP hashes the identifier byte, the secret and the challenge, in that order. The
          // initiator computes the same, so any other order would refuse a right secret.
          auto want = crypto::Md5({std::span(&identifier, 1), bytesOf(t_->CHAPSecret), *challenge});
          if (!got || got->size() != 16 || !crypto::EqualConstantTime(*got, want)) return loginFail(req, 2, 1);
          if (!t_->CHAPUser.empty()) {
            auto name = keyOf(keys, "CHAP_N");
            if (!name || *name != t_->CHAPUser) return loginFail(req, 2, 1);
          }
          authenticated = true;
          // A challenge serves for one successful response; another CHAP_R needs a new CHAP_A
          // first.
          challenge.reset();
        } else if (k == "CHAP_N" || skipped(k)) {
        } else {
          operational(out, k, v);
        }
      }
    }
    if (first) {
      out.add("TargetPortalGroupTag", "1");
      if (sessionType != "Discovery") out.add("TargetAlias", "quorvane");
    }
    // The initiator's wish to move on is granted in the security stage only once it is
    // authenticated. Otherwise the response keeps the stage and the exchange goes on.
    bool transit = (req.bhs[1] & 0x80) && (csg != 0 || authenticated);
    PDU r;
    r.bhs[0] = 0x23;
    // Flags and stages share a byte: moving from stage 1 to 3 gives 0x80 + 4 + 3 = 0x87, staying
    // in stage 1 gives 0x04.
    r.bhs[1] = static_cast<uint8_t>(transit ? 0x80 + csg * 4 + nsg : csg * 4);
    std::copy_n(&req.bhs[8], 6, &r.bhs[8]);
    std::copy_n(&req.bhs[16], 4, &r.bhs[16]);
    bool full = transit && nsg == 3;
    if (full) {
      normal_ = sessionType != "Discovery";
      // The session handle is given out with the last login response, when the session type is
      // settled.
      tsih_ = t_->nextTSIH(normal_);
      put16(&r.bhs[14], tsih_);
    }
    r.data = std::move(out.buf);
    QV_TRY(send(r, true));
    if (full) {
      const std::string kind = base::AsciiLower(sessionType);
      auto in = keyOf(keys, "InitiatorName");
      t_->log(fmt::format("iscsi: {} session of {}", escaped(kind), escaped(in ? *in : "")));
      return base::Ok();
    }
    first = false;
  }
}

Status IConn::text(const PDU& p) {
  Keys keys = parseKeys(p.data);
  KeyOut out;
  if (auto st = keyOf(keys, "SendTargets")) {
    // An empty value asks for the target of the current session, which a discovery session does
    // not have. The ",1" behind the address is the portal group tag, the same as login reports.
    if (*st == "All" || *st == t_->Name || (st->empty() && normal_)) {
      out.add("TargetName", t_->Name);
      out.add("TargetAddress", c_->LocalAddress() + ",1");
    }
  }
  PDU r = replyTo(p, 0x24);
  put32(&r.bhs[20], 0xffffffff);
  r.data = std::move(out.buf);
  return send(r, true);
}

void IConn::startReaders() {
  for (int i = 0; i < kReadTasks; ++i) {
    readers_.Go([this](std::stop_token) {
      for (;;) {
        PDU cmd;
        {
          std::unique_lock l(rmu_);
          // One condition variable serves idle readers, the receive loop waiting for room and
          // waitReads. This is why changes are announced with notify_all: notify_one could wake a
          // waiter that has no use for the change.
          rcv_.wait(l, [&] { return stopping_ || !readQueue_.empty(); });
          // Empty here means stopping. Reads still queued at that point are worked off first, so
          // reads_ gets back to 0.
          if (readQueue_.empty()) return base::Ok();
          cmd = std::move(readQueue_.front());
          readQueue_.pop_front();
        }
        Answer a = execute(cmd, std::span(&cmd.bhs[32], 16), {});
        // An answer that cannot be sent ends the connection.
        if (!respond(cmd, a)) c_->Shutdown();
        // Counted down only after respond, so that waitReads also means the answers are no longer
        // being sent.
        std::lock_guard l(rmu_);
        --reads_;
        rcv_.notify_all();
      }
    });
  }
}

void IConn::stopReaders() {
  {
    std::lock_guard l(rmu_);
    stopping_ = true;
  }
  rcv_.notify_all();
  (void)readers_.Wait();
}

// Used as a barrier on the receive loop, the only thread that queues reads. No new read can
// therefore slip in between the wait and the command that follows.
void IConn::waitReads() {
  std::unique_lock l(rmu_);
  rcv_.wait(l, [&] { return reads_ == 0; });
}

// Returns an error when login, a receive or a send fails, and Ok only after a logout. Reader tasks
// exist only in normal sessions, and SCSI commands are refused in the others.
Status IConn::run() {
  QV_TRY(login());
  if (normal_) startReaders();
  for (;;) {
    QV_ASSIGN(PDU p, readPDU(kFeatureLimit));
    switch (p.op()) {
      case 0x00: {  // NOP-Out
        // count comes first so that a ping that wants no reply still uses up its command number.
        if (!count(p) || p.itt() == 0xffffffff) break;
        PDU r = replyTo(p, 0x20);
        std::copy_n(&p.bhs[8], 8, &r.bhs[8]);
        put32(&r.bhs[20], 0xffffffff);
        r.data = std::move(p.data);
        QV_TRY(send(r, true));
        break;
      }
      case 0x01:  // SCSI Command
        if (!normal_) return base::Fail(base::Error::New("SCSI command in a discovery session"));
        if (!count(p)) break;
        QV_TRY(scsi(std::move(p)));
        break;
      case 0x02: {  // Task Management Function Request
        if (!count(p)) break;
        // Reads are not cancelled; they are allowed to finish, so that no answer for one follows
        // the task management response. Only writes still gathering data can be dropped.
        waitReads();
        int fn = p.bhs[1] & 0x7f;
        uint8_t response = 0;
        {
          std::lock_guard g(wmu_);
          if (fn == 1) {
            auto it = pending_.find(get32(&p.bhs[20]));
            if (it != pending_.end()) {
              // pendingBytes_ must go down with each entry removed, or later writes would be
              // turned away as if the space were still in use.
              pendingBytes_ -= it->second.buf.size();
              pending_.erase(it);
            }
          } else if (fn >= 2 && fn <= 6) {
            pending_.clear();
            pendingBytes_ = 0;
          } else {
            response = 5;  // not supported
          }
        }
        PDU r = replyTo(p, 0x22);
        r.bhs[2] = response;
        QV_TRY(send(r, true));
        break;
      }
      case 0x04:  // Text Request
        if (!count(p)) break;
        QV_TRY(text(p));
        break;
      case 0x05:  // SCSI Data-Out
        QV_TRY(dataOut(p));
        break;
      case 0x06: {  // Logout Request
        if (!count(p)) break;
        waitReads();
        uint8_t response = 0;
        // Accepted writes are flushed before the logout is answered, and a failed flush is
        // reported in the response. A device that is not Writable has nothing to flush.
        if (auto w = std::dynamic_pointer_cast<Writable>(t_->Device)) {
          if (!w->Flush()) response = 3;  // cleanup failed
        }
        PDU r = replyTo(p, 0x26);
        r.bhs[2] = response;
        QV_TRY(send(r, true));
        return base::Ok();
      }
      default: {
        PDU r;
        r.bhs[0] = 0x3f;
        r.bhs[1] = 0x80;
        r.bhs[2] = 0x04;
        put32(&r.bhs[16], 0xffffffff);
        // The header of the PDU goes back as data, so the initiator can tell which one was
        // rejected. The connection stays open.
        r.data.assign(p.bhs.begin(), p.bhs.end());
        QV_TRY(send(r, false));
        break;
      }
    }
  }
}

// Sends a command down one of three ways: a write gathers its data first, a read goes to the
// reader tasks, and everything else runs here at once. It takes the PDU by value because the first
// two keep it beyond this call.
Status IConn::scsi(PDU p) {
  bool w = p.bhs[1] & 0x20;
  uint32_t edtl = get32(&p.bhs[20]);
  if (w && edtl != 0) {
    // Checked before the buffer is allocated, because the length is whatever the initiator wrote
    // in the header.
    if (edtl > kMaxTransfer) return respond(p, check(kIllegal, 0x24));
    bool busy;
    {
      std::lock_guard g(wmu_);
      // Two writes of 32 MiB just fill the 64 MiB allowance; a third finds the target busy. A tag
      // still in use is also turned away. The result stays true after the unlock, since entries
      // are added only on this thread.
      busy = pendingBytes_ + edtl > kMaxPendingBytes || pending_.contains(p.itt());
    }
    if (busy) {
      // TASK SET FULL: the initiator sends the command again later.
      Answer full;
      full.status = 0x28;
      return respond(p, full);
    }
    PendingWrite pw;
    pw.buf.assign(edtl, 0);
    size_t imm = std::min<size_t>(p.data.size(), edtl);
    std::copy_n(p.data.begin(), imm, pw.buf.begin());
    pw.got = static_cast<uint32_t>(imm);
    p.data.clear();
    pw.cmd = std::move(p);
    // All data came with the command, so the write runs without being filed in pending_ and
    // without an R2T.
    if (pw.got >= edtl) return finishWrite(pw);
    std::lock_guard g(wmu_);
    uint32_t itt = pw.cmd.itt();
    pendingBytes_ += pw.buf.size();
    auto& filed = pending_.emplace(itt, std::move(pw)).first->second;
    return r2t(filed);
  }
  uint8_t op = p.bhs[32];
  // The bit 0x20 folds the read opcodes together: 0x08 and 0x28 give 0x28, 0x88 and 0xa8 give
  // 0xa8. The matching writes 0x0a, 0x2a, 0x8a and 0xaa fall outside.
  if ((op | 0x20) == 0x28 || (op | 0x20) == 0xa8) {
    std::unique_lock l(rmu_);
    // Stops receiving while 64 reads are open, which bounds the queue's memory and slows the
    // initiator down.
    rcv_.wait(l, [&] { return reads_ < kMaxReads; });
    ++reads_;
    readQueue_.push_back(std::move(p));
    rcv_.notify_all();
    return base::Ok();
  }
  waitReads();
  Answer a = execute(p, std::span(&p.bhs[32], 16), {});
  return respond(p, a);
}

// Asks the initiator for the next burst of a write. Each burst gets a new transfer tag and starts
// again at DataSN 0, while r2tSN counts on through the command.
Status IConn::r2t(PendingWrite& w) {
  // Called with wmu_ held.
  if (++ttt_ == 0xffffffff) ttt_ = 1;
  w.ttt = ttt_;
  w.dataSN = 0;
  uint32_t edtl = get32(&w.cmd.bhs[20]);
  // A write of 1000000 bytes with 8192 sent along and bursts of 262144 takes four R2Ts: three full
  // ones and a last one for 205376 bytes.
  uint32_t want = std::min(edtl - w.got, maxBurst_);
  PDU r = replyTo(w.cmd, 0x31);
  std::copy_n(&w.cmd.bhs[8], 8, &r.bhs[8]);
  put32(&r.bhs[20], w.ttt);
  put32(&r.bhs[36], w.r2tSN++);
  put32(&r.bhs[40], w.got);
  put32(&r.bhs[44], want);
  return sendLocked(r, false);
}

Status IConn::dataOut(const PDU& p) {
  std::optional<PendingWrite> done;
  {
    std::lock_guard g(wmu_);
    auto it = pending_.find(p.itt());
    // Data for a tag that is not pending is passed over, as when a task was aborted while its data
    // was under way.
    if (it == pending_.end()) return base::Ok();
    PendingWrite& w = it->second;
    // Without error recovery a Data-Out out of order ends the connection.
    uint32_t sn = get32(&p.bhs[36]);
    if (sn != w.dataSN)
      return base::Fail(base::Error::New(fmt::format("data out with DataSN {} where {} was due", sn, w.dataSN)));
    ++w.dataSN;
    // Held in 64 bits so that adding the data size cannot wrap around before the bounds check.
    uint64_t off = get32(&p.bhs[40]);
    if (off + p.data.size() > w.buf.size()) return base::Fail(base::Error::New("data out beyond the expected length"));
    std::copy(p.data.begin(), p.data.end(), w.buf.begin() + static_cast<ptrdiff_t>(off));
    w.got = std::max<uint32_t>(w.got, static_cast<uint32_t>(off + p.data.size()));
    if (!(p.bhs[1] & 0x80)) return base::Ok();
    // The final bit ends a burst, not the whole write; what is still open is asked for with
    // another R2T.
    if (w.got < w.buf.size()) return r2t(w);
    // Subtracted before the move below, after which w.buf no longer has its size.
    pendingBytes_ -= w.buf.size();
    done = std::move(w);
    pending_.erase(it);
  }
  // Outside the lock, because respond takes wmu_ itself and the mutex is not recursive.
  return finishWrite(*done);
}

Status IConn::finishWrite(PendingWrite& w) {
  // Reads that arrived before the write are answered first, so they see the disk as it was.
  waitReads();
  Answer a = execute(w.cmd, std::span(&w.cmd.bhs[32], 16), w.buf);
  return respond(w.cmd, a);
}

// Sends an Answer and works out the residual, the gap between what the initiator expected and what
// the command moves. With 96 bytes of data and 255 expected, it sends 96 and reports an underflow
// of 159.
Status IConn::respond(const PDU& cmd, const Answer& a) {
  uint32_t edtl = get32(&cmd.bhs[20]);
  bool r = cmd.bhs[1] & 0x40;
  size_t sendLen = 0;
  uint32_t residual = 0;
  uint8_t flow = 0;  // 0x02 underflow, 0x04 overflow
  if (r && a.status == 0 && !a.data.empty()) {
    sendLen = std::min<size_t>(a.data.size(), edtl);
    if (a.data.size() > edtl) {
      residual = static_cast<uint32_t>(std::min<size_t>(a.data.size() - edtl, 0xffffffff));
      flow = 0x04;
    } else if (a.data.size() < edtl) {
      residual = static_cast<uint32_t>(edtl - a.data.size());
      flow = 0x02;
    }
  } else if (r && a.status == 0) {
    if (edtl > 0) {
      residual = edtl;
      flow = 0x02;
    }
  } else if (a.status == 0 && a.expected >= 0) {
    // Writes and commands without data: what the command moves against
    // what the initiator expected.
    auto want = static_cast<uint64_t>(a.expected);
    if (edtl > want) {
      residual = static_cast<uint32_t>(edtl - want);
      flow = 0x02;
    } else if (edtl < want) {
      residual = static_cast<uint32_t>(std::min<uint64_t>(want - edtl, 0xffffffff));
      flow = 0x04;
    }
  }
  // Held across the whole sequence, so that the Data-In PDUs of one read are not interleaved with
  // other answers.
  std::lock_guard g(wmu_);
  uint32_t dataSN = 0;
  for (size_t off = 0; off < sendLen;) {
    // 20000 bytes with a maxSend_ of 8192 go out as 8192, 8192 and 3616.
    size_t n = std::min<size_t>(maxSend_, sendLen - off);
    bool last = off + n == sendLen;
    PDU d;
    d.bhs[0] = 0x25;
    std::copy_n(&cmd.bhs[8], 8, &d.bhs[8]);
    std::copy_n(&cmd.bhs[16], 4, &d.bhs[16]);
    put32(&d.bhs[20], 0xffffffff);
    put32(&d.bhs[36], dataSN++);
    put32(&d.bhs[40], static_cast<uint32_t>(off));
    if (last) {
      // The last Data-In carries the status too, which saves a separate response; this is why the
      // function returns below when data was sent.
      d.bhs[1] = static_cast<uint8_t>(0x80 | 0x01 | flow);
      d.bhs[3] = a.status;
      put32(&d.bhs[44], residual);
    }
    QV_TRY(sendHeaderAndData(d.bhs, std::span(a.data).subspan(off, n), last));
    off += n;
  }
  if (sendLen > 0) return base::Ok();
  PDU s;
  s.bhs[0] = 0x21;
  s.bhs[1] = static_cast<uint8_t>(0x80 | flow);
  s.bhs[3] = a.status;
  std::copy_n(&cmd.bhs[16], 4, &s.bhs[16]);
  put32(&s.bhs[36], dataSN);
  put32(&s.bhs[44], residual);
  // Sense data in a response is preceded by its length in two bytes.
  if (!a.sense.empty()) {
    s.data.resize(2 + a.sense.size());
    put16(s.data.data(), static_cast<uint16_t>(a.sense.size()));
    std::copy(a.sense.begin(), a.sense.end(), s.data.begin() + 2);
  }
  return sendLocked(s, true);
}

// Shortens an answer to the allocation length in the command block. The length fields inside the
// data keep their full values, so an initiator can see how much there was and ask again.
Answer cut(Answer a, size_t alloc) {
  if (a.data.size() > alloc) a.data.resize(alloc);
  return a;
}

Answer IConn::execute(const PDU& cmd, std::span<const uint8_t> cdb, std::span<const uint8_t> data) {
  // The mask drops the two addressing bits. Only LUN 0 has a disk; for other numbers only 0x03,
  // 0x12 and 0xa0 get through, the last two being how an initiator finds out what exists.
  uint16_t lun = get16(&cmd.bhs[8]) & 0x3fff;
  uint8_t op = cdb[0];
  if (lun != 0 && op != 0x03 && op != 0x12 && op != 0xa0) return check(kIllegal, 0x25);
  uint64_t B = t_->BlockSize < 1 ? 512 : static_cast<uint64_t>(t_->BlockSize);
  // Whole blocks only: a device of 1000000 bytes has 1953 blocks of 512, and its last 64 bytes are
  // out of reach.
  uint64_t N = static_cast<uint64_t>(std::max<int64_t>(t_->Device->Size(), 0)) / B;
  Answer good;
  auto fua = [&] { return (cdb[1] & 0x08) != 0; };
  // RDPROTECT, WRPROTECT and VRPROTECT: the disk has no protection
  // information, so any other value than 0 is an invalid field.
  switch (op) {
    case 0x28: case 0x2a: case 0xa8: case 0xaa: case 0x88: case 0x8a: case 0x2f: case 0x8f:
      if (cdb[1] & 0xe0) return check(kIllegal, 0x24);
      break;
    default:
      break;
  }
  switch (op) {
    case 0x00:
    case 0x15:
    case 0x1b:
    case 0x1e:
    case 0x55:
      // Commands with nothing to do here are answered with plain success.
      return good;
    case 0x03: {
      Answer a;
      // No sense is kept between commands, since a failure already sends its own along with the
      // status. This therefore reports none.
      a.data.assign(18, 0);
      a.data[0] = 0x70;
      a.data[7] = 10;
      return cut(a, cdb[4]);
    }
    case 0x08:
    case 0x0a: {
      uint64_t lba = (uint64_t(cdb[1]) << 16 | uint64_t(cdb[2]) << 8 | cdb[3]) & 0x1fffff;
      // In the 6-byte commands a count of 0 means 256 blocks. In the longer forms below, 0 means
      // none.
      uint64_t count = cdb[4] ? cdb[4] : 256;
      return readWrite(cmd, op == 0x0a, lba, count, false, data);
    }
    case 0x12:
      return inquiry(cdb, lun);
    case 0x1a:
    case 0x5a:
      return modeSense(cdb, op == 0x5a);
    case 0x25: {
      Answer a;
      a.data.assign(8, 0);
      uint64_t last = N ? N - 1 : 0;
      // The field has 32 bits. A larger disk reports all ones, which tells the initiator to use
      // the 16-byte form handled under 0x9e.
      put32(a.data.data(), last > 0xffffffff ? 0xffffffff : static_cast<uint32_t>(last));
      put32(a.data.data() + 4, static_cast<uint32_t>(B));
      return a;
    }
    case 0x28:
    case 0x2a:
      return readWrite(cmd, op == 0x2a, get32(&cdb[2]), get16(&cdb[7]), fua(), data);
    case 0xa8:
    case 0xaa:
      return readWrite(cmd, op == 0xaa, get32(&cdb[2]), get32(&cdb[6]), fua(), data);
    case 0x88:
    case 0x8a:
      return readWrite(cmd, op == 0x8a, get64(&cdb[2]), get32(&cdb[10]), fua(), data);
    case 0x2f:
      return verify(get32(&cdb[2]), get16(&cdb[7]), (cdb[1] >> 1) & 3, data);
    case 0x8f:
      return verify(get64(&cdb[2]), get32(&cdb[10]), (cdb[1] >> 1) & 3, data);
    case 0x35:
    case 0x91: {
      if (auto w = std::dynamic_pointer_cast<Writable>(t_->Device)) {
        if (!w->Flush()) return check(kMedium, 0x03);
      }
      return good;
    }
    case 0x9e: {
      if ((cdb[1] & 0x1f) != 0x10) return check(kIllegal, 0x24);
      Answer a;
      a.data.assign(32, 0);
      put64(a.data.data(), N ? N - 1 : 0);
      put32(a.data.data() + 8, static_cast<uint32_t>(B));
      return cut(a, get32(&cdb[10]));
    }
    case 0xa0: {
      Answer a;
      a.data.assign(16, 0);
      // The list is 8 bytes long, a single entry; the entry itself stays zero, for LUN 0.
      put32(a.data.data(), 8);
      return cut(a, get32(&cdb[6]));
    }
    default:
      return check(kIllegal, 0x20);
  }
}

Answer IConn::readWrite(const PDU&, bool write, uint64_t lba, uint64_t count, bool fua,
                        std::span<const uint8_t> data) {
  uint64_t B = t_->BlockSize < 1 ? 512 : static_cast<uint64_t>(t_->BlockSize);
  uint64_t N = static_cast<uint64_t>(std::max<int64_t>(t_->Device->Size(), 0)) / B;
  // The first test catches a sum that wraps: block 2^64 - 1 with a count of 2 adds up to 1. After
  // both, lba * B stays within the device size, so the later multiplication and cast hold.
  if (lba + count < lba || lba + count > N) return check(kIllegal, 0x21);
  if (count > kMaxTransfer / B) return check(kIllegal, 0x24);
  uint64_t len = count * B;
  if (!write) {
    Answer a;
    a.data.resize(len);
    if (len) {
      IOResult r = t_->Device->ReadSome(a.data, static_cast<int64_t>(lba * B));
      // Reaching the end of the device is no failure; the buffer was zeroed when it was sized.
      if (!OkOrEnd(r.status)) {
        t_->log("iscsi read: " + r.status.error().Message());
        return check(kMedium, 0x11);
      }
    }
    return a;
  }
  auto w = std::dynamic_pointer_cast<Writable>(t_->Device);
  if (!w) return check(kProtect, 0x27);
  Answer a;
  a.expected = static_cast<int64_t>(len);
  // The initiator sends at most its expected length; when that is less
  // than the command asks for, the whole blocks that came are written and
  // the answer tells the overflow.
  uint64_t have = std::min<uint64_t>(len, data.size() / B * B);
  // With 8 blocks of 512 asked for but 1000 bytes sent, one block is written. expected stays 4096,
  // so respond reports an overflow of 3096.
  if (have) {
    IOResult r = w->WriteAt(data.first(have), static_cast<int64_t>(lba * B));
    if (!r.status) {
      t_->log("iscsi write: " + r.status.error().Message());
      return check(kMedium, 0x03);
    }
    // With the FUA bit set, success may be reported only once the flush has gone through.
    if (fua && !w->Flush()) return check(kMedium, 0x03);
  }
  return a;
}

// Reads the range in either mode. With bytchk 1 it also compares the range with the data sent;
// with 0 it shows only that the blocks can be read, and the command moves no data.
Answer IConn::verify(uint64_t lba, uint64_t count, int bytchk, std::span<const uint8_t> data) {
  uint64_t B = t_->BlockSize < 1 ? 512 : static_cast<uint64_t>(t_->BlockSize);
  uint64_t N = static_cast<uint64_t>(std::max<int64_t>(t_->Device->Size(), 0)) / B;
  if (lba + count < lba || lba + count > N) return check(kIllegal, 0x21);
  if (count > kMaxTransfer / B) return check(kIllegal, 0x24);
  if (bytchk > 1) return check(kIllegal, 0x24);
  uint64_t len = count * B;
  std::vector<uint8_t> buf(len);
  if (len) {
    IOResult r = t_->Device->ReadSome(buf, static_cast<int64_t>(lba * B));
    if (!OkOrEnd(r.status)) {
      t_->log("iscsi read: " + r.status.error().Message());
      return check(kMedium, 0x11);
    }
  }
  Answer a;
  if (bytchk == 1) {
    a.expected = static_cast<int64_t>(len);
    // Has to come before std::equal, which would read past the end of shorter data.
    if (data.size() < len) return check(kIllegal, 0x24);
    if (!std::equal(buf.begin(), buf.end(), data.begin())) return check(kMiscompare, 0x1d);
  } else {
    a.expected = 0;
  }
  return a;
}

Answer IConn::inquiry(std::span<const uint8_t> cdb, uint16_t lun) {
  size_t alloc = get16(&cdb[3]);
  std::string serial = t_->Serial.empty() ? "0" : t_->Serial;
  Answer a;
  if (!(cdb[1] & 0x01)) {
    if (cdb[2] != 0) return check(kIllegal, 0x24);
    a.data.assign(96, 0);
    a.data[0] = lun ? 0x7f : 0x00;
    a.data[2] = 0x06;
    a.data[3] = 0x12;
    // The bytes that follow this field: 96 - 5 = 91 = 0x5b.
    a.data[4] = 0x5b;
    a.data[7] = 0x02;
    std::memcpy(&a.data[8], "QUORVANE", 8);
    std::memcpy(&a.data[16], "Image Disk      ", 16);
    std::memcpy(&a.data[32], "0001", 4);
    // Version descriptors: SAM-5, iSCSI, SPC-4, SBC-3, so that initiators
    // know which standards the pages follow.
    put16(&a.data[58], 0x00a0);
    put16(&a.data[60], 0x0960);
    put16(&a.data[62], 0x0460);
    put16(&a.data[64], 0x04c0);
    return cut(a, alloc);
  }
  std::vector<uint8_t> body;
  uint8_t page = cdb[2];
  uint32_t B = t_->BlockSize < 1 ? 512 : static_cast<uint32_t>(t_->BlockSize);
  switch (page) {
    case 0x00:
      // The list of pages offered. It must match the cases of this switch, since initiators ask
      // for what they find here.
      body = {0x00, 0x80, 0x83, 0xb0};
      break;
    case 0x80:
      body.assign(serial.begin(), serial.end());
      break;
    case 0x83: {
      std::string vendor = "QUORVANE" + serial;
      // The designator's length field is one byte, so the text is cut at 255 to keep length and
      // content in step.
      body = {0x02, 0x01, 0x00, static_cast<uint8_t>(std::min<size_t>(vendor.size(), 255))};
      body.insert(body.end(), vendor.begin(), vendor.begin() + std::min<ptrdiff_t>(vendor.size(), 255));
      body.insert(body.end(), {0x01, 0x03, 0x00, 0x08});
      auto id = t_->naa();
      body.insert(body.end(), id.begin(), id.end());
      break;
    }
    case 0xb0:
      body.assign(60, 0);
      // Both limits are given in blocks: with 512-byte blocks, 65536 as the maximum and 2048 as
      // the optimal transfer.
      put32(&body[4], kMaxTransfer / B);
      put32(&body[8], 1048576 / B);
      break;
    default:
      return check(kIllegal, 0x24);
  }
  body.resize(std::min<size_t>(body.size(), 0xffff));
  a.data = {0x00, page, 0, 0};
  put16(&a.data[2], static_cast<uint16_t>(body.size()));
  a.data.insert(a.data.end(), body.begin(), body.end());
  return cut(a, alloc);
}

Answer IConn::modeSense(std::span<const uint8_t> cdb, bool ten) {
  int pc = cdb[2] >> 6, page = cdb[2] & 0x3f;
  if (pc == 3) return check(kIllegal, 0x39);
  std::vector<uint8_t> caching(20, 0), control(12, 0), pages;
  caching[0] = 0x08;
  caching[1] = 0x12;
  // Page control 1 asks which bits can be changed. A zero here says that the setting cannot.
  caching[2] = pc == 1 ? 0 : 0x04;
  control[0] = 0x0a;
  control[1] = 0x0a;
  if (page == 0x08) {
    pages = caching;
  } else if (page == 0x0a) {
    pages = control;
  } else if (page == 0x3f) {
    pages = caching;
    pages.insert(pages.end(), control.begin(), control.end());
  } else {
    return check(kIllegal, 0x24);
  }
  // The bit 0x80 marks the disk write-protected when the device is not Writable, in keeping with
  // the refusal in readWrite.
  uint8_t dsp = std::dynamic_pointer_cast<Writable>(t_->Device) ? 0x10 : 0x90;
  Answer a;
  if (!ten) {
    // The length leaves out its own field: a 4-byte header with a 1-byte length gives +3, the
    // 8-byte header below with 2 bytes gives +6. Both pages together, 32 bytes, make 35 or 38.
    a.data = {static_cast<uint8_t>(pages.size() + 3), 0, dsp, 0};
    a.data.insert(a.data.end(), pages.begin(), pages.end());
    return cut(a, cdb[4]);
  }
  a.data.assign(8, 0);
  put16(&a.data[0], static_cast<uint16_t>(pages.size() + 6));
  a.data[3] = dsp;
  a.data.insert(a.data.end(), pages.begin(), pages.end());
  return cut(a, get16(&cdb[7]));
}

}  // namespace iscsidetail

using iscsidetail::IConn;

// Called from connection threads and reader tasks without a lock, so Log can be entered by several
// threads at once.
void ISCSITarget::log(const std::string& line) const {
  if (Log) Log(line);
}

uint16_t ISCSITarget::nextTSIH(bool normal) {
  std::lock_guard g(mu_);
  // Wraps from 65535 to 1 and so leaves out 0, which in iSCSI stands for a session that has no
  // handle yet.
  tsih_ = tsih_ == 65535 ? 1 : static_cast<uint16_t>(tsih_ + 1);
  if (normal) ++sessions_;
  return tsih_;
}

int ISCSITarget::Sessions() const {
  std::lock_guard g(mu_);
  return sessions_;
}

// Derives the disk's identifier from Name and Serial, so it stays the same across restarts.
// Changing how it is computed would make initiators see a different disk.
std::array<uint8_t, 8> ISCSITarget::naa() const {
  uint8_t zero = 0;
  // The zero byte keeps the two apart: without it, "ab" with "c" would hash like "a" with "bc".
  auto h = crypto::Md5({iscsidetail::bytesOf(Name), std::span(&zero, 1), iscsidetail::bytesOf(Serial)});
  std::array<uint8_t, 8> out;
  std::copy_n(h.begin(), 8, out.begin());
  // The top four bits give the identifier type and the rest stays from the hash: 0xa7 becomes
  // 0x37.
  out[0] = static_cast<uint8_t>(0x30 | (out[0] & 0x0f));
  return out;
}

// Runs until Accept fails and returns that error, which is also how it ends after Close. The
// caller keeps the listener and must leave it alive until then.
Status ISCSITarget::Serve(Listener& ln) {
  if (!Device) return base::Failf("blockdev: the iSCSI target has no disk");
  if (CHAPSecret.empty() && !AllowNoAuthentication)
    return base::Failf("blockdev: the iSCSI target needs a CHAP secret");
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Failf("iscsi: the target is closed");
    ln_ = &ln;
  }
  for (;;) {
    auto c = ln.Accept();
    if (!c) {
      // The listener is the caller's and may go once Serve returns.
      std::lock_guard g(mu_);
      ln_ = nullptr;
      return base::Fail(c.error());
    }
    auto conn = std::make_unique<IConn>(this, std::move(*c));
    std::lock_guard g(mu_);
    // Close may have run between Accept and this lock. Such a connection is not in conns_, so it
    // has to be shut down here.
    if (closed_) {
      conn->shutdown();
      continue;
    }
    // Tasks of connections that ended are joined (they have returned).
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The flag is set as the task's last step, when it no longer needs mu_. Erasing joins the
      // thread, so joining one that is not done could deadlock under this lock.
      if (it->done->load()) {
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    // Entered before the thread starts, so that Close finds the connection from the beginning.
    conns_.insert(conn.get());
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({done, std::jthread([this, done, conn = std::move(conn)]() mutable {
      Status s = conn->run();
      if (!s && !s.error().Is(ErrConnClosed)) log("iscsi: " + s.error().Message());
      conn->shutdown();
      {
        std::lock_guard g(mu_);
        // Taken out under mu_ before the object is destroyed, so the pointers Close walks through
        // stay valid.
        conns_.erase(conn.get());
      }
      // Joins the reader tasks, which use the target, before the task reports itself done.
      conn.reset();
      done->store(true);
    })});
  }
}

// Wakes everything but waits for nothing: the connections end on their own threads, and the
// destructor joins them. closed_ is not reset, so a closed target cannot be served again.
Status ISCSITarget::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  for (IConn* c : conns_) c->shutdown();
  if (ln_) return ln_->Close();
  return base::Ok();
}

ISCSITarget::~ISCSITarget() {
  (void)Close();
  // The tasks are moved out under the lock and joined without it, since each ending task takes mu_
  // to leave conns_.
  std::list<Task> tasks;
  {
    std::lock_guard g(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

}  // namespace quorvane::blockdev
