/* sync_shim.c — a preloaded library that writes a line for every flush and name change a process
 * makes, to the file VORN_SYNC_LOG names (appending, one write per line, so lines of the process
 * and of a test that appends its own markers to the same file keep their order):
 *
 *   fsync <path>            fdatasync <path>         (the path of the descriptor)
 *   rename <from> <to>      unlink <path>            mkdir <path>      symlink <path>
 *
 * A line is written after the call returned success, so a line that stands before a marker the
 * test wrote on hearing an answer was done before that answer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int logFd = -1;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void openLog(void) {
  const char* p = getenv("VORN_SYNC_LOG");
  if (p && *p) logFd = open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

static void fdPath(int fd, char* out, size_t n) {
  char link[64];
  if (fd == AT_FDCWD) {
    if (!getcwd(out, n)) snprintf(out, n, "?");
    return;
  }
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t k = readlink(link, out, n - 1);
  if (k < 0) k = snprintf(out, n, "?fd%d", fd);
  out[k] = '\0';
}

static void atPath(int dir, const char* name, char* out, size_t n) {
  if (name[0] == '/') {
    snprintf(out, n, "%s", name);
    return;
  }
  char d[PATH_MAX];
  fdPath(dir, d, sizeof d);
  snprintf(out, n, "%s/%s", d, name);
}

static void emit(const char* op, const char* a, const char* b) {
  pthread_once(&once, openLog);
  if (logFd < 0) return;
  char line[3 * PATH_MAX];
  int k = b ? snprintf(line, sizeof line, "%s %s %s\n", op, a, b) : snprintf(line, sizeof line, "%s %s\n", op, a);
  if (k > 0 && (size_t)k < sizeof line) (void)!write(logFd, line, (size_t)k);
}

#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int fsync(int fd) {
  REAL(fsync);
  int rc = real_fsync(fd);
  if (rc == 0) {
    char p[PATH_MAX];
    fdPath(fd, p, sizeof p);
    emit("fsync", p, NULL);
  }
  return rc;
}

int fdatasync(int fd) {
  REAL(fdatasync);
  int rc = real_fdatasync(fd);
  if (rc == 0) {
    char p[PATH_MAX];
    fdPath(fd, p, sizeof p);
    emit("fdatasync", p, NULL);
  }
  return rc;
}

static void renamed(int od, const char* o, int nd, const char* n) {
  char a[PATH_MAX], b[PATH_MAX];
  atPath(od, o, a, sizeof a);
  atPath(nd, n, b, sizeof b);
  emit("rename", a, b);
}

int rename(const char* o, const char* n) {
  REAL(rename);
  int rc = real_rename(o, n);
  if (rc == 0) renamed(AT_FDCWD, o, AT_FDCWD, n);
  return rc;
}

int renameat(int od, const char* o, int nd, const char* n) {
  REAL(renameat);
  int rc = real_renameat(od, o, nd, n);
  if (rc == 0) renamed(od, o, nd, n);
  return rc;
}

int renameat2(int od, const char* o, int nd, const char* n, unsigned flags) {
  REAL(renameat2);
  int rc = real_renameat2(od, o, nd, n, flags);
  if (rc == 0) renamed(od, o, nd, n);
  return rc;
}

static void named(const char* op, int d, const char* name) {
  char p[PATH_MAX];
  atPath(d, name, p, sizeof p);
  emit(op, p, NULL);
}

int unlink(const char* p) {
  REAL(unlink);
  int rc = real_unlink(p);
  if (rc == 0) named("unlink", AT_FDCWD, p);
  return rc;
}

int rmdir(const char* p) {
  REAL(rmdir);
  int rc = real_rmdir(p);
  if (rc == 0) named("unlink", AT_FDCWD, p);
  return rc;
}

int unlinkat(int d, const char* p, int flags) {
  REAL(unlinkat);
  char before[PATH_MAX];
  atPath(d, p, before, sizeof before); /* the folder's name is read before the entry goes */
  int rc = real_unlinkat(d, p, flags);
  if (rc == 0) emit("unlink", before, NULL);
  return rc;
}

int mkdir(const char* p, mode_t m) {
  REAL(mkdir);
  int rc = real_mkdir(p, m);
  if (rc == 0) named("mkdir", AT_FDCWD, p);
  return rc;
}

int mkdirat(int d, const char* p, mode_t m) {
  REAL(mkdirat);
  int rc = real_mkdirat(d, p, m);
  if (rc == 0) named("mkdir", d, p);
  return rc;
}

int symlinkat(const char* t, int d, const char* p) {
  REAL(symlinkat);
  int rc = real_symlinkat(t, d, p);
  if (rc == 0) named("symlink", d, p);
  return rc;
}
