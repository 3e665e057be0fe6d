#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>

namespace vorn::platform {

int WinCodeFromErrno(int e) noexcept {
  switch (e) {
    case ENOENT:
      return ErrorFileNotFound;
    case ENOTDIR:
      return ErrorPathNotFound;
    case EACCES:
    case EPERM:
      return ErrorAccessDenied;
    case EXDEV:
      return ErrorNotSameDevice;
    case EEXIST:
      return ErrorFileExists;
    case ENOTEMPTY:
      return ErrorDirNotEmpty;
    case EBADF:
      return 6;  // ERROR_INVALID_HANDLE
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case EBUSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EISDIR:
      return 5;  // opening a folder as a file is access denied there
    // The conditions of a share whose server went away.
    case ENODEV:
      return 55;  // ERROR_DEV_NOT_EXIST
    case EREMOTEIO:
      return 59;  // ERROR_UNEXP_NET_ERR
    case ESTALE:
      return 64;  // ERROR_NETNAME_DELETED
    case ECONNRESET:
      return 64;
    case ECONNABORTED:
      return 64;
    case ETIMEDOUT:
      return 121;  // ERROR_SEM_TIMEOUT
    case ENOTCONN:
      return 240;  // ERROR_VC_DISCONNECTED
    case ENETDOWN:
      return 1231;  // ERROR_NETWORK_UNREACHABLE
    case ENETUNREACH:
      return 1231;
    case EHOSTDOWN:
      return 1232;  // ERROR_HOST_UNREACHABLE
    case EHOSTUNREACH:
      return 1232;
    default:
      return 0;
  }
}

bool IsNotFoundCode(int c) noexcept { return c == 2 || c == 3 || c == 53; }

bool IsNetworkCode(int c) noexcept {
  switch (c) {
    case 51:
    case 53:
    case 55:
    case 59:
    case 64:
    case 67:
    case 121:
    case 240:
    case 1203:
    case 1231:
    case 1232:
      return true;
    default:
      return false;
  }
}

int WinCodeOf(const Error& err) noexcept {
  const SysErrno* p = As<SysErrno>(err);
  return p ? p->winCode : 0;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // The host's texts start with a capital ("No such file or directory"); messages here are lower case.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

namespace {
Error conditionFor(int winCode, int errnum) {
  if (IsNotFoundCode(winCode)) return ErrNotExist;
  if (errnum == EEXIST || winCode == ErrorFileExists) return ErrExist;
  if (errnum == EACCES || errnum == EPERM || winCode == ErrorAccessDenied) return ErrPermission;
  return {};
}

// codeFor: the coarse code of the host errors that no condition above covers.
ErrorCode codeFor(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EFBIG:
      return ErrorCode::ResourceExhausted;
    case ETIMEDOUT:
      return ErrorCode::Deadline;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ESTALE:
      return ErrorCode::Unavailable;
    case EINVAL:
    case ENAMETOOLONG:
      return ErrorCode::Invalid;
    default:
      return ErrorCode::Unknown;
  }
}

// Paths longer than kPathTextLimit bytes appear in an error text as their first kPathTextKeep
// bytes (cut at a character boundary) and "...": a name a peer made many kilobytes long must not
// come back whole in every answer and log line that carries the error.
constexpr size_t kPathTextLimit = 1024;
constexpr size_t kPathTextKeep = 200;

std::string pathForText(std::string_view path) {
  if (path.size() <= kPathTextLimit) return std::string(path);
  size_t n = kPathTextKeep;
  while (n > 0 && (static_cast<unsigned char>(path[n]) & 0xC0) == 0x80) --n;
  return std::string(path.substr(0, n)) + "...";
}

std::string joinText(std::string_view op, std::string_view path, std::string_view text) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += pathForText(path);
  }
  msg += ": ";
  msg += text;
  return msg;
}
}  // namespace

Error SysError(std::string_view op, std::string_view path, int errnum) {
  int win = WinCodeFromErrno(errnum);
  return Error::Typed(codeFor(errnum), SysErrno{errnum, win, std::string(op)}, joinText(op, path, ErrnoText(errnum)),
                      conditionFor(win, errnum));
}

Error WinError(std::string_view op, std::string_view path, int winCode, std::string_view text) {
  return Error::Typed(SysErrno{0, winCode, std::string(op)}, joinText(op, path, text), conditionFor(winCode, 0));
}

}  // namespace vorn::platform
