// The table of operations: the request line served through it, the
// operations' parameters read before anything else is answered, and the
// plugin's own record.
#include "cmd/quorvane-plugin-image/operations.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/version.h"
#include "internal/engine/protocol/captured_test.h"

namespace quorvane::pluginimage {
namespace {

using base::Json;

// The whole input at once, then its end.
class StringSource : public base::ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  // Copies as much as fits and moves on, so a small buffer gets the text in pieces. Once all is
  // read it returns 0, which stands for the end of input; the stop token is not needed because
  // nothing blocks.
  base::Result<size_t> Read(std::span<char> buf, std::stop_token) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Runs one whole exchange and returns the last line written, since progress lines may come before
// the result.
Json serveText(const std::string& input) {
  StringSource in(input);
  protocol::Captured c;
  serve(in, c.out, run);
  auto& lines = c.lines;
  EXPECT_FALSE(lines.empty());
  return lines.back();
}

// Pairs of rows mark the borders: a version given as the string "1" is refused but the number 7
// passes, so the type matters and not the value; "Describe" is unknown because names are
// case-sensitive; `list` needs parameters and `check` does not. The last row holds two requests,
// and its success shows that the second, which names an unknown operation, is not the one
// answered.
TEST(Protocol, RequestLineTable) {
  struct Case {
    std::string input;
    bool ok;
    std::string code, message;
  } cases[] = {
      {"", false, "invalid_params", "no request received"},
      {"{}\n", false, "invalid_params", "the request cannot be read"},
      {"[1]\n", false, "invalid_params", "the request cannot be read"},
      {"{\"type\":\"cancel\"}\n", false, "invalid_params", "the request cannot be read"},
      {"{\"type\":\"request\",\"v\":\"1\",\"op\":\"describe\"}\n", false, "invalid_params", "the request cannot be read"},
      {"{\"type\":\"request\",\"v\":7,\"op\":\"describe\"}\n", true, "", ""},
      {"{\"type\":\"request\",\"v\":1,\"op\":\"describe\"}", true, "", ""},  // no final line feed
      {"{\"type\":\"request\",\"v\":1,\"op\":\"Describe\"}\n", false, "unsupported", "this operation is not supported"},
      {"{\"type\":\"request\",\"v\":1,\"op\":\"nope\"}\n", false, "unsupported", "this operation is not supported"},
      {"{\"type\":\"request\",\"v\":1,\"op\":\"list\"}\n", false, "invalid_params", "the parameters cannot be read"},
      {"{\"type\":\"request\",\"v\":1,\"op\":\"check\"}\n", true, "", ""},
      {"{\"type\":\"request\",\"v\":1,\"op\":\"media_results\"}\n", false, "unsupported",
       "this device cannot build a start medium: it needs Windows x64 with the Windows ADK and its WinPE add-on"},
      {"{\"type\":\"request\",\"v\":1,\"op\":\"describe\"}\n{\"type\":\"request\",\"op\":\"nope\"}\n", true, "", ""},
  };
  // The input is added to most checks so that a failure names its row.
  for (auto& c : cases) {
    Json r = serveText(c.input);
    EXPECT_EQ(r["type"], "result") << c.input;
    EXPECT_EQ(r["ok"], c.ok) << c.input;
    if (!c.ok) {
      EXPECT_EQ(r["error"]["code"], c.code) << c.input;
      EXPECT_EQ(r["error"]["message"], c.message) << c.input;
      EXPECT_EQ(r["error"]["retryable"], false) << c.input;
      // A result carries either data or an error: failures must not have `data`, and successes
      // below must not have `error`.
      EXPECT_FALSE(r.contains("data"));
    } else {
      EXPECT_FALSE(r.contains("error")) << c.input;
    }
  }
}

// The operations still to come read their parameters as they will: a wrong
// shape is "invalid_params" before anything is answered "unsupported"
// (media_results reads them before it asks for the WinPE kit).
TEST(Protocol, OperationsStillToComeDecodeTheirParametersFirst) {
  // Each text is valid JSON with a value of the wrong type, such as a quoted number or 1 in place
  // of a boolean. This shows that values are not converted silently.
  const struct {
    const char* op;
    const char* bad;
  } cases[] = {
      {"restore", R"({"what":"disk","grow":"yes"})"},
      {"boot_test", R"({"vm":{"wait_minutes":"15"}})"},
      {"boot_test_end", R"({"remove":1})"},
      {"instant", R"({"vm":{"no_mirror":"no"}})"},
      {"instant_resume", R"({"target":{"port":"22"}})"},
      {"instant_end", R"({"dir":["x"]})"},
      {"instant_keep", R"({"storage":7})"},
      {"media_results", R"({"imports":[{"known":"p1"}]})"},
  };
  for (const auto& c : cases) {
    protocol::Captured cap;
    // Calls the table directly, without a request line, so the error comes from the operation and
    // not from the protocol around it.
    auto bad = run(c.op, RawParams(c.bad), cap.out);
    // ASSERT ends the test here, because the next lines read the error and a success has none.
    ASSERT_FALSE(bad) << c.op;
    EXPECT_EQ(bad.error().Code(), "invalid_params") << c.op << " " << c.bad;
    EXPECT_EQ(bad.error().Message(), "the parameters cannot be read") << c.op;
    // Those that work on a folder answer for the missing folder instead.
    std::string op = c.op;
    if (op == "boot_test_end" || op == "instant_end" || op == "instant_resume") continue;
    // The counterpart to the bad text: a readable target plus an unknown key must get past
    // decoding and end in "unsupported". As `what` is missing, `restore` takes the disk path here.
    auto fine = run(c.op, RawParams(R"({"target":{"type":"local"},"extra":1})"), cap.out);
    ASSERT_FALSE(fine) << c.op;
    EXPECT_EQ(fine.error().Code(), "unsupported") << c.op << ": unknown keys are ignored";
  }
}

// Checks selected parts of the record one by one, so that a failure points at the part that
// changed; the next test compares the whole text.
TEST(Describe, RecordOnAPlainComputer) {
  auto d = describeRecord();
  std::vector<std::string> keys;
  // The record keeps its keys in insertion order, so this list also checks their sequence, not
  // just their presence.
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "contract", "provider", "capabilities", "storage",
                                            "source_kinds", "settings_schema", "restore_schema"}));
  EXPECT_EQ(d["capabilities"].size(), 11u);
  // Index 10 is the last of the 11 entries, so this pins the end of the list along with its
  // length.
  EXPECT_EQ(d["capabilities"][10], "target.sftp");
  auto& fce = d["settings_schema"]["properties"]["full_compare_every"];
  EXPECT_EQ(fce["minimum"], 1);
  EXPECT_EQ(fce["maximum"], 100);
  EXPECT_EQ(fce["default"], 7);
  EXPECT_EQ(d["settings_schema"]["properties"]["truncate_logs"]["title"]["de"], "Anwendungsprotokolle kürzen");
  // An empty object is required here; null or a missing key would fail.
  EXPECT_TRUE(d["restore_schema"].is_object() && d["restore_schema"].empty());
}

// The console reads the record as it is: key order, omitted ranges and
// number forms stay.
TEST(Describe, RecordBytesOnAPlainComputer) {
  // Compares the serialized line byte for byte, so a changed title, a reordered key or an escaped
  // umlaut fails the test. The version is spliced in from the constant, which lets it change
  // without touching the expected text. A deliberate change to the record must be repeated here.
  EXPECT_EQ(base::JsonLine(describeRecord()),
            std::string(R"json({"id":"image","name":"Abbild",)json") + "\"version\":\"" + base::kVersion + "\"" +
                R"json(,"contract":{"min":1,"max":1},"provider":{"name":"quorvane","bundled":true},"capabilities":["image","full","dedup","encryption","encryption.required","verify","restore.disk","restore.baremetal","restore.files","target.local","target.sftp"],"storage":"repository","source_kinds":["disk"],"settings_schema":{"type":"object","properties":{"truncate_logs":{"type":"boolean","default":false,"title":{"de":"Anwendungsprotokolle kürzen","en":"Truncate application logs"},"description":{"de":"Die Sicherung gilt für SQL Server und Exchange als ihre eigene (VSS-Art voll). Nur einschalten, wenn kein anderes Programm deren Protokolle sichert.","en":"Applications such as SQL Server and Exchange treat this backup as their own (VSS full). Only turn on if nothing else backs up their logs."}},"abort_on_writer_failure":{"type":"boolean","default":false,"title":{"de":"Bei Writer-Fehler abbrechen","en":"Stop when a writer fails"},"description":{"de":"Sonst entsteht ein absturzkonsistenter Punkt mit Warnung.","en":"Otherwise a crash-consistent point is made, with a warning."}},"full_compare_every":{"type":"integer","default":7,"minimum":1,"maximum":100,"title":{"de":"Vollvergleich alle … Sicherungen","en":"Full comparison every … backups"},"description":{"de":"Dazwischen liest die Sicherung nur, was sich laut Journal, MFT und Belegung geändert hat; beim Vollvergleich liest sie alles und speichert trotzdem nur Neues. 1 vergleicht immer.","en":"In between, a backup reads only what changed by journal, MFT and allocation; a full comparison reads everything and still stores only what is new. 1 always compares."}},"compare_after":{"type":"boolean","default":false,"title":{"de":"Nach dem Sichern gegenlesen","en":"Read back after the backup"},"description":{"de":"Liest den Punkt aus der Ablage zurück und vergleicht jeden belegten Block mit der Schattenkopie. Dauert etwa so lange wie eine volle Sicherung.","en":"Reads the point back from the target and compares every used block with the shadow copy. Takes about as long as a full backup."}}}},"restore_schema":{}})json");
}


}  // namespace
}  // namespace quorvane::pluginimage
