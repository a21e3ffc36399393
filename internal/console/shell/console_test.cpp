#include "internal/console/shell/console.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvane::shell {
namespace {

// Input handed out in the chunks given, as a terminal delivers it.
class Chunks : public ByteSource {
 public:
  explicit Chunks(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  base::Result<size_t> Read(std::span<char> buf, std::stop_token) override {
    if (next_ >= parts_.size()) return size_t{0};
    const std::string& p = parts_[next_++];
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.data(), n, buf.data());
    if (n < p.size()) parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(next_), p.substr(n));
    return n;
  }

 private:
  std::vector<std::string> parts_;
  size_t next_ = 0;
};

class Failing : public ByteSource {
 public:
  base::Result<size_t> Read(std::span<char>, std::stop_token) override { return base::Failf("broken"); }
};

struct FakeConsole {
  explicit FakeConsole(std::vector<std::string> input)
      : reader(std::make_unique<Chunks>(std::move(input)), kConsoleBuffer), c{&reader, &out, &hide} {}
  static std::unique_ptr<EchoOff> hide() {
    hidden++;
    return nullptr;
  }
  static inline int hidden = 0;
  LineReader reader;
  std::ostringstream out;
  Console c;
};

TEST(Ask, TrimsAndDropsTheByteOrderMark) {
  FakeConsole f({"\xEF\xBB\xBF  wort \r\n"});
  EXPECT_EQ(ask("Name: ", f.c), "wort");
  EXPECT_EQ(f.out.str(), "Name: ");
  // Only the end of input: nothing.
  EXPECT_EQ(ask("? ", f.c), "");
}

TEST(Ask, TypedAheadInputIsKeptForTheNextPrompt) {
  // Both answers arrive in one read; a line may also be split over reads.
  FakeConsole f({"ja\nnein\nhal", "lo\n"});
  EXPECT_EQ(ask("1? ", f.c), "ja");
  EXPECT_EQ(askSecret("2? ", f.c), "nein");
  EXPECT_EQ(ask("3? ", f.c), "hallo");
}

TEST(Ask, LongLinesAndReadErrors) {
  std::string long_(10000, 'x');
  FakeConsole f({long_ + "\n"});
  EXPECT_EQ(ask("", f.c), long_);
  LineReader broken(std::make_unique<Failing>(), kConsoleBuffer);
  std::ostringstream out;
  Console c{&broken, &out, nullptr};
  EXPECT_EQ(ask("? ", c), "");
}

TEST(AskSecret, KeepsBlanksAndTurnsEchoOff) {
  FakeConsole::hidden = 0;
  FakeConsole f({" zwei Worte \r\n", "\xEF\xBB\xBF" "geheim\n", "ab"});
  EXPECT_EQ(askSecret("Kennwort: ", f.c), " zwei Worte ");
  EXPECT_EQ(f.out.str(), "Kennwort: \n");  // the line end the user typed was not echoed
  EXPECT_EQ(askSecret("", f.c), "geheim");
  EXPECT_EQ(askSecret("", f.c), "ab");  // input that ends without a line end
  EXPECT_EQ(FakeConsole::hidden, 3);
}

}  // namespace
}  // namespace quorvane::shell
