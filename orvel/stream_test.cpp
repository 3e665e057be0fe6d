/*
 * Tests the buffered streams against a source that returns its last bytes and its final error in
 * the same read, and against a string writer that shows what has got through. The reader tests
 * check that no bytes are lost when that error arrives, both through the buffer and past it; the
 * writer test checks order and what waits for a flush.
 */
#include "orvel/stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::orvel {
namespace {

inline const Error ErrBroken = Error::Sentinel("broken source");

// endWithData hands out its text and gives its last error together with the last bytes, as a reader may.
class endWithData final : public Reader {
 public:
  endWithData(std::string text, Error last) : text_(std::move(text)), last_(std::move(last)) {}
  IOResult Read(std::span<char> buf) override {
    if (done_) return {0, ErrEOF};
    size_t k = std::min(buf.size(), text_.size());
    text_.copy(buf.data(), k);
    text_.erase(0, k);
    // While text remains the read succeeds; only the read that empties it carries last_, and later
    // reads give ErrEOF.
    if (!text_.empty()) return {static_cast<int64_t>(k), {}};
    done_ = true;
    return {static_cast<int64_t>(k), last_};
  }

 private:
  std::string text_;
  Error last_;
  bool done_ = false;
};

// drain reads through r in pieces of n bytes and gives the text and the error that ended it.
struct Drained {
  std::string got;
  Error err;
};
Drained drain(Reader& r, size_t n) {
  std::string got;
  std::vector<char> buf(n);
  // The bound turns a reader that never reports an error into a failed expectation instead of an
  // endless loop.
  for (int i = 0; i < 100; ++i) {
    IOResult res = r.Read(buf);
    // Appended before the error is looked at, since one read may bring both.
    got.append(buf.data(), static_cast<size_t>(res.n));
    if (res.err) return {got, res.err};
  }
  return {got, Error::New("no end after 100 reads")};
}

TEST(BufferedReader, HandsOutBytesThatCameWithTheEndOrAFailureFirst) {
  struct Case {
    const char* name;
    Error last;
    size_t bufSize, piece;
  };
  // With buffer 8 and pieces of 3, the 11 bytes arrive as blocks of 8 and 3, and the error follows
  // in a read of its own. With buffer 4 and pieces of 16, the read bypasses the buffer, so all 11
  // bytes and the error come together.
  for (const Case& c : std::vector<Case>{{"end, small pieces", ErrEOF, 8, 3},
                                         {"failure, small pieces", ErrBroken, 8, 3},
                                         {"end, pieces past the buffer", ErrEOF, 4, 16},
                                         {"failure, pieces past the buffer", ErrBroken, 4, 16}}) {
    endWithData src("hello world", c.last);
    BufferedReader br(src, c.bufSize);
    auto [got, err] = drain(br, c.piece);
    EXPECT_EQ(got, "hello world") << c.name;
    EXPECT_TRUE(Is(err, c.last)) << c.name << ": " << ErrorText(err);
  }
}

TEST(BufferedReader, ReadFullOverItTellsACutElementFromTheEnd) {
  endWithData src("abcdef", ErrEOF);
  BufferedReader br(src, 4);
  char four[4];
  // Four bytes equal the buffer size, so these reads go straight to the source: "abcd", then "ef"
  // together with the end, then the end with no bytes.
  IOResult r = ReadFull(br, four);
  EXPECT_TRUE(!r.err && r.n == 4) << ErrorText(r.err);
  r = ReadFull(br, four);
  EXPECT_EQ(r.n, 2);
  EXPECT_TRUE(Is(r.err, ErrUnexpectedEOF)) << ErrorText(r.err);
  EXPECT_TRUE(Is(ReadFull(br, four).err, ErrEOF));
}

TEST(BufferedWriter, KeepsOrderAcrossSmallAndLargeWrites) {
  StringWriter out;
  BufferedWriter bw(out, 4);
  // "ab" and "c" are buffered; "defghij" does not fit, so "abc" is flushed and the seven bytes go
  // straight on. "k" and "lm" then wait as three buffered bytes.
  for (std::string_view piece : {"ab", "c", "defghij", "k", "lm"}) {
    IOResult r = bw.Write(piece);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, static_cast<int64_t>(piece.size()));
  }
  EXPECT_EQ(out.out, "abcdefghij");  // what fits the buffer waits for the flush
  ASSERT_FALSE(bw.Flush());
  EXPECT_EQ(out.out, "abcdefghijklm");
}

}  // namespace
}  // namespace vorn::orvel
