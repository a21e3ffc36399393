// Every German text the code passes to T, F or N must have a translation in
// each catalog, and each translation must use the same format fields as its
// German text. The texts are found by scanning the sources, so a new text
// without translations fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/lang/lang.h"

namespace quorvane::lang {
namespace {

namespace fs = std::filesystem;

struct FoundText {
  std::string text;
  std::string where;
};

// The cast matters because isalnum is undefined for negative values, and bytes of UTF-8 text may
// be negative as plain char.
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads one ordinary string literal starting at the opening quote; returns
// the position after it and appends the literal's text.
size_t readLiteral(const std::string& s, size_t i, std::string& out, bool& ok) {
  // Stays false on every early return below, so the caller can tell a text that was cut short from
  // one that reached its closing quote.
  ok = false;
  i++;  // opening quote
  while (i < s.size() && s[i] != '"') {
    char c = s[i++];
    // An ordinary literal cannot span lines, so a newline here means the quote was never closed;
    // giving up keeps the rest of the source from being swallowed.
    if (c == '\n') return i;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return i;
    char e = s[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      // Two digits at most keep v within one byte: \xe4 gives 14 * 16 + 4 = 228, written out as
      // that single byte.
      case 'x': {
        int v = 0, n = 0;
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])) && n < 2) {
          v = v * 16 + std::stoi(std::string(1, s[i++]), nullptr, 16);
          n++;
        }
        out += static_cast<char>(v);
        break;
      }
      default: return i;  // an escape the catalog texts never need
    }
  }
  if (i >= s.size()) return i;
  ok = true;
  return i + 1;
}

// Returns the position of the next character that belongs to neither white space nor a comment, or
// s.size() when the source ends first. The loop repeats because a comment may be followed by more
// space and further comments.
size_t skipSpaceAndComments(const std::string& s, size_t i) {
  for (;;) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (s.compare(i, 2, "//") == 0) {
      i = s.find('\n', i);
      if (i == std::string::npos) return s.size();
    } else if (s.compare(i, 2, "/*") == 0) {
      i = s.find("*/", i + 2);
      if (i == std::string::npos) return s.size();
      i += 2;
    } else {
      return i;
    }
  }
}

// The texts of T("..."), F("...", ...) and N("...") calls of one source,
// with adjacent literals joined as the compiler joins them.
std::vector<FoundText> scan(const std::string& s, const std::string& name, std::vector<std::string>& problems) {
  std::vector<FoundText> out;
  size_t i = 0;
  int line = 1;
  // Carries the line count forward from the last position asked for, so the source is counted only
  // once; the positions passed in must therefore never go back.
  auto lineAt = [&](size_t upto) {
    for (; i < upto; i++) line += s[i] == '\n';
  };
  size_t pos = 0;
  while (pos < s.size()) {
    char c = s[pos];
    // Comments go first, since a quote or a T( inside one must neither open a literal nor count as
    // a call.
    if (s.compare(pos, 2, "//") == 0 || s.compare(pos, 2, "/*") == 0) {
      pos = skipSpaceAndComments(s, pos);
      continue;
    }
    if (c == 'R' && pos + 1 < s.size() && s[pos + 1] == '"' && (pos == 0 || !identChar(s[pos - 1]))) {
      size_t open = s.find('(', pos);
      // The closing mark repeats the delimiter between quote and parenthesis: R"x( ends only at
      // )x", so plain quotes inside the raw text do not end it.
      std::string delim = ")" + s.substr(pos + 2, open - pos - 2) + "\"";
      size_t end = s.find(delim, open);
      pos = end == std::string::npos ? s.size() : end + delim.size();
      continue;
    }
    if (c == '"') {
      std::string ignored;
      bool ok;
      pos = readLiteral(s, pos, ignored, ok);
      continue;
    }
    // Without this, the character '"' would look like the start of a string. A backslash takes two
    // steps, so '\'' ends at its last quote.
    if (c == '\'') {
      pos++;
      while (pos < s.size() && s[pos] != '\'') pos += s[pos] == '\\' ? 2 : 1;
      pos++;
      continue;
    }
    // The neighbours decide whether the letter is a whole name: MyT and obj.T are turned away,
    // while lang::T passes because a colon is allowed before it.
    if ((c == 'T' || c == 'F' || c == 'N') && (pos == 0 || (!identChar(s[pos - 1]) && s[pos - 1] != '.')) &&
        pos + 1 < s.size() && !identChar(s[pos + 1])) {
      size_t k = skipSpaceAndComments(s, pos + 1);
      if (k < s.size() && s[k] == '(') {
        size_t q = skipSpaceAndComments(s, k + 1);
        if (q < s.size() && s[q] == '"') {
          std::string text;
          bool ok = true;
          while (ok && q < s.size() && s[q] == '"') {
            q = readLiteral(s, q, text, ok);
            q = skipSpaceAndComments(s, q);
          }
          // Counts to the name of the call, so a text spread over several lines is reported where
          // its call begins.
          lineAt(pos);
          if (ok) {
            out.push_back({text, name + ":" + std::to_string(line)});
          } else {
            problems.push_back(name + ":" + std::to_string(line) + ": a text the scan cannot read");
          }
          // Goes on right after the literals rather than after the call, so a T inside the
          // arguments of an F is found too.
          pos = q;
          continue;
        }
      }
    }
    pos++;
  }
  return out;
}

std::vector<FoundText> scanTree(std::vector<std::string>& problems) {
  std::vector<FoundText> all;
  fs::path root = QUORVANE_SOURCE_DIR;
  for (const char* top : {"cmd", "internal", "imagerepo"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file()) continue;
      std::string file = e.path().filename().string();
      std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      // Tests are left out, so their made-up texts need no translations.
      if (file.ends_with("_test.cpp") || e.path().string().find("/node_modules/") != std::string::npos) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      auto got = scan(ss.str(), fs::relative(e.path(), root).string(), problems);
      all.insert(all.end(), got.begin(), got.end());
    }
  }
  return all;
}

// The format fields of a fmt text ("{}", "{0}", "{:3d}"), sorted; "{{" and
// "}}" are literal braces.
std::multiset<std::string> fields(const std::string& s) {
  std::multiset<std::string> out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s.compare(i, 2, "{{") == 0 || s.compare(i, 2, "}}") == 0) {
      // With the loop's own step this passes both braces, so {{{0}}} yields the single field {0}.
      i++;
      continue;
    }
    if (s[i] == '{') {
      size_t end = s.find('}', i);
      if (end == std::string::npos) {
        out.insert("unclosed");
        break;
      }
      out.insert(s.substr(i, end - i + 1));
      i = end;
    }
  }
  return out;
}

// Positional fields may be reordered by a translation; automatic ones
// ("{}") count only by number, so compare after dropping argument ids.
std::multiset<std::string> fieldKinds(const std::string& s) {
  std::multiset<std::string> out;
  for (auto f : fields(s)) {
    size_t colon = f.find(':');
    // {1:3d} becomes {:3d} and {0} becomes {}, while the multiset keeps repeats, so losing one of
    // two {} still shows.
    out.insert(colon == std::string::npos ? "{}" : "{" + f.substr(colon));
  }
  return out;
}

TEST(Catalog, ScanFindsCallsAndJoinsLiterals) {
  std::vector<std::string> problems;
  std::string src =
      "// T(\"in a comment\")\n"
      "auto a = T(\"eins\");\n"
      "auto b = lang::F(\"zwei {}\"\n  \" drei\\n\", x);\n"
      "auto c = obj.T(\"member\"); auto d = MyT(\"other\");\n"
      "constexpr auto e = N(\"\\\"vier\\\"\");\n"
      "auto f = \"T(\\\"inside a literal\\\")\";\n";
  auto got = scan(src, "x.cpp", problems);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "eins");
  EXPECT_EQ(got[1].text, "zwei {} drei\n");
  EXPECT_EQ(got[1].where, "x.cpp:3");
  EXPECT_EQ(got[2].text, "\"vier\"");
  EXPECT_TRUE(problems.empty());
}

TEST(Catalog, EveryTextHasEveryTranslation) {
  std::vector<std::string> problems;
  auto texts = scanTree(problems);
  // Without this an empty scan would let the test pass with no text checked.
  ASSERT_FALSE(texts.empty()) << "the scan found no texts under " << QUORVANE_SOURCE_DIR;
  std::set<std::string> reported;
  for (std::string_view code : kKnown) {
    if (code == "de") continue;
    const auto& cat = Catalog(code);
    ASSERT_FALSE(cat.empty()) << code << ".json is missing or does not decode";
    for (const auto& t : texts) {
      auto it = cat.find(t.text);
      // An empty translation counts as missing, just as Translate skips it.
      if (it == cat.end() || it->second.empty()) {
        std::string key = std::string(code) + "|" + t.text;
        // A text used in many places is reported once per language, with the first place found.
        if (reported.insert(key).second)
          problems.push_back(std::string(code) + ".json lacks " + nlohmann::json(t.text).dump() + " (" + t.where +
                             ")");
      }
    }
  }
  for (const auto& p : problems) ADD_FAILURE() << p;
}

TEST(Catalog, TranslationsKeepTheFormatFields) {
  for (std::string_view code : kKnown) {
    if (code == "de") continue;
    // Goes through the catalog rather than the scanned texts, so entries no source uses are
    // checked as well.
    for (const auto& [de, tr] : Catalog(code)) {
      EXPECT_EQ(fieldKinds(de), fieldKinds(tr)) << code << ": " << de << " -> " << tr;
      bool deNumbered = false, trNumbered = false;
      // {} is too short and {:3d} has a colon in second place, so only fields such as {0} count as
      // numbered.
      for (auto f : fields(de)) deNumbered = deNumbered || (f.size() > 2 && std::isdigit(f[1]));
      for (auto f : fields(tr)) trNumbered = trNumbered || (f.size() > 2 && std::isdigit(f[1]));
      // fmt refuses to mix automatic and numbered fields, so a reordering
      // translation must number every field.
      if (trNumbered && !deNumbered) {
        for (auto f : fields(tr))
          EXPECT_TRUE(f.size() > 2 && std::isdigit(f[1])) << code << ": " << tr;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::lang
