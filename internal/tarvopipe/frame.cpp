#include "internal/tarvopipe/frame.h"

#include <algorithm>
#include <set>

namespace quorvane::tarvopipe {
namespace {

// Checks a text with nlohmann's event parser, which keeps its own stack
// instead of recursing, and stops it as soon as nesting gets too deep.
// Keys are gathered per open object so that repeated keys are seen.
class Scan {
 public:
  using Json = base::Json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    keys_.emplace_back();
    return open();
  }
  bool key(Json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      if (keys_.size() == 1) topRepeat = true;
      repeat = true;
    }
    if (keys_.size() == 1) topKeys.push_back(k);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    keys_.emplace_back();  // arrays hold no keys; keeps the stack in step with the depth
    return open();
  }
  bool end_array() {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    bad = true;
    return false;
  }

  bool bad = false;
  bool tooDeep = false;
  bool repeat = false;     // a key twice in some object
  bool topRepeat = false;  // a key twice in the outermost object
  std::vector<std::string> topKeys;

 private:
  bool open() {
    if (++depth_ > kMaxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

// Whether text is one JSON value, nested at most kMaxDepth deep.
base::Status scan(std::string_view text, Scan& s) {
  bool ok = false;
  try {
    ok = base::Json::sax_parse(text.data(), text.data() + text.size(), &s);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || s.bad || s.tooDeep) return base::Fail(ErrSyntax);
  return base::Ok();
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the value that starts at i of a text already known to be
// valid JSON: strings are passed over with their escapes, brackets counted.
size_t skipValue(std::string_view s, size_t i) {
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return i;  // the end of the enclosing object
        if (--depth == 0) return i + 1;
        break;
      case ',':
        if (depth == 0) return i;
        break;
      default:
        if (depth == 0 && space(c)) return i;
    }
  }
  return i;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}

}  // namespace

namespace detail {

base::Error shapeError(const base::Error& why) {
  return base::Error(ErrShape).WrapAs(std::string(ErrShape.Text()) + ": " + why.Message());
}

base::Result<std::vector<Member>> objectMembers(std::string_view line) {
  Scan s;
  QV_TRY(scan(line, s));
  size_t i = skipSpace(line, 0);
  if (i >= line.size() || line[i] != '{') return base::Fail(shapeError(base::Error::New("not an object")));
  if (s.topRepeat) return base::Fail(shapeError(base::Error::New("a key is given twice")));
  std::vector<Member> out;
  out.reserve(s.topKeys.size());
  ++i;
  for (const std::string& key : s.topKeys) {
    i = skipSpace(line, i);
    i = skipValue(line, i);  // the key
    i = skipSpace(line, i);
    ++i;  // ':'
    i = skipSpace(line, i);
    size_t end = skipValue(line, i);
    out.push_back(Member{key, line.substr(i, end - i)});
    i = skipSpace(line, end);
    ++i;  // ',' or '}'
  }
  return out;
}

base::Result<std::string> compactJson(std::string_view text) {
  Scan s;
  if (!scan(text, s)) return base::Failf("tarvopipe: the body is not valid JSON");
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (!space(c)) {
      out += c;
    }
  }
  return out;
}

}  // namespace detail

base::Result<RawJson> encodeValue(const base::OrderedJson& v) {
  // Writing recurses, so the depth is looked at first, with a stack of our own.
  std::vector<std::pair<const base::OrderedJson*, int>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [j, depth] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    if (depth > kMaxDepth) return base::Failf("tarvopipe: the value is nested too deeply");
    for (const auto& e : *j) todo.emplace_back(&e, depth + 1);
  }
  try {
    return RawJson{base::JsonLine(v)};
  } catch (const std::exception& e) {
    return base::Failf(std::string("tarvopipe: the value cannot be written: ") + e.what());
  }
}

base::Result<RawJson> encodeValue(const RawJson& v) {
  if (v.empty()) return RawJson{};
  QV_ASSIGN(std::string text, detail::compactJson(v.Text));
  return RawJson{std::move(text)};
}

base::Result<std::string> LineReader::nextLine(base::Clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto first = buf_.begin() + static_cast<std::ptrdiff_t>(pos_);
    auto last = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto lf = std::find(first, last, '\n');
    line.append(first, lf);
    if (lf != last) {
      pos_ = static_cast<size_t>(lf - buf_.begin()) + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLine) return base::Fail(ErrTooLong);
      return line;
    }
    pos_ = end_ = 0;
    // One byte more than the limit may still be the carriage return before the line feed.
    if (line.size() > kMaxLine + 1 || (line.size() == kMaxLine + 1 && line.back() != '\r'))
      return base::Fail(ErrTooLong);
    QV_ASSIGN(size_t n, c_->Read(buf_, deadline));
    end_ = n;
  }
}

base::Status CheckBody(const RawJson& body) {
  if (body.empty()) return base::Ok();
  Scan s;
  if (!scan(body.Text, s) || s.repeat) return base::Fail(problem(kBadRequest));
  return base::Ok();
}

}  // namespace quorvane::tarvopipe
