// The record behind every API handler, shared by the service's pipe routes
// and the local UI server: its identity (token and address of the local
// server, the running program's file in the service), the last request, the
// one child job and the restart claim. It is the only place that decides
// whether a child job may start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"
#include "internal/console/uiserver/job.h"
#include "internal/lang/lang.h"
#include "internal/update/self.h"

namespace quorvane::uiserver {

// The refusal of a new job while one runs or a restart is claimed; told
// apart by identity: err.Is(ErrJobRunning.Sentinel()).
inline constexpr lang::Error ErrJobRunning{lang::N("es läuft schon ein Auftrag")};

class UiServer {
 public:
  // The service's record: `self` is the program's file as recorded at
  // start, `program` the path children are started from (the recorded one,
  // never the system's answer after a swap).
  static std::unique_ptr<UiServer> ForService(base::Clock& clock, update::Self self, std::string program);
  // The local UI server's record, with its token and listening address.
  static std::unique_ptr<UiServer> ForLocal(base::Clock& clock, std::string token, std::string host,
                                            std::string program);
  // Waits for the reading tasks of ended jobs. A child still running is
  // left running: its job and reading task are handed over to that task,
  // which lets go of them when the child ends (or with the process). The
  // caller stops whatever starts jobs (scheduler, handlers) first.
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  const std::string& token() const { return token_; }
  const std::string& host() const { return host_; }
  const std::optional<update::Self>& self() const { return self_; }
  const std::string& program() const { return program_; }

  // Every API request: lastPing = now.
  void touch();
  base::TimePoint lastPing();

  // Starts the one child job: the program with `args`, its output followed
  // until it ends; `onDone` gets the exit code once, after the job log is
  // saved, in the reading task and outside every lock. Refused with
  // "es läuft schon ein Auftrag" while a job runs or a restart is claimed.
  [[nodiscard]] base::Status startChild(std::string kind, std::vector<std::string> args,
                                        UiJob::OnDone onDone = {});
  // Where children get their QUORVANE_LANG from: the service keeps the
  // chosen language for them instead of setting its own environment. An
  // empty answer leaves the inherited one.
  using LanguageSource = std::function<std::string()>;
  void setLanguageSource(LanguageSource source);
  // A restart is claimed or the current job has not ended.
  bool jobRunning();
  // Claims the restart after an update unless one is claimed or a job runs.
  bool claimRestart();
  void releaseRestart();
  bool restarting();

  // The current or last job; none before the first.
  std::shared_ptr<UiJob> job();
  // GET /api/job: the current job's view, or {} when there was none.
  base::OrderedJson jobState();
  // POST /api/job: the request body turned into a command line and started.
  [[nodiscard]] base::Status startJob(std::string_view body);

 private:
  UiServer(base::Clock& clock, std::string token, std::string host, std::optional<update::Self> self,
           std::string program);
  struct Follower;
  void reapLocked();

  base::Clock& clock_;
  const std::string token_;
  const std::string host_;
  std::mutex mu_;
  base::TimePoint lastPing_{};
  std::shared_ptr<UiJob> job_;
  const std::optional<update::Self> self_;
  bool restarting_ = false;
  bool closing_ = false;  // the record is ending: no new job, also not from a callback
  const std::string program_;
  LanguageSource language_;
  std::vector<std::unique_ptr<Follower>> followers_;
};

// The command line POST /api/job makes of a request body (arguments after
// the program path), or the refusal.
[[nodiscard]] base::Result<std::vector<std::string>> jobArgs(std::string_view body, std::string* kind);

}  // namespace quorvane::uiserver
