// sftp_client_impl.h — the inside of Client that its two files share: the version 3 framing (packet
// types, the packet reader, replies) and the connection that requests go through. The connection
// and its I/O task are sftp_client.cpp; the requests are sftp_requests.cpp.
#pragma once

#include <libssh/libssh.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/file_io.h"
#include "vfsz/sftpfs/sftp_client.h"

namespace vorn::sftpfs {

namespace detail {

// Packet types of the protocol.
enum : uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_SYMLINK = 20,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

void putU32(std::string& b, uint32_t v);

// A bounds-checked reader of one packet body; ok() turns false at the first short field.
class Buf {
 public:
  explicit Buf(std::string_view d) : d_(d) {}
  bool ok() const { return ok_; }
  size_t left() const { return d_.size() - p_; }
  uint8_t u8() {
    if (left() < 1) return fail<uint8_t>();
    return static_cast<uint8_t>(d_[p_++]);
  }
  uint32_t u32() {
    if (left() < 4) return fail<uint32_t>();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(d_[p_++]);
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string str() { return std::string(view()); }
  // view: a string field as a view into the packet.
  std::string_view view() {
    uint32_t n = u32();
    if (!ok_ || left() < n) return fail<std::string_view>();
    std::string_view s = d_.substr(p_, n);
    p_ += n;
    return s;
  }
  Attrs attrs() {
    Attrs a;
    a.Flags = u32();
    if (a.Flags & SSH_FILEXFER_ATTR_SIZE) a.Size = u64();
    if (a.Flags & SSH_FILEXFER_ATTR_UIDGID) {
      a.UID = u32();
      a.GID = u32();
    }
    if (a.Flags & SSH_FILEXFER_ATTR_PERMISSIONS) a.Permissions = u32();
    if (a.Flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      a.Atime = u32();
      a.Mtime = u32();
    }
    if (a.Flags & SSH_FILEXFER_ATTR_EXTENDED) {
      uint32_t n = u32();
      for (uint32_t i = 0; ok_ && i < n; ++i) {
        std::string k = str();
        std::string v = str();
        a.Extended.emplace_back(std::move(k), std::move(v));
      }
    }
    return a;
  }

 private:
  template <class T>
  T fail() {
    ok_ = false;
    p_ = d_.size();
    return T{};
  }
  std::string_view d_;
  size_t p_ = 0;
  bool ok_ = true;
};

extern const Error ErrBadReply;

}  // namespace detail

// One reply: its type and the body after the request id.
struct Reply {
  uint8_t type = 0;
  std::string body;
  Error err;  // the connection failed before a reply came
};

struct Client::Impl {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  platform::UniqueFd fd;
  platform::UniqueFd wake;

  Mutex mu;
  std::condition_variable exited;
  std::string outq GUARDED_BY(mu);                                 // framed requests not yet written
  std::map<uint32_t, std::promise<Reply>> pending GUARDED_BY(mu);  // request id → its waiter
  uint32_t nextID GUARDED_BY(mu) = 1;
  bool lost GUARDED_BY(mu) = false;
  bool closing GUARDED_BY(mu) = false;
  bool ioDone GUARDED_BY(mu) = false;
  // The I/O task closed the channel politely; the session may say goodbye. Written by the I/O task
  // before it ends, read after the join, so it needs no lock.
  bool graceful = false;
  std::thread io;

  ~Impl() { shutdownAll(); }

  std::future<Reply> send(uint8_t type, const std::string& body, uint32_t* idOut = nullptr);

  Reply call(uint8_t type, const std::string& body) { return send(type, body).get(); }

  void failAll(const Error& err);

  void deliver(std::string_view pkt);

  // The I/O task: writes queued requests, reads replies and hands each to its waiter.
  void run();

  bool lostBeforeClose() { return !ssh_channel_is_open(channel); }

  // Ends the I/O task (cutting the socket when it does not end within a second) and frees all.
  void shutdownAll();
};

}  // namespace vorn::sftpfs
