// The loopback iSCSI attachment: a virtual disk served by our own target
// on 127.0.0.1 and attached through the Windows iSCSI initiator, checked to
// be the served disk, and taken away again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/engine/toolrun/tool_run.h"
#include "internal/base/json.h"
#include "internal/image/blockdev/iscsi.h"

namespace quorvane::starttest {

// The naming authority of the targets' names; the start test's sweep finds
// this program's sessions by it followed by ":".
inline constexpr std::string_view kIqnPrefix = "iqn.2026-01.net.quorvane";
inline constexpr std::string_view kChapUser = "quorvane";

struct IscsiDisk;
base::Status DecodeJson(const base::Json& j, IscsiDisk& d);
struct IscsiDisk {
  int64_t Number = 0;
  int64_t Size = 0;
  bool Offline = false;
  bool ReadOnly = false;
  std::string Bus;
  std::string Serial;
};

class Attachment {
 public:
  ~Attachment() { detach(); }
  // Disconnects the initiator's session and portal, then closes the
  // target; once, however often it is called.
  void detach();

  std::string IQN;
  int Port = 0;
  IscsiDisk Disk;

 private:
  friend base::Result<std::unique_ptr<Attachment>> serveAndAttach(std::shared_ptr<blockdev::Device>, const std::string&,
                                                                 std::function<void(std::string)>);
  std::unique_ptr<blockdev::Listener> ln_;
  std::unique_ptr<blockdev::ISCSITarget> target_;
  std::jthread serve_;
  std::once_flag once_;
};

[[nodiscard]] base::Result<std::unique_ptr<Attachment>> serveAndAttach(std::shared_ptr<blockdev::Device> device,
                                                                      const std::string& name,
                                                                      std::function<void(std::string)> log);
void detachTarget(const std::string& iqn, int port);
[[nodiscard]] base::Result<std::function<void()>> lockAttach();

// Runs a PowerShell script; the script goes to PowerShell on standard
// input, so that no secret in it shows on a command line. The output is
// trimmed.
toolrun::ToolRun powershell(const std::string& script);

std::string randomHex(size_t n);
std::string randomSecret();
std::string lastLine(std::string_view text);
// A value in single quotes, each single quote doubled.
std::string psQuote(std::string_view s);

// The scripts, exposed for their tests.
std::string attachScript(const std::string& iqn, int port, const std::string& secret, const std::string& serial);
std::string detachScript(const std::string& iqn, int port);
std::string sweepScript();
// The full paths of the tools the scripts run.
std::string powershellPath();
std::string iscsicliPath();

}  // namespace quorvane::starttest
