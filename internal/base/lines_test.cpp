#include "internal/base/lines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::base {
namespace {

// Hands out the given pieces one read at a time, then fails or ends.
class Pieces : public ByteSource {
 public:
  Pieces(std::vector<std::string> p, bool failAtEnd) : p_(std::move(p)), fail_(failAtEnd) {}
  Result<size_t> Read(std::span<char> buf, std::stop_token) override {
    reads++;
    if (next_ >= p_.size()) return fail_ ? Result<size_t>(Failf("broken")) : Result<size_t>(size_t{0});
    std::string& s = p_[next_];
    size_t n = std::min(s.size(), buf.size());
    std::copy_n(s.data(), n, buf.data());
    s.erase(0, n);
    if (s.empty()) next_++;
    return n;
  }
  int reads = 0;

 private:
  std::vector<std::string> p_;
  size_t next_ = 0;
  bool fail_;
};

TEST(LineReader, LinesAcrossReadsAndTheEnd) {
  struct Case {
    std::vector<std::string> input;
    bool failAtEnd;
    size_t buf;
    std::vector<std::string> lines;  // every line up to AtEnd
  };
  const Case cases[] = {
      {{"a\nb\n"}, false, 16, {"a\n", "b\n", ""}},
      {{"a", "b\nc"}, false, 16, {"ab\n", "c"}},
      {{"long line\n"}, false, 3, {"long line\n", ""}},  // longer than the buffer
      {{"x\ny"}, true, 16, {"x\n", "y"}},                  // a read error ends the input
      {{}, false, 16, {""}},
  };
  for (const Case& c : cases) {
    Pieces src(c.input, c.failAtEnd);
    LineReader r(src, c.buf);
    std::vector<std::string> got;
    for (int i = 0; i < 10 && !r.AtEnd(); i++) got.push_back(r.ReadLine());
    EXPECT_EQ(got, c.lines) << c.input.size();
    EXPECT_TRUE(r.AtEnd());
    int reads = src.reads;
    EXPECT_EQ(r.ReadLine(), "");
    EXPECT_EQ(src.reads, reads) << "an ended input is not read again";
  }
}

}  // namespace
}  // namespace quorvane::base
