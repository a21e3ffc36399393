// The minimal SFTP client against a scripted server over a local channel
// pair: each test answers the client's requests byte by byte.
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/archive/sftp.h"
#include "internal/base/byteorder.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"

namespace quorvane::archive {
namespace {

// Most significant byte first: 0x2A becomes 00 00 00 2A. Written with shifts and not with the
// helper the client uses, so a mistake there would not be repeated here.
std::string U32(uint32_t v) {
  std::string b;
  for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
  return b;
}
std::string U64(uint64_t v) { return U32(uint32_t(v >> 32)) + U32(uint32_t(v)); }
std::string Str(std::string_view s) { return U32(uint32_t(s.size())) + std::string(s); }
// The length counts the type byte and the body but not itself: a body of 4 bytes gives length 5.
std::string Packet(uint8_t type, std::string_view body) {
  return U32(uint32_t(1 + body.size())) + static_cast<char>(type) + std::string(body);
}
std::string Status(uint32_t id, uint32_t code, std::string_view msg = "") {
  return Packet(101, U32(id) + U32(code) + Str(msg) + Str("en"));
}
std::string Handle(uint32_t id, std::string_view h) { return Packet(102, U32(id) + Str(h)); }
// The mode is octal: a folder with permissions 755. The size comes before it on the wire, whatever
// the order in the flag expression.
std::string DirAttrs() { return U32(0x4 | 0x1) + U64(0) + U32(0040755); }
// The access time lies five seconds before mtime, so a client that took the wrong one of the two
// would fail the check of ModTime.
std::string FileAttrs(uint64_t size, uint32_t mtime) { return U32(0x1 | 0x4 | 0x8) + U64(size) + U32(0100644) + U32(mtime - 5) + U32(mtime); }

struct Request {
  uint8_t type;
  uint32_t id;
  std::string fields;  // after the ID
};
// Reads the fields of the client's requests without length checks, so it suits only requests that
// are whole.
struct Fields {
  std::string_view p;
  uint32_t U32v() {
    uint32_t v = base::Be32(p.data());
    p.remove_prefix(4);
    return v;
  }
  uint64_t U64v() {
    uint64_t hi = U32v();
    return (hi << 32) | U32v();
  }
  std::string Strv() {
    uint32_t n = U32v();
    std::string s(p.substr(0, n));
    p.remove_prefix(n);
    return s;
  }
};

// Answers VERSION to INIT, then every request through the handler; an empty
// answer leaves the request unanswered (a stalled server).
class FakeServer {
 public:
  using Handler = std::function<std::string(const Request&)>;
  // The default VERSION names no extension, so HasHardlink is false unless a test passes its own.
  // The thread starts last, once server_ is set, and copies version because the parameter ends
  // with the constructor.
  explicit FakeServer(Handler h, std::string version = Packet(2, U32(3))) : handler_(std::move(h)) {
    auto pair = ChannelPair();
    EXPECT_TRUE(pair.has_value());
    client_ = std::move(pair->first);
    server_ = std::move(pair->second);
    thread_ = std::jthread([this, version](std::stop_token) { run(version); });
  }
  // Joins the thread before the handler and the test's variables it refers to go away. run sees
  // done_ at the latest when its current read has given up.
  ~FakeServer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<SftpChannel> Client() { return std::move(client_); }
  std::vector<Request> requests;  // read after the client is done

 private:
  void run(const std::string& version) {
    // Short waits bring the loops back to done_ about every 200 ms; longer ones would hold up the
    // destructor.
    auto far = [] { return DeadlineIn(std::chrono::milliseconds(200)); };
    // INIT
    uint8_t len[4];
    auto ready = [&](std::span<uint8_t> b) {
      while (!done_) {
        if (server_->ReadFull(b, far())) return true;
        return false;
      }
      return false;
    };
    for (;;) {
      if (!ready(len)) {
        if (done_) return;
        continue;
      }
      break;
    }
    uint32_t n = base::Be32(len);
    std::string init(n, '\0');
    (void)server_->ReadFull({reinterpret_cast<uint8_t*>(init.data()), n}, far());
    (void)server_->Write(base::AsBytes(version), far());
    while (!done_) {
      auto got = server_->ReadFull(len, far());
      if (!got) continue;
      n = base::Be32(len);
      std::string body(n, '\0');
      if (!server_->ReadFull({reinterpret_cast<uint8_t*>(body.data()), n}, far())) return;
      Fields r{std::string_view(body).substr(1)};
      // Braces evaluate from left to right, so U32v takes the ID off before the rest of r.p is
      // copied as the fields.
      Request req{uint8_t(body[0]), r.U32v(), std::string(r.p)};
      // Recorded before the answer goes out, so once a client call has returned with an answer,
      // its request is in the list.
      requests.push_back(req);
      std::string answer = handler_(req);
      if (!answer.empty()) (void)server_->Write(base::AsBytes(answer), far());
    }
  }
  Handler handler_;
  std::unique_ptr<SftpChannel> client_, server_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// Fails the running test if the opening exchange does, and returns null then. Ten seconds is long
// for a local pair, yet ends a hung test well before the client's default of 120.
std::unique_ptr<MiniSftp> Start(FakeServer& s, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto c = MiniSftp::Start(s.Client(), MiniSftpOptions{timeout});
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

TEST(MiniSftp, AcceptsAnyVersionAndRefusesOtherFirstAnswers) {
  {
    // Version 6 is above the 3 that the client asked for; the exchange still succeeds and Remove
    // gets its OK.
    FakeServer s([](const Request& r) { return Status(r.id, 0); }, Packet(2, U32(6)));
    auto c = Start(s);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Remove("/x"));
  }
  {
    // A STATUS packet where VERSION belongs. The message is the fixed text alone; the cause does
    // not show in it.
    FakeServer s([](const Request&) { return std::string(); }, Status(0, 0));
    auto c = MiniSftp::Start(s.Client());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), kSftpNotSftp);
  }
}

// Each fault makes Remove fail with its own text, and the Stat after it returns the same stored
// error. The two bad lengths lie one step outside the accepted range of 1 to 1,048,576. A wrong ID
// and a packet with only two bytes where the ID belongs both end as kSftpOtherRequest.
TEST(MiniSftp, FramingFaultsFailTheCallAndTheClient) {
  struct Case {
    std::string name;
    std::function<std::string(const Request&)> answer;
    std::string_view want;
  };
  std::vector<Case> cases = {
      {"length 0", [](const Request&) { return U32(0); }, kSftpBadLength},
      {"length 1,048,577", [](const Request&) { return U32(1'048'577) + std::string(16, 'x'); }, kSftpBadLength},
      {"another request's ID", [](const Request& r) { return Status(r.id + 1, 0); }, kSftpOtherRequest},
      {"no room for an ID", [](const Request&) { return Packet(101, "ab"); }, kSftpOtherRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer s(c.answer);
    auto client = Start(s);
    ASSERT_TRUE(client);
    auto r = client->Remove("/f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // Out of step with the server now: later calls fail at once.
    auto again = client->Stat("/f");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), c.want);
    // Only the Remove reached the server; the Stat failed before anything was sent.
    EXPECT_EQ(s.requests.size(), 1u);
  }
}

// Runs each status through Stat and through Remove, which handle the answer in separate code but
// share StatusError. A message that claims 40 bytes and brings 4 is taken as empty, while its code
// still counts.
TEST(MiniSftp, StatusAnswers) {
  struct Case {
    std::string name;
    std::string status;  // fields after the ID
    std::string want;
    bool notFound = false;
  };
  std::vector<Case> cases = {
      {"no such file", U32(2) + Str("No such file") + Str("en"), "sftp /d/x: file does not exist", true},
      {"permission", U32(3) + Str("Permission denied") + Str(""), "sftp /d/x: permission denied"},
      {"failure", U32(4) + Str("Failure") + Str(""), "sftp /d/x: status 4: Failure"},
      {"failure with a cut message", U32(4) + U32(40) + "Fail", "sftp /d/x: status 4: "},
      {"short status", "\x00\x00", std::string(kSftpShortStatus)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer s([&](const Request& r) { return Packet(101, U32(r.id) + c.status); });
    auto client = Start(s);
    ASSERT_TRUE(client);
    auto st = client->Stat("/d/x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(IsNotFound(st.error()), c.notFound);
    auto rm = client->Remove("/d/x");
    ASSERT_FALSE(rm);
    EXPECT_EQ(rm.error().Message(), c.want);
  }
}

TEST(MiniSftp, StatReadsAttributes) {
  FakeServer s([](const Request& r) {
    if (r.type == 17) return Packet(105, U32(r.id) + FileAttrs(1234, 1'700'000'000));
    return Status(r.id, 4);
  });
  auto c = Start(s);
  ASSERT_TRUE(c);
  // The trailing slash is dropped before the last element is taken, so the name is "packs" and not
  // empty.
  auto st = c->Stat("/data/img/packs/");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Name, "packs");
  EXPECT_EQ(st->Size, 1234);
  EXPECT_FALSE(st->IsDir);
  EXPECT_EQ(base::UnixSeconds(st->ModTime), 1'700'000'000);
  EXPECT_EQ(st->Mode, 0644u);
  // An OK status instead of attributes.
  FakeServer s2([](const Request& r) { return Status(r.id, 0); });
  auto c2 = Start(s2);
  auto st2 = c2->Stat("/x");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), kSftpUnexpected);
}

// A folder listing: "." and ".." are dropped, the handle is closed on every
// way out, and an entry cut short fails the listing.
TEST(MiniSftp, ReadDir) {
  // Makes a server script with a counter of its own: the first READDIR brings four entries, the
  // second one more, the third the end of the listing. Type 11 is OPENDIR, 12 READDIR and 4 CLOSE.
  auto serve = [](bool cut) {
    return [cut, calls = 0](const Request& r) mutable -> std::string {
      if (r.type == 11) return Handle(r.id, "H1");
      if (r.type == 4) return Status(r.id, 0);
      if (r.type != 12) return Status(r.id, 4);
      if (++calls == 1) {
        std::string entries = Str(".") + Str("drwx . ") + DirAttrs() + Str("..") + Str("drwx .. ") + DirAttrs() +
                              Str("a.bin") + Str("-rw a.bin") + FileAttrs(10, 1'600'000'000) + Str("sub") +
                              Str("drwx sub") + DirAttrs();
        return Packet(104, U32(r.id) + U32(4) + entries);
      }
      if (calls == 2) {
        std::string entry = Str("b.bin") + Str("-rw b.bin") + FileAttrs(7, 1'600'000'000);
        // Takes away three of the four bytes of the modification time. Packet counts the length
        // afterwards, so the frame is whole and only the entry is short.
        if (cut) entry.resize(entry.size() - 3);
        return Packet(104, U32(r.id) + U32(1) + entry);
      }
      return Status(r.id, 1);
    };
  };
  {
    FakeServer s(serve(false));
    auto c = Start(s);
    auto list = c->ReadDir("/d");
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].Name, "a.bin");
    EXPECT_EQ((*list)[0].Size, 10);
    EXPECT_EQ((*list)[1].Name, "sub");
    EXPECT_TRUE((*list)[1].IsDir);
    EXPECT_EQ((*list)[2].Name, "b.bin");
    c.reset();
    EXPECT_EQ(s.requests.back().type, 4);
  }
  {
    FakeServer s(serve(true));
    auto c = Start(s);
    auto list = c->ReadDir("/d");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), kSftpBadListing);
    c.reset();
    EXPECT_EQ(s.requests.back().type, 4) << "the handle is closed after a failed listing";
  }
}

// Names may come as paths: the last element is the entry's name, and "."
// and ".." are left out by that element ("sub/.." is no entry either).
TEST(MiniSftp, ReadDirNamesByTheirLastElement) {
  FakeServer s([calls = 0](const Request& r) mutable -> std::string {
    if (r.type == 11) return Handle(r.id, "H1");
    if (r.type == 4) return Status(r.id, 0);
    if (r.type != 12) return Status(r.id, 4);
    if (++calls > 1) return Status(r.id, 1);
    std::string entries;
    // Their last elements are "..", ".", "/", "c.bin" and "d"; the first three are left out of the
    // listing.
    for (const char* n : {"sub/..", "x/.", "/", "deep/er/c.bin", "d/"}) entries += Str(n) + Str(n) + DirAttrs();
    return Packet(104, U32(r.id) + U32(5) + entries);
  });
  auto c = Start(s);
  auto list = c->ReadDir("/d");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& fi : *list) names.push_back(fi.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"c.bin", "d"}));
}

// A hostile server cannot make a listing without end: too many entries,
// answers without entries again and again, and a name answer without its
// count all fail the listing.
TEST(MiniSftp, ReadDirIsBounded) {
  struct Case {
    const char* what;
    std::function<std::string(uint32_t id)> answer;  // to every READDIR
    std::string want;
  };
  // As many entries as fit in a packet, the smallest each can be.
  auto full = [](uint32_t id) {
    // 13 bytes: 4 + 1 for the name, 4 for the empty long name and 4 for flags that announce no
    // attributes.
    const std::string one = Str("n") + Str("") + U32(0);
    // 999,984 / 13 gives 76,921 entries, in a packet below the client's limit of 1,048,576.
    // Thirteen answers make 999,973 entries, so the fourteenth passes the million.
    uint32_t n = (1'000'000 - 16) / uint32_t(one.size());
    std::string body;
    for (uint32_t i = 0; i < n; i++) body += one;
    return Packet(104, U32(id) + U32(n) + body);
  };
  const Case cases[] = {
      {"endless entries", full, "sftp /d: the listing has more than 1000000 entries"},
      {"empty answers", [](uint32_t id) { return Packet(104, U32(id) + U32(0)); }, std::string(kSftpBadListing)},
      {"no count", [](uint32_t id) { return Packet(104, U32(id)); }, std::string(kSftpBadListing)},
  };
  for (const auto& c : cases) {
    // READDIR gets the same answer each time and never an end, so the listing finishes only when
    // the client gives up.
    FakeServer s([&](const Request& r) -> std::string {
      if (r.type == 11) return Handle(r.id, "H1");
      if (r.type == 4) return Status(r.id, 0);
      if (r.type != 12) return Status(r.id, 4);
      return c.answer(r.id);
    });
    auto client = Start(s);
    auto list = client->ReadDir("/d");
    ASSERT_FALSE(list) << c.what;
    EXPECT_EQ(list.error().Message(), c.want) << c.what;
    client.reset();
    EXPECT_EQ(s.requests.back().type, 4) << c.what << ": the handle is closed";
  }
}

// Hard links go as the extension the server named in its VERSION answer;
// its "failure" for a name that exists becomes "exists".
TEST(MiniSftp, HardlinksThroughTheExtension) {
  // The hard link extension comes second, so HasHardlink has to look past the first name.
  const std::string withLinks =
      Packet(2, U32(3) + Str("posix-rename@openssh.com") + Str("1") + Str("hardlink@openssh.com") + Str("1"));
  {
    FakeServer s([](const Request& r) -> std::string { return Status(r.id, 4); });
    auto c = Start(s);
    EXPECT_FALSE(c->HasHardlink()) << "a server that names no extension";
    // Refused by the client itself: no request goes out for an extension that the server did not
    // name.
    EXPECT_FALSE(c->Hardlink("/a", "/b"));
  }
  struct Case {
    uint32_t linkStatus;
    bool targetThere;
    const base::Sentinel* want;  // nullptr: success
  };
  // Status 4 becomes ErrExist only if the target is there; with the target absent the first
  // failure stays. Status 2 stays ErrNotExist, and no STAT is sent for it.
  for (const Case& k : {Case{0, true, nullptr}, Case{4, true, &base::ErrExist}, Case{4, false, nullptr},
                        Case{2, false, &base::ErrNotExist}}) {
    FakeServer s(
        [&](const Request& r) -> std::string {
          if (r.type == 200) return Status(r.id, k.linkStatus);
          if (r.type == 17) return k.targetThere ? Packet(105, U32(r.id) + FileAttrs(3, 1'600'000'000)) : Status(r.id, 2);
          return Status(r.id, 4);
        },
        withLinks);
    auto c = Start(s);
    EXPECT_TRUE(c->HasHardlink());
    auto linked = c->Hardlink("/d/.tmp", "/d/f");
    // A null want covers two rows: link status 0 has to succeed, and status 4 without a target has
    // to fail, with no particular error asked.
    if (!k.want) {
      EXPECT_EQ(linked.has_value(), k.linkStatus == 0) << k.linkStatus;
    } else {
      ASSERT_FALSE(linked);
      EXPECT_TRUE(linked.error().Is(*k.want)) << linked.error().Message();
    }
    c.reset();
    ASSERT_FALSE(s.requests.empty());
    // The link request comes first, since the opening exchange is not recorded; a STAT of the
    // target may follow it.
    Fields f{s.requests.front().fields};
    EXPECT_EQ(s.requests.front().type, 200);
    EXPECT_EQ(f.Strv(), "hardlink@openssh.com");
    EXPECT_EQ(f.Strv(), "/d/.tmp");
    EXPECT_EQ(f.Strv(), "/d/f");
  }
}

TEST(MiniSftp, WritesGoOutIn32KiBPieces) {
  FakeServer s([](const Request& r) { return r.type == 3 ? Handle(r.id, "F") : Status(r.id, 0); });
  auto c = Start(s);
  auto w = c->Create("/d/new");
  ASSERT_TRUE(w) << w.error().Message();
  std::string data(100'000, 'q');
  ASSERT_TRUE((*w)->Write(base::AsBytes(data)).ok());
  // Close has to come before c.reset(): the file keeps a pointer to the client, and the destructor
  // of a file still open would send a CLOSE through it.
  ASSERT_TRUE((*w)->Close());
  c.reset();
  // One OPEN, four WRITEs and one CLOSE. No REMOVE follows, as nothing failed.
  ASSERT_EQ(s.requests.size(), 6u);
  Fields open{s.requests[0].fields};
  EXPECT_EQ(open.Strv(), "/d/new");
  EXPECT_EQ(open.U32v(), 0x2Au);
  std::vector<std::pair<uint64_t, size_t>> writes;
  for (size_t i = 1; i <= 4; i++) {
    ASSERT_EQ(s.requests[i].type, 6);
    Fields r{s.requests[i].fields};
    EXPECT_EQ(r.Strv(), "F");
    uint64_t off = r.U64v();
    writes.emplace_back(off, r.Strv().size());
  }
  // Three full pieces of 32,768 bytes reach offset 98,304, which leaves 1,696 of the 100,000.
  EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, size_t>>{{0, 32768}, {32768, 32768}, {65536, 32768}, {98304, 1696}}));
  EXPECT_EQ(s.requests[5].type, 4);
  // Request IDs count up from 1.
  for (size_t i = 0; i < s.requests.size(); i++) EXPECT_EQ(s.requests[i].id, i + 1);
}

TEST(MiniSftp, ReadAtStopsAtTheEnd) {
  std::string content(100, 0);
  // Each byte holds its own position, so buf[0] shows the offset that was read.
  for (int i = 0; i < 100; i++) content[i] = char(i);
  FakeServer s([&](const Request& r) {
    if (r.type == 3) return Handle(r.id, "F");
    if (r.type != 5) return Status(r.id, 0);
    Fields rd{r.fields};
    rd.Strv();
    uint64_t off = rd.U64v();
    uint32_t len = rd.U32v();
    if (off >= content.size()) return Status(r.id, 1);
    return Packet(103, U32(r.id) + Str(content.substr(off, len)));
  });
  auto c = Start(s);
  auto f = c->Open("/d/f");
  ASSERT_TRUE(f);
  // Open returns a ReadCloser; reading at an offset is a second interface of the same object,
  // hence the cast.
  auto* at = dynamic_cast<OffsetReader*>(f->get());
  ASSERT_NE(at, nullptr);
  std::vector<uint8_t> buf(20);
  // Takes two READs: the one at 90 brings 10 bytes, the one at 100 gets status 1. The 10 bytes
  // come back together with ErrEOF.
  auto r = at->ReadSome(buf, 90);
  EXPECT_EQ(r.n, 10u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->IsExactly(ErrEOF));
  EXPECT_EQ(buf[0], 90);
  EXPECT_EQ(buf[9], 99);
  auto whole = at->ReadSome(std::span(buf).first(10), 5);
  EXPECT_TRUE(whole.ok());
  EXPECT_EQ(buf[0], 5);
}

TEST(MiniSftp, MkdirAll) {
  // "/a" exists as a folder, "/a/file" is a file; "/a/race" is made by
  // another client between our STAT and MKDIR.
  std::map<std::string, bool> dirs = {{"/a", true}};
  // Turns true at the MKDIR that fails, so STAT finds nothing before it and a folder after it.
  bool raced = false;
  FakeServer s([&](const Request& r) {
    Fields rd{r.fields};
    std::string p = rd.Strv();
    if (r.type == 17) {
      if (p == "/a/file") return Packet(105, U32(r.id) + FileAttrs(3, 1));
      if (p == "/a/race" && raced) return Packet(105, U32(r.id) + DirAttrs());
      if (dirs.count(p)) return Packet(105, U32(r.id) + DirAttrs());
      return Status(r.id, 2);
    }
    if (r.type == 14) {
      if (p == "/a/race") {
        raced = true;
        return Status(r.id, 4, "Failure");
      }
      dirs[p] = true;
      return Status(r.id, 0);
    }
    return Status(r.id, 4);
  });
  auto c = Start(s);
  auto notDir = c->MkdirAll("/a/file");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), "mkdir /a/file: not a directory");
  EXPECT_TRUE(c->MkdirAll("/a/race"));
  ASSERT_TRUE(c->MkdirAll("/a/b/c"));
  EXPECT_TRUE(dirs.count("/a/b") && dirs.count("/a/b/c"));
}

// A server that stops answering fails the waiting call at its deadline, and
// the calls queued behind it, instead of holding them for ever.
TEST(MiniSftp, StalledServerFailsAtTheDeadline) {
  FakeServer s([](const Request&) { return std::string(); });
  auto c = Start(s, std::chrono::milliseconds(300));
  ASSERT_TRUE(c);
  std::vector<std::jthread> tasks;
  std::atomic<int> failed{0};
  // One task holds the client's lock until its deadline; the others then find the stored error and
  // do not wait another 300 ms each.
  for (int i = 0; i < 3; i++) {
    tasks.emplace_back([&] {
      if (!c->Stat("/x")) failed++;
    });
  }
  // Destroying the jthreads joins them, so the count below is final.
  tasks.clear();
  EXPECT_EQ(failed.load(), 3);
  auto st = c->Stat("/y");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("did not answer in time"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace quorvane::archive
