// io_fault_shim.cpp — a library preloaded into `vornd serve` (LD_PRELOAD) that makes the file
// system fail for the files under one folder, while the test asks for it.
//
// VORN_IO_FAULT_DIR names the folder; VORN_IO_FAULT_FLAG names a path whose two companions switch
// the faults on while they exist: "<flag>.emfile" fails every open of a file under the folder with
// EMFILE (as when the process has no descriptor left), "<flag>.eio" fails every open for writing
// and every write and sync of a file under the folder with EIO (as a failing device does). Reads
// of files already open, and everything outside the folder, go on as usual.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

namespace {

const char* faultDir() {
  static const char* d = getenv("VORN_IO_FAULT_DIR");
  return d && *d ? d : nullptr;
}

// mode: 0 (no fault), EMFILE or EIO.
int mode() {
  static const char* flag = getenv("VORN_IO_FAULT_FLAG");
  if (!faultDir() || !flag || !*flag) return 0;
  static const std::string emfile = std::string(flag) + ".emfile";
  static const std::string eio = std::string(flag) + ".eio";
  if (access(eio.c_str(), F_OK) == 0) return EIO;
  if (access(emfile.c_str(), F_OK) == 0) return EMFILE;
  return 0;
}

bool under(const char* path) {
  const char* d = faultDir();
  if (!d || !path) return false;
  const size_t n = strlen(d);
  return strncmp(path, d, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

bool fdUnder(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return under(target);
}

// The error an open of path with flags meets now (0: none). A relative path is taken from the
// working folder, which for the node is never under the folder.
int openFault(const char* path, int flags) {
  if (!under(path)) return 0;
  const int m = mode();
  if (m == EMFILE) return EMFILE;
  if (m == EIO && (flags & (O_WRONLY | O_RDWR | O_CREAT))) return EIO;
  return 0;
}

bool writeFault(int fd) { return mode() == EIO && fdUnder(fd); }

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int modeArg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0; }

}  // namespace

extern "C" {

#define VORN_OPEN(name)                                             \
  int name(const char* path, int flags, ...) {                      \
    va_list ap;                                                     \
    va_start(ap, flags);                                            \
    const int m = modeArg(flags, ap);                               \
    va_end(ap);                                                     \
    if (int e = openFault(path, flags)) {                           \
      errno = e;                                                    \
      return -1;                                                    \
    }                                                               \
    static auto real = next<int (*)(const char*, int, ...)>(#name); \
    return real(path, flags, m);                                    \
  }
VORN_OPEN(open)
VORN_OPEN(open64)

#define VORN_OPENAT(name)                                                \
  int name(int dirfd, const char* path, int flags, ...) {                \
    va_list ap;                                                          \
    va_start(ap, flags);                                                 \
    const int m = modeArg(flags, ap);                                    \
    va_end(ap);                                                          \
    if (int e = openFault(path, flags)) {                                \
      errno = e;                                                         \
      return -1;                                                         \
    }                                                                    \
    static auto real = next<int (*)(int, const char*, int, ...)>(#name); \
    return real(dirfd, path, flags, m);                                  \
  }
VORN_OPENAT(openat)
VORN_OPENAT(openat64)

ssize_t write(int fd, const void* buf, size_t n) {
  if (writeFault(fd)) {
    errno = EIO;
    return -1;
  }
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buf, n);
}

#define VORN_PWRITE(name)                                                         \
  ssize_t name(int fd, const void* buf, size_t n, off_t off) {                    \
    if (writeFault(fd)) {                                                         \
      errno = EIO;                                                                \
      return -1;                                                                  \
    }                                                                             \
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>(#name); \
    return real(fd, buf, n, off);                                                 \
  }
VORN_PWRITE(pwrite)
VORN_PWRITE(pwrite64)

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  if (writeFault(fd)) {
    errno = EIO;
    return -1;
  }
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return real(fd, iov, cnt);
}

#define VORN_SYNC(name)                           \
  int name(int fd) {                              \
    if (writeFault(fd)) {                         \
      errno = EIO;                                \
      return -1;                                  \
    }                                             \
    static auto real = next<int (*)(int)>(#name); \
    return real(fd);                              \
  }
VORN_SYNC(fsync)
VORN_SYNC(fdatasync)

}  // extern "C"
