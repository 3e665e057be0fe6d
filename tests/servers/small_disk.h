// small_disk.h — a small file system of its own (a tmpfs) mounted on a folder, for the tests of a
// full disk: Fill takes every free byte with a file of its own, Free removes that file again.
//
// Mounting needs the right to mount (root in the test container); without it, `why` says so and
// the test skips. The folder is unmounted (lazily, so an open file cannot keep it) when the
// SmallDisk ends; whatever was stored on it is gone then.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace vorn::testservers {

class SmallDisk {
 public:
  // SmallDisk mounts a tmpfs of sizeMiB on folder (made when missing).
  SmallDisk(std::string folder, int sizeMiB) : folder_(std::move(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    std::string opts = "size=" + std::to_string(sizeMiB) + "m,mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why = "cannot mount a tmpfs on " + folder_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  std::string why;

  // Fill writes the filler file until the disk has no byte left; false when a write failed for
  // another reason than a full disk.
  bool Fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string chunk(64 << 10, 'f');
    bool full = false;
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n > 0) continue;
      full = n < 0 && errno == ENOSPC;
      break;
    }
    // The last pages: smaller writes until not even one byte fits.
    for (size_t size = 32 << 10; full && size > 0; size /= 2)
      while (::write(fd, chunk.data(), size) > 0) {
      }
    ::close(fd);
    return full;
  }
  // Free removes the filler file.
  void Free() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }

 private:
  [[nodiscard]] std::string filler() const { return folder_ + "/filler.bin"; }
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace vorn::testservers
