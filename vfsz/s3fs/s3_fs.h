// s3_fs.h — the S3 back end: a VirtualFS over one bucket of Amazon S3 or of an S3-compatible
// store, optionally below a folder of it (the bucket path).
//
// The settings come from the VFS definition's JSON payload (S3Payload) and its "s3://" target URL,
// applied as options in order (the URL last, so it wins). New checks them and makes the client;
// wrong keys, an unreachable endpoint or a missing bucket show at the first request or at Probe.
// Folders are marker objects (key + "/", content type "application/x-directory") or prefixes under
// which objects exist; listings, renames and streamed files are those of the shared object-store
// tree (vfsz/objectfs), with S3's own resolution of a path (file key, then folder key, then a
// listing of one key). Files stream through a file-backed pipe: downloads as ranged GETs written
// at their offsets, uploads as one PutObject below one part or a multipart upload of 8 MiB parts
// that is aborted when it fails. Read-only after New; safe to share between tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/s3.h"
#include "vfsz/vfsz/backend.h"
#include "vfsz/vfsz/perms.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::s3fs {

// The JSON settings of an S3 VFS definition.
struct S3Payload {
  std::string AccessKey;
  std::string AccessSecret;
  std::string Region;
  std::string Endpoint;
  bool Insecure = false;
  bool LegacyPathStyle = false;
  int64_t UploadConcurrency = 0;
  int64_t DownloadConcurrency = 0;
  std::string EncryptionPass;
};
// ValidS3PayloadFromString never fails: a text that does not decode gives region "us-east-1",
// both concurrencies 3 and nothing else.
[[nodiscard]] S3Payload ValidS3PayloadFromString(const std::string& text);

class s3FS;
using Option = std::function<void(s3FS&)>;

[[nodiscard]] Option WithPermissionChecker(vfsz::PermissionCheckerPtr perms);
[[nodiscard]] Option WithInsecureSkipVerify(bool insecure);
[[nodiscard]] Option WithAccessKey(std::string key);
[[nodiscard]] Option WithAccessSecret(std::string secret);
[[nodiscard]] Option WithEndpoint(std::string url);
[[nodiscard]] Option WithRegion(std::string region);
// WithEncryption derives the customer-provided key from the pass phrase; "" clears it.
[[nodiscard]] Option WithEncryption(const std::string& pass);
// The concurrencies: a value outside 1..16 becomes 3.
[[nodiscard]] Option WithUploadConcurrency(int64_t n);
[[nodiscard]] Option WithDownloadConcurrency(int64_t n);
[[nodiscard]] Option WithLegacyPathStyle(bool pathStyle);
// WithURL reads an "s3://" target: bucket@endpoint or bucket, the bucket path, "region",
// "legacyPathStyle", "uploadConcurrency", "downloadConcurrency", "insecure". Other texts change nothing.
[[nodiscard]] Option WithURL(const std::string& target);
[[nodiscard]] Option WithLogCallback(vfsz::LogCB cb);
// WithCredentialChain: where the credential chain looks for container and instance credentials
// (tests point both at loopback).
[[nodiscard]] Option WithCredentialChain(cloud::s3::ChainSettings chain);

// AddPayloadOptions adds the options both builds pass for a payload, in their order, between the
// permission checker (and log callback) and WithURL, each with its plan label: texts only when
// set, the TLS check flag always, concurrencies only when non-zero, the encryption pass phrase
// only when set, the legacy path style only when on. PayloadOptions gives the options alone.
void AddPayloadOptions(vfsz::OptionPlan<Option>& plan, const S3Payload& p);
[[nodiscard]] std::vector<Option> PayloadOptions(const S3Payload& p);

// New builds the back end, or fails with "permission-checker option cannot be nil" or "bucket name
// cannot be empty" (checked in this order), or with the client's configuration error.
[[nodiscard]] Result<vfsz::VirtualFSPtr> New(std::vector<Option> opts);

// Descriptor: this back end for the back-end registry (type "S3"; vfsz/backends/backends.cpp lists it).
[[nodiscard]] vfsz::BackendDescriptor Descriptor();

}  // namespace vorn::s3fs
