/*
 * Maps the JSON options payload onto a client's live options and settles the small rules the
 * clients share: what a policy or listing number means, and how a backup name is built and
 * recognised. One field table serves both decoding and encoding. Decoding and applying are
 * separate steps joined by a ClientPayload, so a caller can apply what was read even after a
 * decoding error. The rest are pure functions, apart from one shared logger that drops its lines.
 */
#include "zeltan/clients/clients.h"

#include <ctime>

#include "base/format.h"
#include "utilz/json.h"

namespace vorn::clients {

namespace {
struct PayloadFields {
  static auto JsonFields() {
    using utilz::Field;
    using P = ClientPayload;
    // OmitEmpty leaves out an unset optional but not one holding false, so a time-adjust flag that
    // was turned off survives being written and read back.
    return utilz::Fields(Field("stop_on_error", &P::StopOnError), Field("download_policy", &P::DownloadPolicy),
                         Field("upload_policy", &P::UploadPolicy), Field("on_download_grant_to", &P::OnDownloadGrantTo),
                         Field("adjust_time_on_download", &P::AdjustTimeOnDownload, utilz::OmitEmpty),
                         Field("adjust_time_on_upload", &P::AdjustTimeOnUpload, utilz::OmitEmpty),
                         Field("download_with_temp_name", &P::DownloadWithTempName),
                         Field("upload_with_temp_name", &P::UploadWithTempName),
                         Field("delete_source_after_download", &P::DeleteSourceAfterDownload),
                         Field("delete_source_after_upload", &P::DeleteSourceAfterUpload),
                         Field("versioned_download", &P::VersionedDownload),
                         Field("versioned_upload", &P::VersionedUpload),
                         Field("versions_to_keep_local", &P::VersionsToKeepLocal),
                         Field("versions_to_keep_remote", &P::VersionsToKeepRemote), Field("otfe", &P::OTFE),
                         Field("otfe_algorithm", &P::OTFEAlgorithm), Field("otfe_key", &P::OTFEKey),
                         Field("connect_timeout_seconds", &P::ConnectTimeoutSeconds));
  }
};
}  // namespace

}  // namespace vorn::clients

namespace vorn::clients {
// The record's JSON form is found by argument-dependent lookup.
inline auto JsonFields(const ClientPayload*) { return PayloadFields::JsonFields(); }

// This overwrites rather than merges: {"upload_policy":2} applied to options with encryption on
// turns it off and clears the key. Policy numbers are copied raw, so a 4 stays 4 here until
// EffectivePolicy reads it as 1.
void ClientPayload::ApplyToOptions(ClientOptions& t) const {
  t.StopOnTransferError = StopOnError;
  t.DownloadPolicy = DownloadPolicy;
  t.UploadPolicy = UploadPolicy;
  t.OnDownloadGrantTo = OnDownloadGrantTo;
  if (AdjustTimeOnDownload) t.AdjustTimeOnDownload = *AdjustTimeOnDownload;
  if (AdjustTimeOnUpload) t.AdjustTimeOnUpload = *AdjustTimeOnUpload;
  t.DownloadWithTempName = DownloadWithTempName;
  t.UploadWithTempName = UploadWithTempName;
  t.DeleteSourceAfterDownload = DeleteSourceAfterDownload;
  t.DeleteSourceAfterUpload = DeleteSourceAfterUpload;
  t.VersionedDownload = VersionedDownload;
  t.VersionedUpload = VersionedUpload;
  // 0 also stands for an absent key, so a payload cannot set a count to 0: with 7 stored, both 0
  // and -2 leave 7.
  if (VersionsToKeepLocal > 0) t.VersionsToKeepLocal = VersionsToKeepLocal;
  if (VersionsToKeepRemote > 0) t.VersionsToKeepRemote = VersionsToKeepRemote;
  t.OTFE = OTFE;
  t.OTFEAlgorithm = OTFEAlgorithm;
  t.OTFEKey = OTFEKey;
  if (ConnectTimeoutSeconds > 0) t.ConnectTimeoutSeconds = ConnectTimeoutSeconds;
}

Error DecodeClientPayload(std::string_view text, ClientPayload& payload) { return utilz::DecodeJSON(text, payload); }

// If encoding fails the error is dropped and an empty object is returned, which reads back as a
// payload with nothing set.
std::string EncodeClientPayload(const ClientPayload& payload) {
  auto r = utilz::EncodeJSON(payload);
  return r ? *r : std::string("{}");
}

int64_t EffectivePolicy(int64_t policy) {
  return policy == NeverOverwrite || policy == OverwriteIfDiffSize || policy == OverwriteIfNewer ? policy
                                                                                                 : AlwaysOverwrite;
}

int64_t EffectiveListMode(int64_t mode) { return mode == LIST_FILES || mode == LIST_DIRS ? mode : LIST_ALL; }

bool KeepInListing(int64_t mode, bool isDir) {
  switch (EffectiveListMode(mode)) {
    case LIST_FILES:
      return !isDir;
    case LIST_DIRS:
      return isDir;
    default:
      return true;
  }
}

namespace {
class nopLogger final : public Logger {
 public:
  void Debug(std::string_view, std::string_view) override {}
  void Error(std::string_view, std::string_view) override {}
  void Info(std::string_view, std::string_view) override {}
  void Trace(std::string_view, std::string_view) override {}
};
}  // namespace

LoggerPtr NopLogger() {
  // Built on the first call and then shared by every caller, which works because it holds no
  // state.
  static LoggerPtr nop = std::make_shared<nopLogger>();
  return nop;
}

std::string BackupStamp(TimePoint t) {
  // Rounding down first fixes the second before the conversion: 14:25:30.789 gives 142530.
  std::time_t s = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d-000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The length test comes first so that the later index is in range: for "report.csv" a name must
// have 10 + 1 + 19 = 30 characters.
bool IsBackupName(std::string_view name, std::string_view base) {
  // base "." 8 digits "-" 6 digits "-000"
  if (name.size() != base.size() + 1 + 19 || name.substr(0, base.size()) != base || name[base.size()] != '.')
    return false;
  std::string_view s = name.substr(base.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only the form is checked, not the calendar: offsets 8 and 15 are dashes, 16 to 18 zeros, the
    // rest digits, so month 99 passes.
    if (i == 8 || i == 15) {
      if (c != '-') return false;
    } else if (i >= 16) {
      if (c != '0') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace vorn::clients
