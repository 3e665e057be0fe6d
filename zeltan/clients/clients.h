// clients.h — what every script storage and message client shares: the transfer options record
// `ClientOptions` and its JSON form `ClientPayload`, the numeric vocabulary scripts pass for
// policies, listing modes and encryption algorithms, and the clients' own `Logger`.
//
// A client owns one ClientOptions (held by shared_ptr so that the script object and the client see
// the same record; a change is seen at once). ApplyToOptions copies a decoded payload onto it with
// the rules of each field group (see the comment on it). The Logger is not the process logger:
// the script engine supplies one per run that writes lines tagged with the script; clients report
// every failure through it and never throw.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace vorn::clients {

// ---- script constants ---------------------------------------------------------------------------
inline constexpr int64_t NeverOverwrite = 0;
inline constexpr int64_t AlwaysOverwrite = 1;
inline constexpr int64_t OverwriteIfDiffSize = 2;
inline constexpr int64_t OverwriteIfNewer = 3;
inline constexpr int64_t OTFEAlgoAES256GCM = 0;
inline constexpr int64_t OTFEAlgoOpenPGP = 1;
inline constexpr int64_t LIST_ALL = 0;
inline constexpr int64_t LIST_FILES = 1;
inline constexpr int64_t LIST_DIRS = 2;

// The transfer options of one storage client; the defaults are those every client constructor gives.
struct ClientOptions {
  bool StopOnTransferError = false;
  int64_t DownloadPolicy = NeverOverwrite;
  int64_t UploadPolicy = NeverOverwrite;
  std::string OnDownloadGrantTo;  // kept and shown; no transfer acts on it
  bool AdjustTimeOnDownload = true;
  bool AdjustTimeOnUpload = true;
  bool DownloadWithTempName = false;
  bool UploadWithTempName = false;
  bool DeleteSourceAfterDownload = false;
  bool DeleteSourceAfterUpload = false;
  bool VersionedDownload = false;
  bool VersionedUpload = false;
  int64_t VersionsToKeepLocal = 3;
  int64_t VersionsToKeepRemote = 3;
  bool OTFE = false;
  int64_t OTFEAlgorithm = OTFEAlgoAES256GCM;
  std::string OTFEKey;  // a credential: never logged
  int64_t ConnectTimeoutSeconds = 30;

  // OTFEActive: files are encrypted on upload and decrypted on download.
  [[nodiscard]] bool OTFEActive() const { return OTFE && !OTFEKey.empty(); }
};
using ClientOptionsPtr = std::shared_ptr<ClientOptions>;

// ClientPayload: the JSON keys of the options (see JsonFields in clients.cpp); the two time-adjust
// flags are optional so that an absent key is told from false, and they are left out when written.
struct ClientPayload {
  bool StopOnError = false;
  int64_t DownloadPolicy = 0;
  int64_t UploadPolicy = 0;
  std::string OnDownloadGrantTo;
  std::optional<bool> AdjustTimeOnDownload;
  std::optional<bool> AdjustTimeOnUpload;
  bool DownloadWithTempName = false;
  bool UploadWithTempName = false;
  bool DeleteSourceAfterDownload = false;
  bool DeleteSourceAfterUpload = false;
  bool VersionedDownload = false;
  bool VersionedUpload = false;
  int64_t VersionsToKeepLocal = 0;
  int64_t VersionsToKeepRemote = 0;
  bool OTFE = false;
  int64_t OTFEAlgorithm = 0;
  std::string OTFEKey;
  int64_t ConnectTimeoutSeconds = 0;

  // ApplyToOptions: the stop flag, both policies, the grant account, the temporary-name,
  // delete-source and versioning flags and the three encryption fields are copied as they are
  // (absent keys give false, 0 or empty); the time-adjust flags only when their key was present;
  // the version counts and the time-out only when above 0.
  void ApplyToOptions(ClientOptions& target) const;
};

// DecodeClientPayload decodes text into payload; a decoding error leaves what was decoded before it.
Error DecodeClientPayload(std::string_view text, ClientPayload& payload);
// EncodeClientPayload writes the payload's JSON (the absent time-adjust flags left out).
[[nodiscard]] std::string EncodeClientPayload(const ClientPayload& payload);

// A policy outside {0, 2, 3} behaves as AlwaysOverwrite; a mode outside {1, 2} as LIST_ALL.
[[nodiscard]] int64_t EffectivePolicy(int64_t policy);
[[nodiscard]] int64_t EffectiveListMode(int64_t mode);
// KeepInListing: whether an entry passes the listing mode (LIST_FILES drops folders, LIST_DIRS
// keeps folders only).
[[nodiscard]] bool KeepInListing(int64_t mode, bool isDir);

// The clients' logging interface: function name ("SftpClient.Connect") and message. Never fails.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view fn, std::string_view msg) = 0;
  virtual void Error(std::string_view fn, std::string_view msg) = 0;
  virtual void Info(std::string_view fn, std::string_view msg) = 0;
  virtual void Trace(std::string_view fn, std::string_view msg) = 0;
};
using LoggerPtr = std::shared_ptr<Logger>;

// NopLogger drops every line; SetMeta with no usable logger installs it so a client always holds one.
[[nodiscard]] LoggerPtr NopLogger();

// ClientBase: the part every client shares — its logger, SetMeta and the context that bounds
// every wait of the client (the script run's context: the client's calls end when the run does).
class ClientBase {
 public:
  explicit ClientBase(LoggerPtr log) : log_(log ? std::move(log) : NopLogger()) {}
  virtual ~ClientBase() = default;
  // SetMeta replaces the client's logger; nullptr installs the dropping logger.
  void SetMeta(LoggerPtr log) { log_ = log ? std::move(log) : NopLogger(); }
  [[nodiscard]] Logger& log() const { return *log_; }
  // SetContext sets the context of the client's later calls (the background one until then).
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
  [[nodiscard]] const Context& context() const { return ctx_; }

 private:
  LoggerPtr log_;
  Context ctx_;
};

// BackupStamp: the time of a backup in UTC as "YYYYMMDD-HHMMSS-000" (the last part is always "000").
[[nodiscard]] std::string BackupStamp(TimePoint t);
// IsBackupName: name is base, ".", and a stamp of that form.
[[nodiscard]] bool IsBackupName(std::string_view name, std::string_view base);

}  // namespace vorn::clients
