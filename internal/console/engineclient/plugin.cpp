/*
 * Runs one repository operation by starting the plugin program, writing a single JSON request to
 * its input and reading JSON lines until its output ends. runPlugin passes each line through chomp
 * and decodeLine and sorts it by type: log lines become notes, items are collected, progress goes
 * to the service or the callback, and the result decides between data and error. The other
 * functions mostly present progress, as "@progress" lines for a parent service or as text for a
 * person.
 */
#include "internal/console/engineclient/plugin.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <iostream>

#include "internal/base/process.h"
#include "internal/lang/lang.h"

namespace quorvane::engineclient {

namespace {
using base::OrderedJson;

// The members of one answer line the runner reads. A member of the wrong
// type makes the whole line undecodable.
struct AnswerLine {
  std::string type, phase, message, level;
  std::optional<int> percent;
  int64_t bytesDone = 0, bytesTotal = 0;
  bool ok = false;
  std::optional<std::string> data;  // JSON text; a JSON null is "null"
  struct Failure {
    std::string code, message;
    bool retryable = false;
  };
  std::optional<Failure> error;
};

// False means a wrong type only. An absent or null member returns true and leaves `out` at its
// default, so callers cannot tell the two apart here.
template <class T>
bool member(const OrderedJson& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  } else {
    // Floating-point numbers are refused, so a percent of 12.5 makes decodeLine give up the line.
    if (!it->is_number_integer()) return false;
    out = it->template get<T>();
  }
  return true;
}

std::optional<AnswerLine> decodeLine(std::string_view text) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const OrderedJson& o = *parsed;
  AnswerLine a;
  int percent = 0;
  if (!member(o, "type", a.type) || !member(o, "phase", a.phase) || !member(o, "message", a.message) ||
      !member(o, "level", a.level) || !member(o, "bytes_done", a.bytesDone) ||
      !member(o, "bytes_total", a.bytesTotal) || !member(o, "ok", a.ok))
    return std::nullopt;
  // Looked up separately so that an absent percent stays unset and later becomes -1, not 0.
  if (auto it = o.find("percent"); it != o.end() && !it->is_null()) {
    if (!member(o, "percent", percent)) return std::nullopt;
    a.percent = percent;
  }
  // A null is kept as the text "null", unlike an absent member. runPlugin needs the difference: an
  // ok result with null data is an answer, one without the member counts as no result.
  if (auto it = o.find("data"); it != o.end()) a.data = base::JsonLine(*it);
  if (auto it = o.find("error"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    AnswerLine::Failure f;
    if (!member(*it, "code", f.code) || !member(*it, "message", f.message) || !member(*it, "retryable", f.retryable))
      return std::nullopt;
    a.error = std::move(f);
  }
  return a;
}

std::string_view chomp(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The leading line feed ends a line that is still open, such as one drawn by showProgressTo, so
// that "@progress" starts a line. The flush lets a reader on a pipe see it at once.
void writeProgressLine(std::ostream& out, const base::Json& obj) {
  out << "\n@progress " << base::JsonLine(obj) << "\n" << std::flush;
}
}  // namespace

base::Error pluginError(std::string code, std::string message, bool retryable) {
  // Built before `code` is moved from: "busy" with code "target_busy" reads "busy (target_busy)".
  std::string text = message + " (" + code + ")";
  return base::Error::Coded(std::move(code), std::move(text), retryable);
}

std::string pluginPath() {
  std::filesystem::path self = base::ExecutablePath();
  return (self.parent_path() / programFile("quorvane-plugin-image")).string();
}

bool childJobMode() {
  auto v = base::GetEnv("QUORVANE_TARVO_PROGRESS");
  return v && *v == "1";
}

PluginAnswer runPlugin(std::string_view op, const std::optional<base::OrderedJson>& params,
                       const ProgressFunc& progress, const PluginOptions& opts) {
  std::ostream& out = opts.out ? *opts.out : std::cout;
  std::ostream& errOut = opts.err ? *opts.err : std::cerr;
  PluginAnswer ans;
  std::string path = opts.path.empty() ? pluginPath() : opts.path;
  // With an error code exists() does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    ans.err = base::Error::New(lang::F("das Plugin {} fehlt", path));
    return ans;
  }
  base::ProcessOptions po;
  po.in = base::Stdio::Pipe;
  po.out = base::Stdio::Pipe;
  po.err = base::Stdio::Inherit;
  auto started = base::Child::Start({path}, po);
  if (!started) {
    ans.err = started.error();
    return ans;
  }
  auto& child = **started;

  OrderedJson req;
  req["op"] = std::string(op);
  req["params"] = params ? *params : OrderedJson(nullptr);
  req["type"] = "request";
  (void)child.Write(base::JsonLine(req) + "\n");  // a plugin that does not read answers nothing

  std::optional<std::string> data;
  std::optional<base::Error> failed;
  bool cutShort = false;
  for (;;) {
    // The limit counts the line feed; a longer line ends the reading early.
    auto line = child.ReadLine(opts.maxLine == SIZE_MAX ? SIZE_MAX : opts.maxLine + 1);
    if (!line || !*line) {
      cutShort = !line;
      break;
    }
    std::string_view text = chomp(**line);
    // With maxLine 10, ten bytes and a line feed shrink to 10 and pass; eleven bytes without one
    // stay 11 and end the reading.
    if (text.size() > opts.maxLine) {
      cutShort = true;
      break;
    }
    auto a = decodeLine(text);
    // Lines that are not valid answers are skipped, so stray output of the plugin does not fail
    // the operation.
    if (!a) continue;
    if (a->type == "log") {
      if (a->level == "warn" || a->level == "error") errOut << lang::T("  Hinweis:") << " " << a->message << "\n";
    } else if (a->type == "item") {
      ans.items.push_back(a->data ? std::move(*a->data) : std::string(text));
    } else if (a->type == "result") {
      // A later result replaces an earlier one entirely, its failure included; reading goes on
      // until the output ends.
      data = std::move(a->data);
      failed.reset();
      if (a->error) {
        failed = pluginError(a->error->code, a->error->message, a->error->retryable);
      } else if (!a->ok) {
        failed = pluginError("internal", lang::T("das Plugin meldet einen Fehler ohne Grund"), false);
      }
    } else if (a->type == "progress" && progress) {
      int percent = a->percent.value_or(-1);
      // In a child job the callback is not called, but without one no "@progress" lines are
      // written either.
      if (childJobMode()) {
        writeProgressLine(out, base::Json{{"detail", a->message},
                                          {"done", a->bytesDone},
                                          {"percent", percent},
                                          {"phase", a->phase},
                                          {"total", a->bytesTotal}});
      } else {
        progress(a->phase, percent, a->message);
      }
    }
  }
  // Output that ended early (a read error, a line too long) leaves a plugin
  // that may still be writing into a pipe nobody reads: end it, so waiting
  // for it cannot hang.
  if (cutShort) child.Kill();
  // Closed before waiting: a plugin that still reads its input sees the end of it and can exit.
  child.CloseStdin();
  (void)child.Wait();

  // A failure wins over data sent in the same result, so `data` stays empty whenever `err` is set.
  if (failed) {
    ans.err = std::move(failed);
  } else if (data) {
    ans.data = std::move(*data);
  } else {
    ans.err = base::Error::New(lang::T("das Plugin hat kein Ergebnis gemeldet"));
  }
  return ans;
}

std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[k] is the first byte dropped. For "aé" (61 C3 A9) and max 2 it is the continuation byte A9,
  // so k steps back to 1 and only "a" remains.
  size_t k = max;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
  return s.substr(0, k);
}

void showProgressTo(std::ostream& out, std::string_view phase, int percent, std::string_view detail) {
  constexpr size_t kWidth = 78;  // fits an 80-column console without wrapping
  std::string text(phase);
  if (percent >= 0) text += fmt::format(" {:3d} %", percent);
  if (!detail.empty()) {
    text += " · ";
    text += detail;
  }
  std::string_view shown = cutUTF8(text, kWidth);
  size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes. "index  42 % · C:" has 17 bytes but 16
  // characters, so 62 spaces follow and wipe a longer earlier line. At most 78 bytes are shown, so
  // the subtraction cannot go below zero.
  for (char c : shown) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  out << '\r' << shown << std::string(kWidth - chars, ' ');
  if (phase.starts_with("commit")) out << '\n';  // the commit line stays visible
  out << std::flush;
}

void showProgress(std::string_view phase, int percent, std::string_view detail) {
  showProgressTo(std::cout, phase, percent, detail);
}

ProgressFunc plainProgressTo(std::ostream& out) {
  // Shared, so that copies of the returned function remember the same last phase. `out` is held by
  // reference and must outlive them all.
  auto shown = std::make_shared<std::optional<std::string>>();
  return [&out, shown](std::string_view phase, int, std::string_view) {
    // Compares with the last phase only; one that returns after another gets a new line.
    if (*shown && **shown == phase) return;
    *shown = std::string(phase);
    out << cutUTF8(phase, 78) << '\n' << std::flush;
  };
}

ProgressFunc consoleProgress() {
  if (stdoutIsTerminal()) return showProgress;
  return plainProgressTo(std::cout);
}

void stepForService(std::string_view phase, std::ostream* out) {
  if (!childJobMode()) return;
  writeProgressLine(out ? *out : std::cout, base::Json{{"percent", -1}, {"phase", std::string(phase)}});
}

}  // namespace quorvane::engineclient
