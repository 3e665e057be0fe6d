#include "base/io.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn {
namespace {

inline const Error ErrBroken = Error::Sentinel("broken source");

// scriptReader answers each Read with the next step: its bytes (cut to the buffer) and its error;
// after the last step it gives ErrEOF.
class scriptReader final : public Reader {
 public:
  struct Step {
    std::string data;
    Error err;
  };
  explicit scriptReader(std::vector<Step> steps) : steps_(std::move(steps)) {}
  IOResult Read(std::span<char> buf) override {
    if (next_ >= steps_.size()) return {0, ErrEOF};
    Step& s = steps_[next_];
    size_t k = std::min(buf.size(), s.data.size());
    s.data.copy(buf.data(), k);
    s.data.erase(0, k);
    if (!s.data.empty()) return {static_cast<int64_t>(k), {}};
    ++next_;
    return {static_cast<int64_t>(k), s.err};
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

TEST(IO, ReadFullAndReadFillTellTheEndsApart) {
  struct Case {
    const char* name;
    std::vector<scriptReader::Step> steps;
    size_t want;
    int64_t n;
    Error fullErr, fillErr;
  };
  const std::vector<Case> cases = {
      {"empty source", {}, 4, 0, ErrEOF, ErrEOF},
      {"exact in pieces", {{"ab", {}}, {"cd", {}}}, 4, 4, {}, {}},
      {"exact with the end in the same read", {{"abcd", ErrEOF}}, 4, 4, {}, ErrEOF},
      {"short source", {{"ab", {}}}, 4, 2, ErrUnexpectedEOF, ErrEOF},
      {"short with the end in the same read", {{"abc", ErrEOF}}, 4, 3, ErrUnexpectedEOF, ErrEOF},
      {"longer source keeps the rest", {{"abcdef", {}}}, 4, 4, {}, {}},
      {"failure after some bytes", {{"ab", ErrBroken}}, 4, 2, ErrBroken, ErrBroken},
      {"failure before any byte", {{"", ErrBroken}}, 4, 0, ErrBroken, ErrBroken},
      {"empty buffer reads nothing", {{"", ErrBroken}}, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    for (bool full : {true, false}) {
      scriptReader src(c.steps);
      std::string buf(c.want, '\0');
      IOResult r = full ? ReadFull(src, buf) : ReadFill(src, buf);
      const Error& want = full ? c.fullErr : c.fillErr;
      EXPECT_EQ(r.n, c.n) << c.name << (full ? " (ReadFull)" : " (ReadFill)");
      EXPECT_TRUE(want ? Is(r.err, want) : !r.err)
          << c.name << (full ? " (ReadFull)" : " (ReadFill)") << ": " << ErrorText(r.err);
      EXPECT_EQ(buf.substr(0, static_cast<size_t>(r.n)), std::string("abcdef").substr(0, static_cast<size_t>(r.n)))
          << c.name;
    }
  }
}

TEST(IO, StringReaderAndWriterRoundTrip) {
  StringReader in("hello, world");
  StringWriter out;
  char buf[5];
  for (;;) {
    IOResult r = in.Read(buf);
    if (r.n > 0) {
      ASSERT_EQ(out.Write(std::string_view(buf, static_cast<size_t>(r.n))).n, r.n);
    }
    if (r.err) {
      EXPECT_TRUE(Is(r.err, ErrEOF));
      break;
    }
  }
  EXPECT_EQ(out.out, "hello, world");
  EXPECT_TRUE(Is(in.Read(buf).err, ErrEOF));  // the end stays the end
}

}  // namespace
}  // namespace vorn
