#include "internal/console/uiserver/uiserver.h"

#include <thread>

#include "internal/base/winpath.h"
#include "internal/console/plans/plan_handlers.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/plans.h"
#include "internal/lang/lang.h"
#include "internal/tarvopipe/problem.h"

namespace quorvane::uiserver {

namespace {
const lang::Error ErrUnreadable{lang::N("unlesbare Anfrage")};
const lang::Error ErrUnknownKind{lang::N("unbekannter Auftrag")};
const lang::Error ErrDiskConfirm{lang::N("zur Bestätigung die Nummer der Platte eintippen")};
const lang::Error ErrRestoreIncomplete{lang::N("Punkt, Dateien und ein vollständiger Zielordner fehlen")};

// The body of POST /api/job.
struct JobRequest {
  std::string kind;
  std::string point;
  std::vector<std::string> paths;
  std::string to;
  bool permissions = false;
  bool original = false;
  std::string conflict;
  std::optional<int64_t> disk;
  std::optional<int64_t> confirm;
  bool remember = false;
  std::string job;
};
inline auto JsonFieldsOf(const JobRequest*) {
  using base::JsonField;
  using R = JobRequest;
  return std::tuple{JsonField{"kind", &R::kind},         JsonField{"point", &R::point},
                    JsonField{"paths", &R::paths},       JsonField{"to", &R::to},
                    JsonField{"permissions", &R::permissions}, JsonField{"original", &R::original},
                    JsonField{"conflict", &R::conflict}, JsonField{"disk", &R::disk},
                    JsonField{"confirm", &R::confirm},   JsonField{"remember", &R::remember},
                    JsonField{"job", &R::job}};
}

// `restore` reads its flags anywhere among the names, so a name from the
// request that begins with a dash could pass for a flag ("-to",
// "-conflict") and change what the command does. Point names and Windows
// paths never begin with one.
bool flagLike(std::string_view s) { return s.starts_with("-"); }

bool absoluteFolder(std::string_view p) { return base::winpath::IsAbs(p) || p.starts_with("/"); }
}  // namespace

// One reading task with the job it follows. The job lives as long as either
// holds it, so a task handed over at the server's end keeps what it reads.
struct UiServer::Follower {
  std::shared_ptr<UiJob> job;
  std::jthread task;
};

UiServer::UiServer(base::Clock& clock, std::string token, std::string host, std::optional<update::Self> self,
                   std::string program)
    : clock_(clock),
      token_(std::move(token)),
      host_(std::move(host)),
      lastPing_(clock.Now()),
      self_(std::move(self)),
      program_(std::move(program)) {}

UiServer::~UiServer() {
  std::vector<std::unique_ptr<Follower>> followers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    followers = std::move(followers_);
  }
  for (auto& f : followers) {
    // A child that still runs outlives the server (a backup goes on through
    // a service stop): destroying its Child would kill it. Its task keeps
    // the job and with it the Child; once the child ends the task reaps it
    // and lets both go, and if the process ends first nothing is destroyed
    // at all. A job whose end is being recorded is waited for instead.
    if (f->job->abandon()) f->task.detach();
  }
  followers.clear();  // joins the tasks not handed over
}

std::unique_ptr<UiServer> UiServer::ForService(base::Clock& clock, update::Self self, std::string program) {
  return std::unique_ptr<UiServer>(new UiServer(clock, "", "", std::move(self), std::move(program)));
}

std::unique_ptr<UiServer> UiServer::ForLocal(base::Clock& clock, std::string token, std::string host,
                                             std::string program) {
  return std::unique_ptr<UiServer>(
      new UiServer(clock, std::move(token), std::move(host), std::nullopt, std::move(program)));
}

void UiServer::touch() {
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  lastPing_ = now;
}

base::TimePoint UiServer::lastPing() {
  std::lock_guard lock(mu_);
  return lastPing_;
}

void UiServer::reapLocked() {
  // A set flag is the task's last act, so these joins return at once; a
  // task that calls in here from its own callback has not set it yet.
  std::erase_if(followers_, [](const std::unique_ptr<Follower>& f) { return f->job->followEnded_.load(); });
}

base::Status UiServer::startChild(std::string kind, std::vector<std::string> args, UiJob::OnDone onDone) {
  // One hold of the lock from the busy test to the recorded job: two
  // requests never start two children.
  std::lock_guard lock(mu_);
  if (closing_ || restarting_ || (job_ && job_->running())) return base::Fail(ErrJobRunning.Make());
  reapLocked();
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program_);
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions opts;
  opts.env["QUORVANE_TARVO_PROGRESS"] = "1";
  if (language_) {
    if (auto l = language_(); !l.empty()) opts.env["QUORVANE_LANG"] = std::move(l);
  }
  opts.in = base::Stdio::Null;
  opts.out = base::Stdio::Pipe;
  opts.err = base::Stdio::ToOut;
  // A group of its own: an interrupt meant for the service spares the job.
  opts.newProcessGroup = true;
  QV_ASSIGN(auto child, base::Child::Start(argv, opts));
  auto job = std::make_shared<UiJob>(clock_, std::move(kind), std::move(args), std::move(onDone));
  job->child_ = std::move(child);
  auto follower = std::make_unique<Follower>();
  follower->job = job;
  try {
    follower->task = std::jthread([job] {
      job->follow(*job->child_);
      job->followEnded_.store(true);
    });
  } catch (const std::system_error& e) {
    // No task to follow it: the job is not recorded, and its Child, going
    // with it, ends the child.
    return base::Failf(std::string("uiserver: cannot start the job's reading task: ") + e.what());
  }
  followers_.push_back(std::move(follower));
  job_ = std::move(job);
  return base::Ok();
}

void UiServer::setLanguageSource(LanguageSource source) {
  std::lock_guard lock(mu_);
  language_ = std::move(source);
}

bool UiServer::jobRunning() {
  std::lock_guard lock(mu_);
  return restarting_ || (job_ && job_->running());
}

bool UiServer::claimRestart() {
  std::lock_guard lock(mu_);
  if (restarting_ || (job_ && job_->running())) return false;
  restarting_ = true;
  return true;
}

void UiServer::releaseRestart() {
  std::lock_guard lock(mu_);
  restarting_ = false;
}

bool UiServer::restarting() {
  std::lock_guard lock(mu_);
  return restarting_;
}

std::shared_ptr<UiJob> UiServer::job() {
  std::lock_guard lock(mu_);
  return job_;
}

base::OrderedJson UiServer::jobState() {
  // The job is taken under the lock; its view reads the job under the
  // job's own lock (and may read the configuration), so not under ours.
  auto j = job();
  if (!j) return base::OrderedJson::object();
  return base::EncodeFields(j->view());
}

base::Result<std::vector<std::string>> jobArgs(std::string_view body, std::string* kind) {
  QV_ASSIGN(auto j, plans::decodeBody(body));
  JobRequest r;
  if (!base::DecodeValue(j, r, "body")) return base::Fail(ErrUnreadable.Make());
  std::vector<std::string> args;
  if (r.kind == "backup") {
    args = {"backup"};
    if (r.job == "all") {
      args.insert(args.end(), {"-job", "all"});
    } else if (!r.job.empty()) {
      settings::Config c;
      (void)settings::loadConfig(c);  // no configuration: no plan
      auto p = settings::plan(c, r.job);
      if (!p) return base::Fail(tarvopipe::problem("job_unknown"));
      // The plan's id, not the text as it came: a title may read like a flag.
      args.insert(args.end(), {"-job", p->id});
    }
  } else if (r.kind == "verify") {
    args = {"verify"};
    if (!r.point.empty()) args.push_back(r.point);
  } else if (r.kind == "prune") {
    args = {"prune"};
  } else if (r.kind == "update") {
    args = {"update"};
  } else if (r.kind == "restore") {
    bool named = !r.point.empty() && !r.paths.empty() && !flagLike(r.point) &&
                 std::none_of(r.paths.begin(), r.paths.end(), [](const std::string& p) { return p.empty() || flagLike(p); });
    if (!named || !(r.original || absoluteFolder(r.to))) return base::Fail(ErrRestoreIncomplete.Make());
    args = {"restore", r.point};
    args.insert(args.end(), r.paths.begin(), r.paths.end());
    if (r.original) {
      args.push_back("-original");
    } else {
      args.insert(args.end(), {"-to", r.to});
    }
    if (r.conflict == "skip" || r.conflict == "rename" || r.conflict == "overwrite")
      args.insert(args.end(), {"-conflict", r.conflict});
    if (r.permissions) args.push_back("-permissions");
  } else if (r.kind == "media") {
    if (!r.disk || !r.confirm || *r.disk != *r.confirm) return base::Fail(ErrDiskConfirm.Make());
    args = {"media", "-disk", std::to_string(*r.disk), "-yes", std::to_string(*r.confirm)};
    if (r.remember) args.push_back("-remember-target");
  } else {
    return base::Fail(ErrUnknownKind.Make());
  }
  if (kind) *kind = r.kind;
  return args;
}

base::Status UiServer::startJob(std::string_view body) {
  std::string kind;
  QV_ASSIGN(auto args, jobArgs(body, &kind));
  return startChild(std::move(kind), std::move(args));
}

}  // namespace quorvane::uiserver
