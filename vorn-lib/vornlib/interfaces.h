// interfaces.h — a link as the node core sees it: its status record, the IServer operations, and
// the two small interfaces (open-handle count, VFS health reports) reached by asking the link.
//
// Every operation may be called from any task at any time, except ReConnectLoop, which the node
// core runs once per link on a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "vorn-lib/shared/principal_grant.h"

namespace vorn::vornlib {

// ConnStatus is one reading of a link's state (built anew by every Status call).
struct ConnStatus {
  bool LinkUp = false;  // a connection is held
  bool Linked = false;  // the link call succeeded and the tunnel is being served
  std::string Error;    // empty while a connection is held; else the last error's text
  std::string VfsName;
  std::string NodeID;
  std::string DialAddr;
  int64_t LinkIndex = 0;
};

// EncodeConnStatus writes the record as the dashboard's JSON ("link_up", "linked", "error",
// "vfs_name", "node_id", "dial_addr", "link_index").
[[nodiscard]] Result<std::string> EncodeConnStatus(const ConnStatus& st);

class IServer {
 public:
  virtual ~IServer() = default;
  // HeadParallelLinkCap is max_parallel_links of the head's last link answer (0 before one).
  [[nodiscard]] virtual int64_t HeadParallelLinkCap() = 0;
  // MarkRetireOnDrop makes the link stop instead of redialing after its current tunnel ends.
  virtual void MarkRetireOnDrop() = 0;
  // ReConnectLoop dials, links and serves until Shutdown (or retirement); blocks its caller.
  virtual void ReConnectLoop() = 0;
  // Shutdown stops the loop and drops the connection; a second call does nothing.
  [[nodiscard]] virtual vorn::Error Shutdown() = 0;
  // Status reads the link's state.
  [[nodiscard]] virtual ConnStatus Status() = 0;
};

class IOpenHandleCounter {
 public:
  virtual ~IOpenHandleCounter() = default;
  // OpenHandleCount is the number of files the head holds open on this link.
  [[nodiscard]] virtual int64_t OpenHandleCount() = 0;
};

using PrincipalGrant = shared::PrincipalGrant;

// One failing VFS of a health report.
struct VFSHealthEntry {
  std::string VFSName;
  std::string DisplayName;
  std::string State;
  std::string Phase;
  std::string Reason;
  TimePoint Since{};
  TimePoint CheckedAt{};
  TimePoint NextRetryAt{};
  int64_t Attempts = 0;
  std::vector<PrincipalGrant> Grants;
  bool GrantsTruncated = false;
};

// The node's VFS health as sent to a head.
struct VFSHealthReport {
  std::string ClientID;       // not sent: the link's node id is
  std::string ConnectorName;  // empty: the link's connector name
  std::string AgentVersion;   // empty: the link's agent version
  TimePoint ReportedAt{};     // the zero time: now
  std::vector<VFSHealthEntry> Failed;
};

class IVFSHealthReporter {
 public:
  virtual ~IVFSHealthReporter() = default;
  // ReportVFSHealth sends the report to the head: ErrLinkNotUp when not linked,
  // ErrVFSHealthUnsupported when the head does not take reports, else the call's error.
  [[nodiscard]] virtual vorn::Error ReportVFSHealth(const Context& ctx, const VFSHealthReport& report) = 0;
};

// Transfer jobs that the node could ask its head to run.
struct TransferEntry {
  std::string Name;
  bool IsDir = false;
};

struct TransferSubmitRequest {
  std::string AsUsername{};
  std::string Op{};
  std::string SrcDir{};
  std::string DstDir{};
  std::vector<TransferEntry> Entries{};
  std::string RequestID{};
  std::string Mode{};
  std::string Conflict{};
  bool DryRun = false;
  int64_t MaxDelete = 0;
  bool AllowEmptySource = false;
};

struct TransferJobEvent {
  std::string JobID;
  std::string State;
  std::string Op;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  std::string CurrentPath;
  std::string Error;
  bool Done = false;
  std::string Phase;
  int64_t PlannedCopies = 0;
  int64_t PlannedDeletes = 0;
  int64_t Copied = 0;
  int64_t Deleted = 0;
  int64_t Skipped = 0;
  int64_t Conflicts = 0;
  int64_t Failed = 0;
  bool TimesPreserved = false;
  std::string Warning;
};

}  // namespace vorn::vornlib
