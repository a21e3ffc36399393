// Command options with one leading dash and long names: "-when-due",
// "-target=X" or "-target X". Options and other arguments may be mixed;
// "--" ends the options.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::shell {

class FlagSet {
 public:
  // Each option writes into the variable given; its current value is the
  // default. `help` is a German text (marked with lang::N), shown translated
  // in the option list.
  void Bool(std::string name, bool* target, std::string_view help = {});
  void String(std::string name, std::string* target, std::string_view help = {});
  void Int(std::string name, int64_t* target, std::string_view help = {});

  // Where the option list goes when parsing fails (standard error when null).
  void Output(std::ostream* out) { out_ = out; }

  // Parses the arguments; gives the ones that are no options, in order. On
  // an error the options and their help texts are listed first, so that a
  // person who typed a wrong option (or -h) learns the right ones.
  [[nodiscard]] base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // Whether the option was given on the command line.
  bool Seen(std::string_view name) const { return seen_.count(std::string(name)) > 0; }

 private:
  using Target = std::variant<bool*, std::string*, int64_t*>;
  void add(std::string name, Target t, std::string_view help);
  [[nodiscard]] base::Result<std::vector<std::string>> parse(const std::vector<std::string>& args);
  void printOptions() const;

  std::map<std::string, Target, std::less<>> flags_;
  std::map<std::string, std::string_view, std::less<>> help_;
  std::set<std::string> seen_;
  std::ostream* out_ = nullptr;
};

}  // namespace quorvane::shell
