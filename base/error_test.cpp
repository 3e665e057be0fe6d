/*
 * Checks how identity, payload and code travel through a chain of errors. The tests build errors
 * with the Error factories, put them in layers with Errorf, Error::Wrap, Error::Join or WithCode,
 * and then search the result with Is, As or Code. Format strings matter here: %w links the
 * argument into the chain, while %v copies its text only. ErrSample is shared by several tests and
 * stays constant.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"

namespace vorn {
namespace {

inline const Error ErrSample = Error::Sentinel("sample failure");

// Payload for Error::Typed. As<RPCStatus> finds it by its C++ type, and the text given beside it
// becomes the message.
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
  // Same text as ErrSample but a separate error, so both checks below must fail; matching by text
  // would confuse unrelated failures.
  Error sameText = Error::New("sample failure");
  EXPECT_FALSE(Is(sameText, ErrSample));
  EXPECT_FALSE(Is(Errorf("x: %w", sameText), ErrSample));
  // %v keeps the text but drops the chain.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrSample), ErrSample));
}

TEST(Error, JoinedErrorsAreAllReachable) {
  Error other = Error::Sentinel("other");
  // The empty Error in the middle adds no line to the message, so results can be joined without
  // filtering out the successes first.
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
  // ASSERT ends the test here on null, because the next line dereferences the pointer.
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 5);
  EXPECT_EQ(As<RPCStatus>(ErrSample), nullptr);
  EXPECT_EQ(As<int>(e), nullptr);
}

// The search goes from the outermost error inwards and takes the first code it meets. Errors
// without a code are passed over, and Unknown is the answer when none has one.
TEST(Error, CodeIsTheFirstFoundOutsideIn) {
  const Error notFound = Error::Sentinel(ErrorCode::NotFound, "missing");
  const Error busy = Error::New(ErrorCode::Unavailable, "busy");
  struct Row {
    const char* name;
    Error err;
    ErrorCode want;
  };
  const Row rows[] = {
      {"no error", Error{}, ErrorCode::Unknown},
      {"made without a code", Error::New("plain"), ErrorCode::Unknown},
      {"sentinel without a code", ErrSample, ErrorCode::Unknown},
      {"coded sentinel", notFound, ErrorCode::NotFound},
      {"coded New", busy, ErrorCode::Unavailable},
      {"two plain wraps over a code", Errorf("a: %w", Errorf("b: %w", notFound)), ErrorCode::NotFound},
      {"Wrap without a code keeps the cause's", Error::Wrap("outer", notFound), ErrorCode::NotFound},
      {"outer code wins", Error::Wrap(ErrorCode::Permission, "outer", notFound), ErrorCode::Permission},
      {"%v drops the chain and its code", Errorf("x: %v", notFound), ErrorCode::Unknown},
      {"Join: first coded in order", Error::Join({ErrSample, busy, notFound}), ErrorCode::Unavailable},
      {"two %w: first coded", Errorf("%w, %w", ErrSample, notFound), ErrorCode::NotFound},
      {"join below a coded wrap", Error::Wrap(ErrorCode::Deadline, "t", Error::Join({busy})), ErrorCode::Deadline},
      {"typed with a code", Error::Typed(ErrorCode::Internal, RPCStatus{13}, "bad reply"), ErrorCode::Internal},
      {"WithCode over a plain error", WithCode(ErrorCode::Invalid, Error::New("x")), ErrorCode::Invalid},
      {"WithCode over a coded one", WithCode(ErrorCode::ResourceExhausted, Errorf("w: %w", busy)),
       ErrorCode::ResourceExhausted},
      {"the context's deadline", Errorf("dial: %w", ErrDeadlineExceeded), ErrorCode::Deadline},
      {"the context's cancel carries none", ErrCanceled, ErrorCode::Unknown},
  };
  // The row's name is printed on failure, since all rows share this one line.
  for (const auto& r : rows) EXPECT_EQ(Code(r.err), r.want) << r.name;
}

TEST(Error, CodeNeverChangesTextIdentityOrPayload) {
  const Error notFound = Error::Sentinel(ErrorCode::NotFound, "missing");
  EXPECT_EQ(notFound.Message(), "missing");
  EXPECT_FALSE(Is(Error::New(ErrorCode::NotFound, "missing"), notFound));
  Error typed = Error::Typed(RPCStatus{7}, "refused");
  Error coded = WithCode(ErrorCode::Permission, typed);
  EXPECT_EQ(coded.Message(), "refused");
  EXPECT_TRUE(Is(coded, typed));
  ASSERT_NE(As<RPCStatus>(coded), nullptr);
  EXPECT_EQ(As<RPCStatus>(coded)->code, 7);
  // Giving a code to no error leaves it no error, so a success cannot turn into a failure this
  // way.
  EXPECT_FALSE(WithCode(ErrorCode::Internal, Error{}));
  EXPECT_EQ(Errorf("open: %w", coded).Message(), "open: refused");
}

}  // namespace
}  // namespace vorn
