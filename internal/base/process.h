// Child processes with pipes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::base {

inline constexpr Sentinel ErrLineTooLong{"base: line too long"};

// ToOut (for standard error only) sends it into standard output's pipe,
// so both arrive in one stream in the order they were written.
enum class Stdio { Inherit, Pipe, Null, ToOut };

struct ProcessOptions {
  // Extra or changed environment variables; the rest is inherited.
  std::map<std::string, std::string> env;
  // Variables removed from the inherited environment.
  std::vector<std::string> unsetEnv;
  std::string dir;  // working folder; empty = the current one
  Stdio in = Stdio::Pipe;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Inherit;
  bool newProcessGroup = false;
};

struct ProcessResult {
  int exitCode = 0;
  std::string out;
  std::string err;
};

class Child;
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::string_view input,
                                 const ProcessOptions& opts, std::optional<std::chrono::milliseconds> limit);

class Child {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash).
  static Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv,
                                              const ProcessOptions& opts = {});
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  Status Write(std::string_view data);
  void CloseStdin();
  // Reads up to and including the next line feed of standard output; an
  // empty optional at the end of the stream. A line longer than `maxBytes`
  // (line feed included) fails with ErrLineTooLong before it is held whole.
  Result<std::optional<std::string>> ReadLine(size_t maxBytes = SIZE_MAX);
  // One read of standard output into buf (what ReadLine holds back first);
  // 0 at the end of the stream.
  Result<size_t> Read(std::span<char> buf);
  // Reads everything left on standard output.
  Result<std::string> ReadAll();
  // Reads everything left on standard error (when it is a pipe).
  Result<std::string> ReadAllErr();
  // Waits for the end; the exit code, or 128+signal for a killed child.
  Result<int> Wait();
  // Waits at most `limit`; an empty optional when the child still runs.
  Result<std::optional<int>> WaitFor(std::chrono::milliseconds limit);
  // SIGKILL to the child, and to its whole group when it was started in a
  // group of its own (so no grandchild keeps its pipes open).
  void Kill();
  int Pid() const;

 private:
  friend Result<ProcessResult> RunProcess(const std::vector<std::string>&, std::string_view, const ProcessOptions&,
                                          std::optional<std::chrono::milliseconds>);
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs a program to its end with `input` on standard input, collecting
// standard output and error. A time limit kills the child when passed.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::string_view input = {},
                                 const ProcessOptions& opts = {},
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Full path of a program on PATH, or empty.
std::string FindProgram(std::string_view name);

// Path of the running executable.
std::string ExecutablePath();

// Makes writes to a closed pipe fail with an error instead of ending the
// process. Programs that write to pipes call it at start.
void IgnoreBrokenPipes();

// Value of an environment variable; empty optional when unset.
std::optional<std::string> GetEnv(const std::string& name);
// Test mode: the tests name the data folder through QUORVANE_TARVO_HOME, and
// with it set the programs record what they would hand to the system
// (scheduled tasks, adopted old tasks, a fake start time) instead.
inline bool TestMode() { return GetEnv("QUORVANE_TARVO_HOME").has_value(); }

}  // namespace quorvane::base
