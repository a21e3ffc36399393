// The iSCSI target: serves one Device as LUN 0 of a direct-access block
// device to iSCSI initiators over TCP. A subset of RFC 7143: one connection
// per session, error recovery level 0, no digests, markers, SNACK or
// asynchronous messages. Logins authenticate with CHAP (MD5).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/image/blockdev/device.h"
#include "internal/image/blockdev/net.h"

namespace quorvane::blockdev {

namespace iscsidetail {
class IConn;
}

class ISCSITarget {
 public:
  // The configuration, set before Serve.
  std::string Name;                 // the target's iSCSI name
  std::shared_ptr<blockdev::Device> Device;  // writable when it is also Writable
  int BlockSize = 0;                // below 1: 512
  std::string Serial;               // reported as "0" when empty
  std::string CHAPUser;             // when set, the CHAP name the initiator must give
  std::string CHAPSecret;           // every login passes CHAP against it
  // Only tests may serve without a secret; otherwise Serve refuses.
  bool AllowNoAuthentication = false;
  std::function<void(const std::string&)> Log;

  ISCSITarget() = default;
  // Closes and waits for every connection's tasks.
  ~ISCSITarget();
  ISCSITarget(const ISCSITarget&) = delete;
  ISCSITarget& operator=(const ISCSITarget&) = delete;

  // Accepts connections until accepting fails (after Close, say) and
  // returns that error; each connection is served in a task of its own.
  [[nodiscard]] Status Serve(Listener& ln);
  // Ends every open connection, then the listener; the listener's error.
  [[nodiscard]] Status Close();
  // Normal sessions that completed their login.
  int Sessions() const;

  // The 8-byte NAA identifier (type 3) made from Name and Serial.
  std::array<uint8_t, 8> naa() const;

 private:
  friend class iscsidetail::IConn;
  void log(const std::string& line) const;
  uint16_t nextTSIH(bool normal);

  mutable std::mutex mu_;
  Listener* ln_ = nullptr;
  bool closed_ = false;
  std::set<iscsidetail::IConn*> conns_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread t;
  };
  std::list<Task> tasks_;
  uint16_t tsih_ = 0;
  int sessions_ = 0;
};

}  // namespace quorvane::blockdev
