// sys_error.h — errors of the host operating system in the form the node's rules are written for.
//
// The node's rules speak of Windows system error codes: a missing object is code 2, 3 or 53, a
// rename across volumes is 17, and a set of network codes marks an unreachable share. On this
// machine the host reports errno values; SysError turns one into an Error that keeps the host's
// text ("stat /srv/x: no such file or directory"), carries both numbers (As<SysErrno>) and wraps
// the fixed conditions below, so Is(err, ErrNotExist) holds for every missing object.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::platform {

// The conditions every back end and caller tests for through the wrap chain.
inline const Error ErrNotExist = Error::Sentinel(ErrorCode::NotFound, "file does not exist");
inline const Error ErrExist = Error::Sentinel(ErrorCode::AlreadyExists, "file already exists");
inline const Error ErrPermission = Error::Sentinel(ErrorCode::Permission, "permission denied");
inline const Error ErrClosed = Error::Sentinel("file already closed");
inline const Error ErrUnsupported = Error::Sentinel("not supported by windows");

// Windows system error codes that the node's rules name.
inline constexpr int ErrorFileNotFound = 2;
inline constexpr int ErrorPathNotFound = 3;
inline constexpr int ErrorAccessDenied = 5;
inline constexpr int ErrorNotSameDevice = 17;
inline constexpr int ErrorBadNetpath = 53;
inline constexpr int ErrorFileExists = 80;
inline constexpr int ErrorDirNotEmpty = 145;

// The payload of a host error: the errno value, the Windows code it stands for (0 when none) and
// the call that failed.
struct SysErrno {
  int errnum = 0;
  int winCode = 0;
  // The failed call as the text names it ("open", "read", "stat", ...); empty when not known.
  std::string op = {};
};

// WinCodeFromErrno maps a host errno to the Windows system error code with the same meaning
// (ENOENT 2, ENOTDIR 3, EACCES 5, EXDEV 17, ENETUNREACH 1231, ...); 0 when none fits.
[[nodiscard]] int WinCodeFromErrno(int errnum) noexcept;

// IsNotFoundCode: the Windows not-found set 2, 3 and 53.
[[nodiscard]] bool IsNotFoundCode(int winCode) noexcept;

// IsNetworkCode: the Windows codes of an unreachable network endpoint
// (51, 53, 55, 59, 64, 67, 121, 240, 1203, 1231, 1232).
[[nodiscard]] bool IsNetworkCode(int winCode) noexcept;

// WinCodeOf finds the Windows code carried anywhere in err's chain; 0 when none.
[[nodiscard]] int WinCodeOf(const Error& err) noexcept;

// ErrnoText is the host's text of an errno value ("no such file or directory").
[[nodiscard]] std::string ErrnoText(int errnum);

// SysError makes the error of a failed host call: "<op> <path>: <text>", or "<op>: <text>" for an
// empty path. A path longer than 1024 bytes shows as its first 200 bytes and "...". It carries
// SysErrno and wraps ErrNotExist, ErrExist or ErrPermission where those fit.
[[nodiscard]] Error SysError(std::string_view op, std::string_view path, int errnum);

// SysErrorCode is SysError for a condition known only by its Windows code (for tests and for
// layers that receive Windows codes); the text is "<op> <path>: <text>".
[[nodiscard]] Error WinError(std::string_view op, std::string_view path, int winCode, std::string_view text);

}  // namespace vorn::platform
