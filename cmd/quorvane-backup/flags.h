// Command options with one leading dash and long names: "-when-due",
// "-target=X" or "-target X". Options and other arguments may be mixed;
// "--" ends the options.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::backupcli {

class flagSet {
 public:
  // Each option writes into the variable given; its current value is the default.
  void Bool(std::string name, bool* target);
  void String(std::string name, std::string* target);
  void Int(std::string name, int64_t* target);

  // Parses the arguments; gives the ones that are no options, in order.
  [[nodiscard]] base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // Whether the option was given on the command line.
  bool Seen(std::string_view name) const { return seen_.count(std::string(name)) > 0; }

 private:
  using target = std::variant<bool*, std::string*, int64_t*>;
  std::map<std::string, target, std::less<>> flags_;
  std::set<std::string> seen_;
};

}  // namespace quorvane::backupcli
