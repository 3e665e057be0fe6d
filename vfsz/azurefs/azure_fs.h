// azure_fs.h — the Azure Blob back end: a VirtualFS over one container, optionally below a folder
// of it (the container path).
//
// The settings come from the VFS definition's JSON payload (AzurePayload) and its "azblob://"
// target URL, applied as options in order (the URL last, so it wins). New checks them and makes
// the container client without calling the service; a wrong key, signature or container shows
// at the first operation or at Probe. Folders, listings, transfers and renames are those of the
// shared object-store tree (vfsz/objectfs). Read-only after New; safe to share between tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vfsz/vfsz/backend.h"
#include "vfsz/vfsz/perms.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::azurefs {

inline const Error ErrAccountNameEmpty = Error::Sentinel("account name cannot be empty");
inline const Error ErrAccountKeyEmpty = Error::Sentinel("account key cannot be empty");
inline const Error ErrContainerNameEmpty = Error::Sentinel("container name cannot be empty");

// The JSON settings of an Azure VFS definition.
struct AzurePayload {
  std::string AccountName;
  std::string AccountKey;
  std::string ContainerName;
  std::string Endpoint;
  bool Insecure = false;
  int64_t UploadConcurrency = 0;
  int64_t DownloadConcurrency = 0;
  std::string SASToken;
  std::string EncryptionPass;
};
// ValidAzurePayloadFromString never fails: a text that does not decode gives the empty payload
// with both concurrencies 3.
[[nodiscard]] AzurePayload ValidAzurePayloadFromString(const std::string& text);

class azureFS;
using Option = std::function<void(azureFS&)>;

[[nodiscard]] Option WithAccountName(std::string name);
[[nodiscard]] Option WithAccountKey(std::string key);
[[nodiscard]] Option WithSASToken(std::string token);
[[nodiscard]] Option WithContainerName(std::string name);
[[nodiscard]] Option WithEndpoint(std::string hostSuffix);
[[nodiscard]] Option WithInsecureSkipVerify(bool insecure);
[[nodiscard]] Option WithUploadConcurrency(int64_t n);
[[nodiscard]] Option WithDownloadConcurrency(int64_t n);
[[nodiscard]] Option WithPermissionChecker(vfsz::PermissionCheckerPtr perms);
// WithEncryption sets the customer-provided key derived from the pass phrase (none when empty).
[[nodiscard]] Option WithEncryption(const std::string& pass);
// WithURL reads an "azblob://" target: container@endpoint or container, the container path,
// "accountName", "insecure", "uploadConcurrency", "downloadConcurrency". Other texts change nothing.
[[nodiscard]] Option WithURL(const std::string& target);
[[nodiscard]] Option WithLogCallback(vfsz::LogCB cb);
// WithCABundle: a PEM file of CAs the connection trusts instead of the system store (tests).
[[nodiscard]] Option WithCABundle(std::string path);

// New builds the back end, or fails with the first missing setting (account name, key or
// signature, container, permission checker).
[[nodiscard]] Result<vfsz::VirtualFSPtr> New(std::vector<Option> opts);

// Descriptor: this back end for the back-end registry (type "Azure"; vfsz/backends/backends.cpp lists it).
[[nodiscard]] vfsz::BackendDescriptor Descriptor();

}  // namespace vorn::azurefs
