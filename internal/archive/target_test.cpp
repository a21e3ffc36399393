/*
 * Checks how targets open and which problem a caller sees when they do not, along with the share,
 * probe, JSON and UTF-16 helpers behind that. No real NAS is needed: TempDrive backs drive letters
 * and share names with local folders, netlayer answers the connection call from a script and
 * records it, and loopback ports play a host with or without SMB. The script, call log and probe
 * port are global, so ShareScript resets them after use. Most cases reduce a failure to a Problem
 * and compare it as a whole.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/archive/share.h"
#include "internal/archive/target.h"
#include "internal/archive/testutil.h"

namespace quorvane::archive {
namespace {

using testutil::LoopbackPort;
using testutil::TempDrive;

Target local(std::string path, std::string user = "", std::string password = "") {
  Target t;
  t.Type = "local";
  t.Path = std::move(path);
  t.Username = std::move(user);
  t.Auth.Password = std::move(password);
  return t;
}

// The three fields a caller reads from a target problem.
struct Problem {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  bool operator==(const Problem&) const = default;
  friend void PrintTo(const Problem& p, std::ostream* os) {
    *os << p.Code << " \"" << p.Message << "\" retryable=" << p.Retryable;
  }
};

Problem problemOf(const base::Error& e) { return {e.Code(), e.Message(), e.Retryable()}; }

// An opened store is dropped at once. The "(opened)" code matches no real problem, so an
// unexpected success fails the comparison with a readable value.
Problem problemOf(const Target& t) {
  auto s = t.Open();
  if (s) return Problem{"(opened)", "", false};
  return problemOf(s.error());
}

// Installs a share script for one test and removes it afterwards.
struct ShareScript {
  // Every connection call made while the script is installed gets this same result, whatever share
  // or account it names.
  explicit ShareScript(uint32_t result) {
    netlayer::ClearCalls();
    netlayer::SetScript([result](const NetResource&, const char16_t*, const char16_t*) { return result; });
  }
  ~ShareScript() {
    netlayer::SetScript(nullptr);
    netlayer::ClearCalls();
    // The constructor does not touch the port, but tests change it while a script is alive, so it
    // is put back here.
    netlayer::SetProbePort(kSMBPort);
  }
};

TEST(TargetOpen, RefusesWhatItCannotOpen) {
  TempDrive c("C:");
  struct Case {
    Target t;
    Problem want;
  };
  // The path is valid, so the type alone decides the result. "Local" with a capital is refused
  // because types are compared exactly.
  auto typed = [](std::string type) {
    Target t;
    t.Type = std::move(type);
    t.Path = "C:\\x";
    return t;
  };
  const Case cases[] = {
      {Target{}, {"invalid_params", "no target given", false}},
      {typed("Local"), {"unsupported", "this plugin cannot write to targets of type Local", false}},
      {typed("ftp"), {"unsupported", "this plugin cannot write to targets of type ftp", false}},
      {local(""), {"invalid_params", "the target needs an absolute path", false}},
      {local("backup"), {"invalid_params", "the target needs an absolute path", false}},
      {local("C:"), {"invalid_params", "the target needs an absolute path", false}},
      {local("C:backup"), {"invalid_params", "the target needs an absolute path", false}},
      {local("\\backup"), {"invalid_params", "the target needs an absolute path", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(problemOf(c.t), c.want) << "type " << c.t.Type << " path " << c.t.Path;
}

TEST(TargetOpen, LocalFolderIsMadeWithItsParents) {
  TempDrive c("C:");
  // The bare root of a drive is a valid target, with no folder left to make.
  auto root = local("C:\\").Open();
  ASSERT_TRUE(root) << root.error().Message();
  auto s = local("C:\\Sicherung\\pc1\\image").Open();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(c.local + "/Sicherung/pc1/image"));
  ASSERT_TRUE((*s)->MkdirAll("keys"));
  EXPECT_TRUE(std::filesystem::is_directory(c.local + "/Sicherung/pc1/image/keys"));
  EXPECT_TRUE(local("c:/Sicherung/pc1").Open()) << "forward slashes and a lower-case drive";
}

TEST(TargetOpen, LocalFolderThatCannotBeMade) {
  TempDrive d("D:");
  ASSERT_TRUE(base::WriteFileAtomic(d.local + "/file", "x"));
  // A regular file stands where a parent folder is needed, so the folder cannot be made on a drive
  // that is otherwise present.
  Problem p = problemOf(local("D:\\file\\below"));
  EXPECT_EQ(p.Code, "target_unreachable");
  EXPECT_NE(p.Message.find("D:\\file\\below"), std::string::npos) << p.Message;
  EXPECT_FALSE(p.Retryable);

  Problem gone = problemOf(local("P:\\Sicherung"));
  EXPECT_EQ(gone.Code, "target_unreachable") << "a drive that is not there";

  // A drive or share whose folder is missing (a stick taken out) is not
  // there either: nothing is made in its place.
  base::winpath::MapRoot("F:", d.local + "/stick");
  base::winpath::MapRoot("\\\\nas\\stick", d.local + "/share");
  // F: is mapped, but the folder behind it does not exist. The same situation on a share gives
  // target_share_unknown instead of target_unreachable.
  Problem unplugged = problemOf(local("F:\\Sicherung"));
  EXPECT_EQ(unplugged.Code, "target_unreachable") << unplugged.Message;
  EXPECT_EQ(unplugged.Message, "mkdir F:\\Sicherung: the drive or share is not ready");
  Problem shareGone = problemOf(local("\\\\nas\\stick\\Sicherung"));
  EXPECT_EQ(shareGone.Code, "target_share_unknown") << shareGone.Message;
  // These mappings were made by hand, with no TempDrive to undo them, and would otherwise stay for
  // later tests.
  base::winpath::UnmapRoot("F:");
  base::winpath::UnmapRoot("\\\\nas\\stick");
  EXPECT_FALSE(std::filesystem::exists(d.local + "/stick"));
  EXPECT_FALSE(std::filesystem::exists(d.local + "/share"));
}

TEST(ShareProblems, EveryCodeOfTheTable) {
  TempDrive share("\\\\127.0.0.1\\backup");
  // Two ports on this machine give the probe both answers: one accepts connections, the other does
  // not.
  LoopbackPort closed(false), listening(true);
  struct Case {
    uint32_t code;
    std::string_view problem;
    bool smbAnswers = false;  // where the code asks the SMB probe
  };
  std::vector<Case> cases = {
      {5, "target_no_access"},      {65, "target_no_access"},     {67, "target_share_unknown"},
      {2311, "target_share_unknown"}, {86, "target_auth"},        {1326, "target_auth"},
      {1327, "target_auth"},        {1330, "target_auth"},        {1331, "target_auth"},
      {2202, "target_auth"},        {1, "target_unreachable"},    {1265, "target_unreachable"},
      {1225, "target_unreachable"},
  };
  // For these codes the result alone does not settle the problem, so each is tried with both probe
  // answers. Code 53 with the closed port means the host is there without SMB, target_no_smb; with
  // the listening port it becomes target_host_unknown.
  for (uint32_t code : {51u, 53u, 64u, 121u, 1203u, 1222u, 1231u, 1232u, 1311u}) {
    cases.push_back({code, "target_no_smb", false});
    cases.push_back({code, "target_host_unknown", true});
  }
  for (const auto& c : cases) {
    // The script lives for one round, so its destructor resets the result and the probe port
    // before the next code.
    ShareScript script(c.code);
    netlayer::SetProbePort(c.smbAnswers ? listening.port() : closed.port());
    // A user name is needed here, because without one no connection call is made and the scripted
    // code would never be seen.
    Problem p = problemOf(local("\\\\127.0.0.1\\backup\\pc1", "svc", "pw"));
    EXPECT_EQ(p.Code, c.problem) << "code " << c.code;
    // The message names the share, without the pc1 folder below it.
    EXPECT_EQ(p.Message, "\\\\127.0.0.1\\backup: " + systemMessage(c.code)) << "code " << c.code;
    // Only a sleeping NAS's answers may pass on a later try.
    EXPECT_EQ(p.Retryable, c.code == 53 || c.code == 64) << "code " << c.code;
  }
  // The loop uses systemMessage on both sides of its comparison, so one text is pinned literally
  // here.
  EXPECT_EQ(systemMessage(5), "Access is denied.");
}

TEST(ShareProblems, ConnectedResultsOpenTheStore) {
  TempDrive share("\\\\nas\\backup");
  // Results other than 0 can also count as connected. Opening then goes on to make the folder,
  // which shows that the code was not merely ignored as a problem.
  for (uint32_t code : {0u, 85u, 1219u, 2108u}) {
    ShareScript script(code);
    auto s = local("\\\\nas\\backup\\pc1", "svc", "pw").Open();
    ASSERT_TRUE(s) << "code " << code << ": " << s.error().Message();
    EXPECT_TRUE(std::filesystem::is_directory(share.local + "/pc1"));
  }
}

TEST(ShareProblems, TheConnectionCallAndWhenNoneIsMade) {
  TempDrive share("\\\\nas\\backup");
  TempDrive drive("E:");
  ShareScript script(0);
  ASSERT_TRUE(local("\\\\nas\\backup\\pc1", "DOMAIN\\svc", "geheim").Open());
  auto calls = netlayer::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Type, 1u) << "a disk resource";
  // The connection is made to the share, not to the folder in it.
  EXPECT_EQ(calls[0].RemoteName, std::u16string(u"\\\\nas\\backup"));
  EXPECT_EQ(calls[0].User, std::u16string(u"DOMAIN\\svc"));
  EXPECT_TRUE(calls[0].PasswordGiven);
  EXPECT_TRUE(calls[0].OnlyTypeAndRemote);
  EXPECT_EQ(calls[0].Flags, 0u) << "no drive letter, nothing remembered";

  // A NUL cuts a text short for the system: a password would go as none,
  // the logon's own credentials. Such a record is refused, nothing is called.
  struct Nul {
    std::string user, password;
  };
  // The explicit lengths keep the NUL inside the strings; built from the literal alone, "a\0b"
  // would end after the a.
  for (const auto& c : std::vector<Nul>{{"svc", std::string("a\0b", 3)}, {std::string("s\0vc", 4), "pw"}}) {
    netlayer::ClearCalls();
    Problem refused = problemOf(local("\\\\nas\\backup\\pc1", c.user, c.password));
    EXPECT_EQ(refused.Code, "invalid_params") << refused.Message;
    EXPECT_FALSE(refused.Retryable);
    EXPECT_TRUE(netlayer::Calls().empty());
  }

  netlayer::ClearCalls();
  ASSERT_TRUE(local("\\\\nas\\backup\\pc1").Open()) << "no user: the current logon";
  ASSERT_TRUE(local("E:\\pc1", "svc", "pw").Open()) << "a drive path names no share";
  // Covers both opens above: neither the missing user name nor the drive path led to a call.
  EXPECT_TRUE(netlayer::Calls().empty());
}

TEST(ShareProblems, UncFolderFailuresMapThroughTheShare) {
  TempDrive share("\\\\127.0.0.1\\backup");
  ASSERT_TRUE(base::WriteFileAtomic(share.local + "/file", "x"));
  // No user is given, so no connection is tried and the failure comes from making the folder. It
  // is still reported under the share's name, as a connection failure would be.
  Problem blocked = problemOf(local("\\\\127.0.0.1\\backup\\file\\pc1"));
  EXPECT_EQ(blocked.Code, "target_unreachable");
  EXPECT_EQ(blocked.Message, "\\\\127.0.0.1\\backup: " + systemMessage(3));

  Problem unknown = problemOf(local("\\\\127.0.0.1\\other\\pc1"));
  EXPECT_EQ(unknown.Code, "target_share_unknown") << unknown.Message;
  EXPECT_EQ(unknown.Message, "\\\\127.0.0.1\\other: The network name cannot be found.");

  Problem hostOnly = problemOf(local("\\\\127.0.0.1"));
  EXPECT_EQ(hostOnly.Code, "target_unreachable") << "a host alone is no share: " << hostOnly.Message;
}

TEST(ShareProblems, LocalProblemByCodeAndPath) {
  // The system code travels as a detail of the error, apart from its text, so these cases can vary
  // the two independently.
  auto withCode = [](uint32_t code) { return base::Error::New("mkdir x: failed").WithDetail(SystemCode{code}); };
  struct Case {
    std::string_view path;
    base::Error err;
    Problem want;
  };
  // Code 5 gives target_no_access for all three path forms, but the text differs. A drive path
  // keeps the error's own message, a share path gets the share and the system's text, and "\\\\h",
  // which names no share, keeps the message again. Without a code the result is target_unreachable
  // with the original text.
  const Case cases[] = {
      {"D:\\x", withCode(5), {"target_no_access", "mkdir x: failed", false}},
      {"D:\\x", withCode(112), {"target_unreachable", "mkdir x: failed", false}},
      {"D:\\x", base::Error::New("plain"), {"target_unreachable", "plain", false}},
      {"\\\\h\\s\\x", withCode(5), {"target_no_access", "\\\\h\\s: Access is denied.", false}},
      {"\\\\h\\s\\x", withCode(2311), {"target_share_unknown", "\\\\h\\s: The device is not shared.", false}},
      {"\\\\h\\s\\x", base::Error::New("plain"), {"target_unreachable", "plain", false}},
      {"\\\\h", withCode(5), {"target_no_access", "mkdir x: failed", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(problemOf(localProblem(c.path, c.err)), c.want) << c.path;
}

TEST(ShareOf, SharesOfPaths) {
  // A share needs a host and a share name, both non-empty, after two backslashes. Anything below
  // is cut off, as is a trailing backslash. The forward-slash form gives no share.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\\\\nas\\share\\folder\\x", "\\\\nas\\share"},
      {"\\\\nas\\share", "\\\\nas\\share"},
      {"\\\\nas\\share\\", "\\\\nas\\share"},
      {"\\\\nas", ""},
      {"\\\\nas\\", ""},
      {"\\\\\\share", ""},
      {"//nas/share", ""},
      {"D:\\Sicherung", ""},
      {"\\\\host\\IPC$", "\\\\host\\IPC$"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shareOf(in), want) << in;
}

// The answer is true only when the host is known and the port does not accept a connection. An
// answering port and an unresolvable name both give false, so false alone does not mean that SMB
// is there.
TEST(SMBProbe, ListeningClosedAndUnknownHosts) {
  LoopbackPort listening(true), closed(false);
  EXPECT_FALSE(reachableWithoutShares("\\\\127.0.0.1\\share", listening.port())) << "SMB answers";
  EXPECT_TRUE(reachableWithoutShares("\\\\127.0.0.1\\share", closed.port())) << "host known, no SMB";
  EXPECT_TRUE(reachableWithoutShares("\\\\127.0.0.1", closed.port())) << "a host alone";
  // The .invalid domain is reserved and never resolves.
  EXPECT_FALSE(reachableWithoutShares("\\\\no-such-host.invalid\\share", closed.port())) << "name does not resolve";
  EXPECT_FALSE(reachableWithoutShares("\\\\", closed.port()));
}

TEST(TargetJson, KeysAsTheSystemWritesThem) {
  Target t = local("\\\\nas\\backup", "svc", "pw");
  base::Json j = t;
  // base::Json sorts its keys, so "auth" comes first here, while OrderedJson below keeps the order
  // of JsonFieldsOf.
  EXPECT_EQ(j.dump(),
            R"({"auth":{"password":"pw"},"host":"","host_key":"","path":"\\\\nas\\backup","port":0,"type":"local",)"
            R"("username":"svc"})")
      << "tls and region are left out when not set";
  base::OrderedJson o = t;
  EXPECT_EQ(o.begin().key(), "type") << "written in the record's order";

  Target s3;
  s3.Type = "s3";
  s3.Path = "backups/pc1";
  s3.Host = "s3.example.net";
  s3.Port = 9000;
  s3.TLS = true;
  s3.Region = "eu-central-1";
  base::Json k = s3;
  EXPECT_EQ(k["tls"], true);
  EXPECT_EQ(k["region"], "eu-central-1");
  Target back;
  ASSERT_TRUE(base::DecodeValue(k, back));
  EXPECT_EQ(back, s3);
  Target back2;
  // This JSON has no "tls" or "region" key, so equality shows that absent keys leave the defaults
  // in place.
  ASSERT_TRUE(base::DecodeValue(j, back2));
  EXPECT_EQ(back2, t);

  Target bad;
  // Values are not converted: a port given as text fails, and so does a numeric password.
  EXPECT_FALSE(base::DecodeValue(base::Json::parse(R"({"type":"local","port":"22"})"), bad));
  EXPECT_FALSE(base::DecodeValue(base::Json::parse(R"({"auth":{"password":5}})"), bad));
}

TEST(UTF16, ConversionForSystemCalls) {
  EXPECT_EQ(toUTF16("\\\\nas\\Übung €"), std::u16string(u"\\\\nas\\Übung €"));
  // A character beyond U+FFFF takes two UTF-16 units, here D83D and DE00.
  EXPECT_EQ(toUTF16("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
  // A byte that is not valid UTF-8 becomes one U+FFFD and the text goes on after it. The literal
  // is split because "\xFFb" would be read as a single, longer hex escape.
  EXPECT_EQ(toUTF16("a\xFF" "b"), std::u16string(u"a\uFFFDb"));
  EXPECT_EQ(toUTF16(""), std::u16string());
  // An embedded NUL gives no value at all, which callers can tell apart from the empty string that
  // empty input yields.
  EXPECT_EQ(toUTF16(std::string("a\0b", 3)), std::nullopt);
}

}  // namespace
}  // namespace quorvane::archive
