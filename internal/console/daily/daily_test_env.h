// Test helpers of the daily commands: a computer set up on a local target
// whose repository the repository's own writer fills, the real plugin of
// the build tree for the operations it has, a scripted plugin for the
// others, and the console's output kept.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/engine/repoaccess/repo_access.h"
#include "internal/console/engineclient/repo_ops.h"
#include "internal/console/keys/secrets.h"
#include "internal/console/settings/config.h"
#include "internal/console/settings/test_env.h"
#include "tests/support/repo_fixture.h"

namespace quorvane::daily::testing {

// Standard output and error of the process, kept while it lives.
class CaptureOutput {
 public:
  CaptureOutput() : oldOut_(std::cout.rdbuf(out_.rdbuf())), oldErr_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~CaptureOutput() {
    std::cout.rdbuf(oldOut_);
    std::cerr.rdbuf(oldErr_);
  }
  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }
  void Clear() {
    out_.str("");
    err_.str("");
  }

 private:
  std::ostringstream out_, err_;
  std::streambuf* oldOut_;
  std::streambuf* oldErr_;
};

struct Request {
  std::string op;
  base::Json params;
};

class DailyComputer : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env.Put("QUORVANE_MACHINE", target_.machineFile);
    home_.env.Put("TZ", "Europe/Berlin");
    settings::Config c;
    c.target = base::OrderedJson::parse(target_.Target().dump());
    c.sources = std::vector<std::string>{"system"};
    c.device = "pc1";
    ASSERT_TRUE(settings::saveConfig(c));
    ASSERT_TRUE(keys::saveSecrets(kKey, ""));
    old_ = engineclient::replaceOpRunner([this](std::string_view op, const base::OrderedJson& params, bool progress) {
      requests_.push_back({std::string(op), base::Json::parse(params.dump())});
      engineclient::PluginOptions o;
      auto s = scripted_.find(std::string(op));
      o.path = s != scripted_.end() ? s->second : QUORVANE_PLUGIN_PROGRAM;
      o.err = &notes_;
      return engineclient::runPlugin(
          op, params, progress ? engineclient::ProgressFunc(engineclient::showProgress) : engineclient::ProgressFunc(),
          o);
    });
  }
  void TearDown() override { engineclient::replaceOpRunner(std::move(old_)); }

  settings::Config config() {
    settings::Config c;
    EXPECT_TRUE(settings::loadConfig(c));
    return c;
  }
  void configure(const std::function<void(settings::Config&)>& change) {
    settings::Config c = config();
    change(c);
    ASSERT_TRUE(settings::saveConfig(c));
  }

  // A point written into the repository as a backup would leave it.
  void point(const std::string& name, const std::string& info = "{}", const std::string& data = "") {
    auto keys = repoaccess::keysFor(kKey);
    ASSERT_TRUE(keys);
    quorvane::testing::WritePoint(target_.folder + "/image", *keys, "pc1", name,
                                  data.empty() ? std::string(70000, name.back()) : data, info);
  }

  // The operation answers with these lines instead of the real plugin.
  void script(const std::string& op, const std::vector<std::string>& lines) {
    std::string path = home_.dir + "/fake-" + op + "-" + std::to_string(scripts_++);
    std::ofstream f(path);
    f << "#!/bin/sh\nread -r request\ncat <<'LINES'\n";
    for (const auto& l : lines) f << l << "\n";
    f << "LINES\n";
    f.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    scripted_[op] = path;
  }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.op);
    return out;
  }
  const Request* last(const std::string& op) const {
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if (it->op == op) return &*it;
    }
    return nullptr;
  }
  std::string fileText(const std::string& name) const {
    std::ifstream f(home_.dir + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  static constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  settings::testing::TempHome home_;
  quorvane::testing::LocalTarget target_ = quorvane::testing::LocalTarget::Make();
  std::vector<Request> requests_;
  std::map<std::string, std::string> scripted_;
  std::ostringstream notes_;
  int scripts_ = 0;
  engineclient::OpRunner old_;
};

}  // namespace quorvane::daily::testing
