#include "internal/console/uiserver/uiserver.h"

namespace quorvane::uiserver {

struct UiServer::Follower {};

UiServer::UiServer(base::Clock& clock, std::string token, std::string host, std::optional<update::Self> self,
                   std::string program)
    : clock_(clock), token_(std::move(token)), host_(std::move(host)), self_(std::move(self)),
      program_(std::move(program)) {}
UiServer::~UiServer() = default;
std::unique_ptr<UiServer> UiServer::ForService(base::Clock& clock, update::Self self, std::string program) {
  return std::unique_ptr<UiServer>(new UiServer(clock, "", "", std::move(self), std::move(program)));
}
std::unique_ptr<UiServer> UiServer::ForLocal(base::Clock& clock, std::string token, std::string host,
                                             std::string program) {
  return std::unique_ptr<UiServer>(new UiServer(clock, std::move(token), std::move(host), std::nullopt,
                                                std::move(program)));
}
void UiServer::touch() {}
base::TimePoint UiServer::lastPing() { return {}; }
base::Status UiServer::startChild(std::string, std::vector<std::string>, UiJob::OnDone) {
  return base::Failf("uiserver: not built yet");
}
bool UiServer::jobRunning() { return false; }
bool UiServer::claimRestart() { return false; }
void UiServer::releaseRestart() {}
bool UiServer::restarting() { return false; }
std::shared_ptr<UiJob> UiServer::job() { return nullptr; }
base::OrderedJson UiServer::jobState() { return base::OrderedJson::object(); }
base::Status UiServer::startJob(std::string_view) { return base::Failf("uiserver: not built yet"); }
void UiServer::reapLocked() {}
base::Result<std::vector<std::string>> jobArgs(std::string_view, std::string*) {
  return base::Failf("uiserver: not built yet");
}

}  // namespace quorvane::uiserver
