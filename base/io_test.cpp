/*
 * Drives the stream helpers with scripted sources and limited sinks, so each case fixes which
 * bytes arrive with which error. scriptReader plays a list of steps, capWriter stops after a set
 * number of bytes, and the tables give the expected bytes, count and error. Errors are matched
 * with Is, and an empty expected error means success. Sources and sinks keep their position, so
 * each run of a case builds new ones.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn {
namespace {

// One error for each side, so a copy's result shows whether the source or the sink ended it.
inline const Error ErrBroken = Error::Sentinel("broken source");
inline const Error ErrFull = Error::Sentinel("sink full");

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
    // A reference, because the bytes handed out are erased from the stored step and the next Read
    // must go on after them.
    Step& s = steps_[next_];
    size_t k = std::min(buf.size(), s.data.size());
    s.data.copy(buf.data(), k);
    s.data.erase(0, k);
    // The step's error waits for its last bytes: "abcdef" read through four bytes gives "abcd"
    // without error, then "ef" with it.
    if (!s.data.empty()) return {static_cast<int64_t>(k), {}};
    ++next_;
    return {static_cast<int64_t>(k), s.err};
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

// capWriter takes at most cap bytes in all; past them it fails with err, or (without err) takes
// fewer bytes than it is given and says nothing.
class capWriter final : public Writer {
 public:
  capWriter(size_t cap, Error err) : cap_(cap), err_(std::move(err)) {}
  IOResult Write(std::string_view data) override {
    // out never grows past cap_ through Write, so the subtraction cannot wrap below zero.
    size_t k = std::min(data.size(), cap_ - out.size());
    out.append(data.substr(0, k));
    if (k < data.size() && err_) return {static_cast<int64_t>(k), err_};
    // Without err_ this can be a short count with no error, which breaks the Writer contract on
    // purpose; CopyBuffer has to turn it into ErrShortWrite.
    return {static_cast<int64_t>(k), {}};
  }
  std::string out;

 private:
  size_t cap_;
  Error err_;
};

TEST(IO, ReadFullAndReadFillTellTheEndsApart) {
  struct Case {
    const char* name;
    std::vector<scriptReader::Step> steps;
    // want is the size of the buffer to fill, and n the count expected back.
    size_t want;
    int64_t n;
    Error fullErr, fillErr;
  };
  // ReadFull and ReadFill differ only in how they report the end: "abcd" with ErrEOF into four
  // bytes is success for ReadFull, while ReadFill keeps ErrEOF. With an empty buffer the source is
  // not read at all, so its ErrBroken stays unseen.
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
      // The scripts that give bytes all spell a start of "abcdef", so its first n letters are the
      // expected content.
      EXPECT_EQ(buf.substr(0, static_cast<size_t>(r.n)), std::string("abcdef").substr(0, static_cast<size_t>(r.n)))
          << c.name;
    }
  }
}

TEST(IO, StringReaderAndWriterRoundTrip) {
  StringReader in("hello, world");
  StringWriter out;
  // Five bytes cut the 12-byte text into 5, 5 and 2; ErrEOF comes alone in a fourth read.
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

TEST(IO, ReadAllHonoursItsLimitAndPassesErrorsOn) {
  const std::string big(200000, 'x');  // past the first buffer of 64 KiB, so the buffer grows
  struct Case {
    const char* name;
    std::vector<scriptReader::Step> steps;
    size_t limit, hint;
    std::string want;  // the bytes when no error is expected
    Error err;
  };
  // A limit of 4 makes a buffer of 5 bytes, so "abcde" fills it and the fifth byte proves the
  // excess. SIZE_MAX has no room for that extra byte and is used as it is. The hint of 1 << 20 is
  // cut to limit + 1, 9 bytes.
  const std::vector<Case> cases = {
      {"empty source", {}, 10, 0, "", {}},
      {"exactly the limit", {{"abcd", {}}}, 4, 0, "abcd", {}},
      {"exactly the limit with the end in the read", {{"abcd", ErrEOF}}, 4, 4, "abcd", {}},
      {"one byte past the limit", {{"abcde", {}}}, 4, 0, "", ErrTooLarge},
      {"past the limit in a later read", {{"ab", {}}, {"cd", {}}, {"e", {}}}, 4, 2, "", ErrTooLarge},
      {"limit zero takes only an empty source", {{"a", {}}}, 0, 0, "", ErrTooLarge},
      {"pieces beyond the first buffer", {{big, {}}, {big, {}}}, SIZE_MAX, 0, big + big, {}},
      {"a hint smaller than the data", {{big, {}}}, big.size(), 10, big, {}},
      {"a hint larger than the limit", {{"abc", {}}}, 8, 1 << 20, "abc", {}},
      {"a failure after some bytes", {{"ab", ErrBroken}}, 10, 0, "", ErrBroken},
  };
  for (const Case& c : cases) {
    scriptReader src(c.steps);
    auto r = ReadAll(src, c.limit, c.hint);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(Is(r.error(), c.err)) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  scriptReader over(std::vector<scriptReader::Step>{{"abcdefgh", {}}});
  auto r = ReadAll(over, 5);
  ASSERT_FALSE(r);
  // The text names the actual limit, while the code below is the one ErrTooLarge was declared
  // with.
  EXPECT_EQ(r.error().Message(), "data exceeds the read limit of 5 bytes");
  EXPECT_EQ(Code(r.error()), ErrorCode::ResourceExhausted);
}

TEST(IO, CopyMovesEveryByteAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<scriptReader::Step> steps;
    size_t cap;     // bytes the sink takes
    Error sinkErr;  // the sink's error past cap (none: a silent short write)
    std::string want;
    int64_t wantN;
    Error wantErr;
  };
  const std::vector<Case> cases = {
      {"the end of the source is success", {{"abc", {}}, {"defgh", {}}}, 100, {}, "abcdefgh", 8, {}},
      {"bytes that come with ErrEOF are written", {{"abc", ErrEOF}}, 100, {}, "abc", 3, {}},
      {"an empty read is asked again", {{"", {}}, {"ab", {}}, {"", {}}, {"c", {}}}, 100, {}, "abc", 3, {}},
      {"bytes that come with an error are written, then the error", {{"ab", ErrBroken}}, 100, {}, "ab", 2, ErrBroken},
      {"a failing sink stops the copy with its error", {{"abcdef", {}}, {"gh", {}}}, 4, ErrFull, "abcd", 4, ErrFull},
      {"a silent short write is ErrShortWrite", {{"abcdef", {}}}, 4, {}, "abcd", 4, ErrShortWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Small buffers move the point where the sink fills up: with 3 and a cap of 4, "abc" goes
    // through and only "d" of "def" is taken, yet the count is 4 for each size.
    for (size_t bufSize : {size_t{1}, size_t{3}, kCopyChunk}) {
      SCOPED_TRACE(bufSize);
      scriptReader src(c.steps);
      capWriter dst(c.cap, c.sinkErr);
      IOResult r = Copy(src, dst, bufSize);
      EXPECT_EQ(dst.out, c.want);
      EXPECT_EQ(r.n, c.wantN);
      EXPECT_TRUE(c.wantErr ? Is(r.err, c.wantErr) : !r.err) << ErrorText(r.err);
    }
  }
}

}  // namespace
}  // namespace vorn
