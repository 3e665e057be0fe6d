// service_handler.h — the file service a link serves on each of its tunnels.
//
// Every path operation runs one frame: entry and exit traces, the before-callback (which may
// refuse), the VirtualFS call, the status mapping (5 for a missing path where the operation says
// so, 13 for any other failure, the VFS error's text unchanged), an operation record handed to the
// record callback on a task of its own, the after-callback and a result line. Handle operations
// look their handle up in the link's table, re-check its session while sessions are enforced, and
// count the bytes moved; they make no records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "vorn-lib/proto/vorn_service.h"

namespace vorn::server {

class headLink;

// newServiceHandler makes the file service of one tunnel of the link, the one that opened the link's
// handle table as number tunnel (handleMapper::OpenTunnel).
[[nodiscard]] std::shared_ptr<proto::VornServiceServer> newServiceHandler(std::shared_ptr<headLink> link,
                                                                          uint64_t tunnel);

// filterDirEntries keeps the entries whose names match none of the patterns (whole-name globs;
// a malformed pattern matches nothing), in their order. Each malformed pattern that was met is
// appended once to malformed when it is given.
[[nodiscard]] std::vector<proto::FileInfo> filterDirEntries(const std::vector<proto::FileInfo>& entries,
                                                            const std::vector<std::string>& patterns,
                                                            std::vector<std::string>* malformed = nullptr);

// listingSize is the length of the self-describing binary form of a listing that its records
// count as bytes sent: a one-time description of the list and entry types, the entry count, and
// per entry its non-zero fields in variable-length form.
[[nodiscard]] int64_t listingSize(const std::vector<proto::FileInfo>& entries);

// A cause whose chain holds a SessionGone payload that reports true is a refusal because the
// enforced session is gone (answered 16 rather than 7).
struct SessionGone {
  bool gone = true;
};
[[nodiscard]] bool IsSessionGone(const Error& err);

// isNotExist is the platform's not-exist test, one wrapper deep: the generic not-exist error, or
// a host error of code 2, 3 or 53, itself or as the cause of a host error; a text wrapper is not
// looked through.
[[nodiscard]] bool isNotExist(const Error& err);

}  // namespace vorn::server
