// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base {

std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// ASCII case changes; Unicode case folding is a separate table.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// An ASCII letter, digit, "_" or "-": what names that become parts of file
// names are made of.
bool IsNameChar(char c);
// 1 to 64 such characters: the rule of the repository's point names, which
// the console checks before it sends one.
bool IsPlainName(std::string_view name);

}  // namespace quorvane::base
