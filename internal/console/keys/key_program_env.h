// Test helpers that drive the built program through its real standard
// input and output (no terminal), as a script would.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace quorvane::keys::testing {

inline base::ProcessOptions optionsFor(const std::string& home) {
  base::ProcessOptions o;
  o.env = {{"QUORVANE_TARVO_HOME", home}, {"QUORVANE_LANG", "de"}};
  o.unsetEnv = {"QUORVANE_TARVO_PROGRESS"};
  o.err = base::Stdio::Pipe;
  return o;
}

struct ProgramRun {
  int code = -1;
  std::string out, err;
};

inline ProgramRun program(const std::string& home, const std::vector<std::string>& args, std::string_view input) {
  std::vector<std::string> argv = {QUORVANE_BACKUP_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunProcess(argv, input, optionsFor(home), std::chrono::seconds(120));
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) return {};
  return {r->exitCode, r->out, r->err};
}

// The 64-digit key that export-key shows.
inline std::string shownKey(const std::string& out) {
  std::smatch m;
  std::regex line("\n  ([0-9a-f]{64})\n");
  return std::regex_search(out, m, line) ? m[1].str() : "";
}

// Runs `setup` with `args`, typing `answers` first (the target's secret
// where it has one, the password twice), then a wrong group and, when the
// code is shown again, its third group in lower case. Gives the recovery
// code; the output is checked for the confirmation dialogue.
inline std::string setUpRepository(const std::string& home, const std::vector<std::string>& args,
                                   const std::string& answers) {
  std::vector<std::string> argv = {QUORVANE_BACKUP_PROGRAM, "setup"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = base::Child::Start(argv, optionsFor(home));
  EXPECT_TRUE(child);
  if (!child) return "";
  auto& c = **child;
  EXPECT_TRUE(c.Write(answers));
  std::regex codeLine("^      ((?:[0-9A-Z]{4}-){6}[0-9A-Z]{4})\n$");
  std::string code, out;
  for (int shown = 0; shown < 2;) {
    auto line = c.ReadLine();
    if (!line || !*line) break;
    out += **line;
    std::smatch m;
    if (std::regex_match(**line, m, codeLine)) {
      code = m[1].str();
      shown++;
      EXPECT_TRUE(c.Write(shown == 1 ? "XXXX\n" : base::AsciiLower(code.substr(10, 4)) + "\n"));
    }
  }
  c.CloseStdin();
  auto rest = c.ReadAll();
  if (rest) out += *rest;
  auto err = c.ReadAllErr();
  auto exit = c.Wait();
  EXPECT_TRUE(exit && *exit == 0) << out << (err ? *err : "");
  EXPECT_THAT(out, ::testing::HasSubstr("Das passt nicht – bitte den Code noch einmal prüfen."));
  EXPECT_THAT(out, ::testing::HasSubstr("Eingerichtet. Jetzt sichern: „quorvane-backup-qov backup“"));
  return code;
}

}  // namespace quorvane::keys::testing
