// gcs_fs.h — the Google Cloud Storage back end: a VirtualFS over one bucket, optionally below a
// folder of it (the bucket path).
//
// Settings come from the definition's JSON payload (GCSPayload) and its "gs://" target URL, as
// options applied in order (the URL last). New checks them and makes the storage client, loading
// the credentials (a malformed document fails New); the bucket is first reached by an operation
// or Probe. Folders, listings, transfers and renames are those of the shared object-store tree
// (vfsz/objectfs). Read-only after New; safe to share between tasks; Detach closes the client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vfsz/vfsz/backend.h"
#include "vfsz/vfsz/perms.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::gcsfs {

// The JSON settings of a GCS VFS definition.
struct GCSPayload {
  std::string ProjectID;
  std::string BucketName;
  std::string BucketPath;
  std::string CredentialsJSON;
  int64_t UploadConcurrency = 0;
  int64_t DownloadConcurrency = 0;
  std::string EncryptionPass;
};
// ValidGCSPayloadFromString never fails: a text that does not decode gives the empty payload with
// both concurrencies 3.
[[nodiscard]] GCSPayload ValidGCSPayloadFromString(const std::string& text);

class gcsFS;
using Option = std::function<void(gcsFS&)>;

[[nodiscard]] Option WithProjectID(std::string project);
[[nodiscard]] Option WithBucketName(std::string bucket);
[[nodiscard]] Option WithBucketPath(std::string folder);
[[nodiscard]] Option WithCredentialsJSON(std::string doc);
[[nodiscard]] Option WithUploadConcurrency(int64_t n);
[[nodiscard]] Option WithDownloadConcurrency(int64_t n);
[[nodiscard]] Option WithPermissionChecker(vfsz::PermissionCheckerPtr perms);
// WithEncryption sets the 32-byte customer-supplied key derived from the pass phrase (none when empty).
[[nodiscard]] Option WithEncryption(const std::string& pass);
// WithURL reads a "gs://" target: the bucket, the bucket path and the concurrencies.
[[nodiscard]] Option WithURL(const std::string& target);
[[nodiscard]] Option WithLogCallback(vfsz::LogCB cb);
// Test settings: the storage endpoint ("http://127.0.0.1:port") in place of the public host, the
// metadata-server address of default discovery, and a CA bundle.
[[nodiscard]] Option WithEndpointOverride(std::string url);
[[nodiscard]] Option WithMetadataHost(std::string url);
[[nodiscard]] Option WithCABundle(std::string path);

[[nodiscard]] Result<vfsz::VirtualFSPtr> New(std::vector<Option> opts);

// BuildSeams: a script build's test settings for this back end: the storage endpoint of the
// emulator in place of the public host (the definitions carry none), besides the shared ones.
struct BuildSeams : vfsz::BuildSeams {
  std::string endpoint;
};

// Descriptor: this back end for the back-end registry (type "GCP"; vfsz/backends/backends.cpp lists it).
[[nodiscard]] vfsz::BackendDescriptor Descriptor();

}  // namespace vorn::gcsfs
