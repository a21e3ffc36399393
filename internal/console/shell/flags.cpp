/*
 * Splits a command line into registered options and remaining arguments. Each option is registered
 * with a pointer to its variable, and the pointer's type decides how the value is read. Parse
 * hands the work to parse and lists the options when that fails. Values are stored as they are
 * met, so options before a faulty one have already been set when the error returns.
 */
#include "internal/console/shell/flags.h"

#include <charconv>
#include <iostream>

#include "internal/lang/lang.h"

namespace quorvane::shell {

void FlagSet::add(std::string name, Target t, std::string_view help) {
  // Must come before the next line, which moves the name away.
  help_[name] = help;
  flags_[std::move(name)] = t;
}
void FlagSet::Bool(std::string name, bool* t, std::string_view help) { add(std::move(name), t, help); }
void FlagSet::String(std::string name, std::string* t, std::string_view help) { add(std::move(name), t, help); }
void FlagSet::Int(std::string name, int64_t* t, std::string_view help) { add(std::move(name), t, help); }

void FlagSet::printOptions() const {
  std::ostream& out = out_ ? *out_ : std::cerr;
  for (const auto& [name, help] : help_) {
    out << "  -" << name << "\n";
    if (!help.empty()) out << "    \t" << lang::T(help) << "\n";
  }
  out << std::flush;
}

base::Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  auto parsed = parse(args);
  if (!parsed) printOptions();
  return parsed;
}

base::Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" counts as an ordinary argument. Scanning goes on after it, so options may also
    // follow ordinary arguments.
    if (a.size() < 2 || a[0] != '-') {
      rest.push_back(a);
      continue;
    }
    std::string_view body(a);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    // Only the first "=" separates: "-path=a=b" gives the name "path" and the value "a=b".
    std::string name(body.substr(0, body.find('=')));
    bool hasValue = body.find('=') != std::string_view::npos;
    std::string value = hasValue ? std::string(body.substr(body.find('=') + 1)) : std::string();
    auto it = flags_.find(name);
    if (name.empty() || it == flags_.end()) return base::Failf(lang::F("unbekannte Option -{}", name));
    if (auto* b = std::get_if<bool*>(&it->second)) {
      // A switch does not take the next argument as its value: in "-x false" the "false" stays an
      // ordinary argument, and only "-x=false" turns it off.
      if (!hasValue || value == "true") {
        **b = true;
      } else if (value == "false") {
        **b = false;
      } else {
        return base::Failf(lang::F("die Option -{} erwartet true oder false, nicht „{}“", name, value));
      }
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return base::Failf(lang::F("die Option -{} braucht einen Wert", name));
        // Taken whatever it looks like, so "-n -5" yields -5; the index moves on so that the value
        // is not scanned again.
        value = args[++i];
      }
      if (auto* s = std::get_if<std::string*>(&it->second)) {
        **s = value;
      } else {
        // Parsed into a local first, so "12x" or an overflowing number leaves the target
        // unchanged.
        int64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size())
          return base::Failf(lang::F("die Option -{} erwartet eine ganze Zahl, nicht „{}“", name, value));
        *std::get<int64_t*>(it->second) = n;
      }
    }
    // Reached only after the value was accepted.
    seen_.insert(name);
  }
  return rest;
}

}  // namespace quorvane::shell
