/*
 * Checks how a host errno becomes an Error: SysError wraps operation, path and errno, and that one
 * value is then asked for its Windows code, its error code and the conditions it matches. A table
 * drives the mapping, and direct lists of Windows codes probe the not-found and network
 * predicates. The remaining tests pin the message text, including how an over-long path is
 * shortened.
 */
#include "platform/sys_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorn::platform {
namespace {

TEST(SysError, ErrnoMapsToTheWindowsRulesAndACode) {
  struct Case {
    // The network flag and the error code are separate answers: ENODEV counts as a network failure
    // yet its code is Unknown. EIO expects 0, which is no network code.
    int errnum;
    int win;
    bool notFound;
    bool network;
    ErrorCode code;
  } cases[] = {
      {ENOENT, 2, true, false, ErrorCode::NotFound},
      {ENOTDIR, 3, true, false, ErrorCode::NotFound},
      {EXDEV, 17, false, false, ErrorCode::Unknown},
      {EACCES, 5, false, false, ErrorCode::Permission},
      {EEXIST, 80, false, false, ErrorCode::AlreadyExists},
      {ENETUNREACH, 1231, false, true, ErrorCode::Unavailable},
      {EHOSTUNREACH, 1232, false, true, ErrorCode::Unavailable},
      {ETIMEDOUT, 121, false, true, ErrorCode::Deadline},
      {ENOTCONN, 240, false, true, ErrorCode::Unavailable},
      {ENODEV, 55, false, true, ErrorCode::Unknown},
      {EIO, 0, false, false, ErrorCode::Unknown},
      {ENOSPC, 112, false, false, ErrorCode::ResourceExhausted},
      {EINVAL, 87, false, false, ErrorCode::Invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WinCodeFromErrno(c.errnum), c.win) << c.errnum;
    Error e = SysError("stat", "/x", c.errnum);
    EXPECT_EQ(Is(e, ErrNotExist), c.notFound) << c.errnum;
    EXPECT_EQ(IsNetworkCode(WinCodeOf(e)), c.network) << c.errnum;
    EXPECT_EQ(Code(e), c.code) << c.errnum;
  }
  // Code 53 (network path not found) is both a missing object and a network failure.
  EXPECT_TRUE(IsNotFoundCode(53));
  EXPECT_TRUE(IsNetworkCode(53));
  for (int c : {51, 53, 55, 59, 64, 67, 121, 240, 1203, 1231, 1232}) EXPECT_TRUE(IsNetworkCode(c)) << c;
  // 52 and 1233 sit right beside accepted codes, so a predicate that tested a range instead of
  // single values would fail here.
  for (int c : {0, 2, 3, 5, 17, 52, 1233}) EXPECT_FALSE(IsNetworkCode(c)) << c;
}

TEST(SysError, KeepsTheHostTextAndWrapsTheCondition) {
  Error e = SysError("stat", "/srv/x", ENOENT);
  EXPECT_EQ(e.Message(), "stat /srv/x: no such file or directory");
  ASSERT_NE(As<SysErrno>(e), nullptr);
  EXPECT_EQ(As<SysErrno>(e)->errnum, ENOENT);
  EXPECT_EQ(As<SysErrno>(e)->op, "stat");
  EXPECT_TRUE(Is(SysError("open", "/x", EACCES), ErrPermission));
  EXPECT_TRUE(Is(SysError("mkdir", "/x", EEXIST), ErrExist));
  // An empty path leaves out its separating space as well: "close: ...", not "close : ...".
  EXPECT_EQ(SysError("close", "", EBADF).Message(), "close: bad file descriptor");
  Error w = WinError("CreateFile", "\\\\h\\s", 53, "The network path was not found.");
  EXPECT_TRUE(Is(w, ErrNotExist));
  EXPECT_EQ(WinCodeOf(w), 53);
}

// A path of many kilobytes is cut in the text (at a character boundary); one of a usual length
// is kept whole.
TEST(SysError, CutsAnOverLongPathInItsText) {
  const std::string kept(1024, 'k');
  EXPECT_EQ(SysError("open", kept, ENAMETOOLONG).Message(), "open " + kept + ": file name too long");
  // The two-byte character fills bytes 200 and 201, so a cut after 200 bytes would split it; the
  // expected text stops at 199.
  const std::string name = std::string(199, 'n') + "\xc3\xa9" + std::string(64 * 1024, 'x');
  Error e = SysError("open", name, ENAMETOOLONG);
  EXPECT_EQ(e.Message(), "open " + std::string(199, 'n') + "...: file name too long");
  EXPECT_EQ(As<SysErrno>(e)->errnum, ENAMETOOLONG);
}

}  // namespace
}  // namespace vorn::platform
