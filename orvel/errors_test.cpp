/*
 * Checks the text, cause and identity of database errors through construction, Rewrap and
 * WrapError, with plain errors from Error::New and Errorf as the contrast.
 */
#include "orvel/errors.h"

#include <gtest/gtest.h>

namespace vorn::orvel {
namespace {

TEST(OrvelErrors, TextAndWrap) {
  Error a = NewError("a");
  EXPECT_EQ(a.Message(), "a");
  Error ab = NewError("a", Error::New("b"));
  EXPECT_EQ(ab.Message(), "a: b");
  EXPECT_EQ(ErrorMessage(ab), "a");
  // Wrapping again with nothing keeps the old cause and text.
  EXPECT_EQ(Rewrap(ab, {}).Message(), "a: b");
  // Only the own message "a" is carried over, so the old cause "b" drops out instead of giving "a:
  // b: c".
  Error c = Rewrap(ab, Error::New("c"));
  EXPECT_EQ(c.Message(), "a: c");
  EXPECT_EQ(c.Unwrap().Message(), "c");
}

TEST(OrvelErrors, WrapErrorKeepsDatabaseErrors) {
  Error e = WrapError(ErrDocumentNotFound, "failed to read %s", "x");
  // The format and its argument go unused here, since the error is already a database error.
  EXPECT_EQ(e, ErrDocumentNotFound);
  EXPECT_TRUE(Is(Errorf("outer: %w", e), ErrDocumentNotFound));

  Error plain = WrapError({}, "count %d", 5);
  EXPECT_EQ(plain.Message(), "count 5");
  EXPECT_FALSE(plain.Unwrap());
  EXPECT_TRUE(IsDbError(plain));

  Error os = Error::New("permission denied");
  Error w = WrapError(os, "failed to lock file");
  EXPECT_EQ(w.Message(), "failed to lock file: permission denied");
  EXPECT_TRUE(Is(w, os));
  // With an empty format the error's text becomes the message while the error stays the cause, so
  // it appears twice.
  EXPECT_EQ(WrapError(os, "").Message(), "permission denied: permission denied");
  // The innermost database message wins.
  EXPECT_EQ(WrapError(w, "could not acquire lock on database: %s", "x").Message(),
            "failed to lock file: permission denied");
}

TEST(OrvelErrors, IsDbErrorLooksAtTheTopOnly) {
  EXPECT_TRUE(IsDbError(ErrEngineClosed));
  // The payload sits only on the wrapped cause here, which must not count for the outer error.
  EXPECT_FALSE(IsDbError(Errorf("context: %w", ErrEngineClosed)));
  EXPECT_FALSE(IsDbError(Error::New("x")));
  EXPECT_FALSE(IsDbError({}));
  EXPECT_EQ(ErrSkipBeyondHardLimit.Message(),
            "skip offset is >= result set hard limit: the query would require scanning beyond the allowed limit");
}

}  // namespace
}  // namespace vorn::orvel
