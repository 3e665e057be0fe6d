#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace vorn {
namespace {

inline const Error ErrSample = Error::Sentinel("sample failure");

struct RPCStatus {
  int code;
};

TEST(Error, DefaultIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(ErrorText(e), "<nil>");
  EXPECT_FALSE(Is(e, ErrSample));
}

TEST(Error, IsFindsSentinelThroughThreeWrapsAndNotByText) {
  Error e = Errorf("one: %w", Errorf("two: %w", Errorf("three: %w", ErrSample)));
  EXPECT_TRUE(Is(e, ErrSample));
  EXPECT_EQ(e.Message(), "one: two: three: sample failure");
  Error sameText = Error::New("sample failure");
  EXPECT_FALSE(Is(sameText, ErrSample));
  EXPECT_FALSE(Is(Errorf("x: %w", sameText), ErrSample));
  // %v keeps the text but drops the chain.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrSample), ErrSample));
}

TEST(Error, JoinedErrorsAreAllReachable) {
  Error other = Error::Sentinel("other");
  Error j = Error::Join({Errorf("a: %w", ErrSample), Error{}, other});
  EXPECT_EQ(j.Message(), "a: sample failure\nother");
  EXPECT_TRUE(Is(j, ErrSample));
  EXPECT_TRUE(Is(Errorf("wrapped: %w", j), other));
  EXPECT_FALSE(Error::Join({Error{}, Error{}}));
  // Two %w in one format wrap both.
  Error both = Errorf("%w and %w", ErrSample, other);
  EXPECT_EQ(both.Message(), "sample failure and other");
  EXPECT_TRUE(Is(both, ErrSample));
  EXPECT_TRUE(Is(both, other));
}

TEST(Error, AsFindsTypedPayloadInChain) {
  Error typed = Error::Typed(RPCStatus{5}, "not found");
  Error e = Errorf("open: %w", typed);
  const RPCStatus* st = As<RPCStatus>(e);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 5);
  EXPECT_EQ(As<RPCStatus>(ErrSample), nullptr);
  EXPECT_EQ(As<int>(e), nullptr);
}

}  // namespace
}  // namespace vorn
