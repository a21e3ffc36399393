/*
 * Serves a block device as an iSCSI target on a free loopback port and lets Windows attach it as a
 * disk through PowerShell scripts built here as text. serveAndAttach starts the target and its
 * thread, takes a lock shared between processes, runs the attach script and accepts the disk only
 * if the JSON on the last line of output matches what is served. The Attachment it returns owns
 * listener, target and thread, and its target name and port are what the detach script searches
 * by. The sweep script instead finds leftovers by loopback ports that no longer answer.
 */
#include "internal/engine/starttest/iscsi_attach.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/retry.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/engine/starttest/host.h"

using quorvane::base::Json;


namespace quorvane::starttest {

namespace {

std::string systemRoot() { return base::GetEnv("SystemRoot").value_or("C:\\Windows"); }

using base::winpath::LocalOf;

}  // namespace

// The keys are the property names that attachScript prints; a name changed there must change here
// too.
base::Status DecodeJson(const base::Json& j, IscsiDisk& d) {
  return base::ObjectReader(j)
      .Get("Number", d.Number)
      .Get("Size", d.Size)
      .Get("Offline", d.Offline)
      .Get("ReadOnly", d.ReadOnly)
      .Get("Bus", d.Bus)
      .Get("Serial", d.Serial)
      .Done();
}

std::string powershellPath() {
  return base::winpath::Join({systemRoot(), "System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
}
std::string iscsicliPath() { return base::winpath::Join({systemRoot(), "System32", "iscsicli.exe"}); }

// PowerShell expands no variable inside single quotes, so $a stays plain text; O'Neil becomes
// 'O''Neil'.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string randomHex(size_t n) { return base::RandomHex(n); }

std::string randomSecret() {
  // I, O, l, 0 and 1 are left out: 24 capitals, 25 small letters and 8 digits make 57.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  static_assert(kAlphabet.size() == 57);
  // Bytes of 228 and above are drawn again, so that every character is
  // equally likely (256 is no multiple of 57).
  std::string out;
  // The Windows initiator takes CHAP secrets of 12 to 16 characters, so 16 is the longest that
  // works.
  while (out.size() < 16) {
    uint8_t b[16];
    base::SecureRandom(b);
    for (uint8_t v : b) {
      // 4 * 57 is 228: byte 227 gives index 56, the last character, while 228 would start again at
      // 0. The second test drops the surplus of a later round: if the first keeps 14 bytes, the
      // next adds just 2.
      if (v >= 228 || out.size() == 16) continue;
      out += kAlphabet[v % 57];
    }
  }
  return out;
}

// "a\r\nb\r\n" gives "b"; text without a line break comes back whole but trimmed, and empty text
// stays empty.
std::string lastLine(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '\r') s += c;
  auto trimmed = base::TrimSpace(s);
  size_t nl = trimmed.rfind('\n');
  return std::string(base::TrimSpace(nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1)));
}

toolrun::ToolRun powershell(const std::string& script) {
  std::string exe = LocalOf(powershellPath());
  // Stop turns a cmdlet's error into a terminating one unless the call sets its own -ErrorAction,
  // as the detach and sweep scripts do. Without progress records the output holds little besides
  // what the script prints.
  std::string full = "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'; " + script;
  auto run = toolrun::runTool({exe, "-NoProfile", "-NonInteractive", "-Command", "-"}, {.input = full});
  run.output = std::string(base::TrimSpace(run.output));
  return run;
}

std::string attachScript(const std::string& iqn, int port, const std::string& secret, const std::string& serial) {
  const std::string chap = fmt::format("-AuthenticationType ONEWAYCHAP -ChapUsername {} -ChapSecret {}", psQuote(kChapUser),
                                       psQuote(secret));
  std::string s;
  s += "$svc = Get-Service -Name 'MSiSCSI'\n";
  s += "if ($svc.Status -ne 'Running') { Start-Service -Name 'MSiSCSI' }\n";
  // The policy applies to the whole machine, so the old value is saved and the finally block puts
  // it back even if connecting fails. Two overlapping attaches could save each other's
  // OfflineShared as the old value, which is why serveAndAttach runs this script under the lock.
  s += "$policy = (Get-StorageSetting).NewDiskPolicy\n";
  s += "Set-StorageSetting -NewDiskPolicy OfflineShared\n";
  s += "$disk = $null\n";
  s += "try {\n";
  s += fmt::format("  New-IscsiTargetPortal -TargetPortalAddress '127.0.0.1' -TargetPortalPortNumber {} {} | Out-Null\n", port, chap);
  s += fmt::format("  Connect-IscsiTarget -NodeAddress {} -TargetPortalAddress '127.0.0.1' -TargetPortalPortNumber {} {} | Out-Null\n",
                   psQuote(iqn), port, chap);
  // The disk shows up some time after the login: 120 rounds of 250 ms wait up to about 30 seconds,
  // and the loop ends once the serial is found.
  s += "  for ($i = 0; $i -lt 120 -and -not $disk; $i++) {\n";
  s += "    Start-Sleep -Milliseconds 250\n";
  s += fmt::format("    $disk = Get-Disk | Where-Object {{ $_.SerialNumber -eq {} -and \"$($_.BusType)\" -eq 'iSCSI' }} | Select-Object -First 1\n",
                   psQuote(serial));
  s += "  }\n";
  s += "} finally {\n";
  s += "  Set-StorageSetting -NewDiskPolicy $policy\n";
  s += "}\n";
  s += "if (-not $disk) { throw 'Windows did not show the disk of the target' }\n";
  // The disk is taken offline before it is made writable, so that Windows mounts no volume of it
  // and writes nothing to it.
  s += "if (-not $disk.IsOffline) { Set-Disk -Number $disk.Number -IsOffline $true }\n";
  s += "Set-Disk -Number $disk.Number -IsReadOnly $false\n";
  // $disk still holds the properties from before the two changes, so it is read again for the
  // report.
  s += "$disk = Get-Disk -Number $disk.Number\n";
  // -Compress keeps the object on one line, as serveAndAttach parses only the last line of the
  // output.
  s += "[pscustomobject]@{ Number = $disk.Number; Size = $disk.Size; Offline = $disk.IsOffline; ReadOnly = $disk.IsReadOnly; "
       "Bus = \"$($disk.BusType)\"; Serial = $disk.SerialNumber } | ConvertTo-Json -Compress\n";
  return s;
}

std::string detachScript(const std::string& iqn, int port) {
  std::string s;
  s += fmt::format("Get-IscsiSession -ErrorAction SilentlyContinue | Where-Object {{ $_.TargetNodeAddress -eq {} }} | "
                   "ForEach-Object {{ Disconnect-IscsiTarget -SessionIdentifier $_.SessionIdentifier -Confirm:$false }}\n",
                   psQuote(iqn));
  // The portal is looked up again after each removal; the loop ends when it is gone or after ten
  // tries, about ten seconds.
  s += "for ($i = 0; $i -lt 10; $i++) {\n";
  s += fmt::format("  $left = Get-IscsiTargetPortal -ErrorAction SilentlyContinue | Where-Object {{ $_.TargetPortalAddress -eq "
                   "'127.0.0.1' -and $_.TargetPortalPortNumber -eq {} }}\n",
                   port);
  s += "  if (-not $left) { break }\n";
  s += fmt::format("  & {} RemoveTargetPortal 127.0.0.1 {} | Out-Null\n", psQuote(iscsicliPath()), port);
  s += "  Start-Sleep -Seconds 1\n";
  s += "}\n";
  return s;
}

std::string sweepScript() {
  std::string s;
  s += "$dead = @{}\n";
  s += "function Test-Dead([int]$port) { try { $c = New-Object System.Net.Sockets.TcpClient; $c.Connect('127.0.0.1', $port); "
       "$c.Close(); return $false } catch { return $true } }\n";
  s += "foreach ($c in @(Get-IscsiConnection -ErrorAction SilentlyContinue | Where-Object { $_.TargetAddress -eq '127.0.0.1' })) {\n";
  // The casts to [int] matter: a hashtable does not treat a 16-bit 5 and a 32-bit 5 as the same
  // key.
  s += "  if (Test-Dead $c.TargetPortNumber) { $dead[[int]$c.TargetPortNumber] = $true }\n";
  s += "}\n";
  // Only targets named with this program's prefix are touched, and of these only sessions that
  // have no connection or whose port is dead; a session still being served stays.
  s += fmt::format("Get-IscsiSession -ErrorAction SilentlyContinue | Where-Object {{ $_.TargetNodeAddress -like {} }} | ForEach-Object {{\n",
                   psQuote(std::string(kIqnPrefix) + ":*"));
  s += "  $conn = Get-IscsiConnection -IscsiSession $_ -ErrorAction SilentlyContinue | Select-Object -First 1\n";
  s += "  if (-not $conn -or $dead[[int]$conn.TargetPortNumber]) { Disconnect-IscsiTarget -SessionIdentifier $_.SessionIdentifier "
       "-Confirm:$false -ErrorAction SilentlyContinue }\n";
  s += "}\n";
  s += "Get-IscsiTargetPortal -ErrorAction SilentlyContinue | Where-Object { $_.TargetPortalAddress -eq '127.0.0.1' } | ForEach-Object {\n";
  s += fmt::format("  if (Test-Dead $_.TargetPortalPortNumber) {{ & {} RemoveTargetPortal 127.0.0.1 $_.TargetPortalPortNumber | Out-Null }}\n",
                   psQuote(iscsicliPath()));
  s += "}\n";
  return s;
}

// The lock is a file that only one process can create. Success returns the function that removes
// it; nothing else releases it, so the caller must run it as soon as its script has ended.
base::Result<std::function<void()>> lockAttach() {
  std::string dir = LocalOf(base::winpath::Join(base::GetEnv("ProgramData").value_or("C:\\ProgramData"), "quorvane"));
  (void)base::MkdirAll(dir, 0700);
  std::string path = dir + "/iscsi-attach.lock";
  // A lock file older than 3 minutes was left by an attach that died.
  const bool locked = base::Retry(
      {.attempts = 360, .pause = std::chrono::milliseconds(500)},
      [&] {
        if (host::createExclusive(path)) return true;
        auto age = host::modifiedAge(path);
        // Removing the old file does not take the lock: this try still fails, and the next, half a
        // second later, has to create the file.
        if (age && *age > std::chrono::seconds(180)) (void)base::RemoveFile(path);
        return false;
      },
      base::BootClock());
  if (!locked) return base::Failf("another disk is being attached for more than 3 minutes");
  return std::function<void()>([path] { (void)base::RemoveFile(path); });
}

void detachTarget(const std::string& iqn, int port) { (void)powershell(detachScript(iqn, port)); }

void Attachment::detach() {
  std::call_once(once_, [this] {
    // The session goes first, while the target can still answer the initiator. Close comes before
    // join, because join waits for Serve to return. An empty IQN means there is no session, and
    // PowerShell is not run.
    if (!IQN.empty()) detachTarget(IQN, Port);
    if (target_) (void)target_->Close();
    if (serve_.joinable()) serve_.join();
  });
}

base::Result<std::unique_ptr<Attachment>> serveAndAttach(std::shared_ptr<blockdev::Device> device, const std::string& name,
                                                        std::function<void(std::string)> log) {
  // Port 0 lets the system choose a free port; the listener then tells which one it got.
  QV_ASSIGN(auto ln, blockdev::ListenTCP("127.0.0.1", 0));
  auto a = std::unique_ptr<Attachment>(new Attachment());
  a->Port = ln->Port();
  a->IQN = fmt::format("{}:{}-{}", kIqnPrefix, name, randomHex(6));
  const std::string serial = "QOR" + base::AsciiUpper(randomHex(6));
  const std::string secret = randomSecret();
  a->ln_ = std::move(ln);
  a->target_ = std::make_unique<blockdev::ISCSITarget>();
  auto& t = *a->target_;
  t.Name = a->IQN;
  t.Device = device;
  t.Serial = serial;
  t.CHAPUser = std::string(kChapUser);
  t.CHAPSecret = secret;
  t.Log = [log](const std::string& s) {
    // The caller may pass an empty log; calling an empty std::function would throw.
    if (log) log(s);
  };
  // Serving must start before the script, whose login needs an answer. The raw pointer stays valid
  // when the unique_ptr is handed to the caller, and detach joins the thread before the object
  // goes.
  a->serve_ = std::jthread([ta = a.get()] { (void)ta->target_->Serve(*ta->ln_); });
  // From here on the destructor (detach) ends what was started; before the
  // script ran there is no session to remove.
  std::string iqn = a->IQN;
  a->IQN.clear();
  auto lock = lockAttach();
  if (!lock) {
    a->detach();
    return base::Fail(lock.error());
  }
  auto run = powershell(attachScript(iqn, a->Port, secret, serial));
  (*lock)();
  // The name is put back even if the script failed, since it may already have made a portal or
  // session that detach has to remove.
  a->IQN = iqn;
  if (run.error) {
    a->detach();
    return base::Failf("the disk cannot be attached: " + lastLine(run.output));
  }
  std::string last = lastLine(run.output);
  IscsiDisk d;
  auto j = base::ParseJson(last);
  if (!j || !base::DecodeValue(*j, d)) {
    a->detach();
    return base::Failf("the attached disk cannot be read: " + last);
  }
  // A disk number alone proves nothing. Bus, serial and size tie the disk to the served device;
  // offline and writable is the state attachScript leaves it in. Any mismatch detaches and fails,
  // so that no other disk of the computer is taken for it.
  if (d.Bus != "iSCSI" || d.Serial != serial || d.Size != device->Size() || !d.Offline || d.ReadOnly) {
    a->detach();
    return base::Failf(fmt::format("disk {} is not the served disk as expected ({}, {}, {} bytes, offline {}, read-only {}); nothing was started",
                                   d.Number, d.Bus, d.Serial, d.Size, d.Offline, d.ReadOnly));
  }
  a->Disk = d;
  return a;
}

}  // namespace quorvane::starttest
