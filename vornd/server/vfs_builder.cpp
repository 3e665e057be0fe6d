// vfs_builder.cpp — one option list per type, in the order the back ends must receive them.
#include "vornd/server/vfs_builder.h"

#include <utility>

#include "base/format.h"
#include "vfsz/azurefs/azure_fs.h"
#include "vfsz/gcsfs/gcs_fs.h"
#include "vfsz/localfs/crypt_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vfsz/vfsz/perms.h"

namespace vorn::node {

std::vector<int> vfsPermsToVfszPerms(const std::vector<std::string>& names) { return vfsz::PermCodesFromNames(names); }

namespace {

// A plan: the options of one back end with a label each, so the order can be read back.
template <class Opt>
struct Plan {
  std::vector<std::string> labels;
  std::vector<Opt> opts;
  void add(std::string label, Opt o) {
    labels.push_back(std::move(label));
    opts.push_back(std::move(o));
  }
};

std::string flag(bool b) { return b ? "true" : "false"; }

// concurrency adds the two concurrency options, each only when set.
template <class Opt, class Make>
void concurrency(Plan<Opt>& p, int64_t up, int64_t down, Make upOpt, Make downOpt) {
  if (up != 0) p.add(Sprintf("WithUploadConcurrency(%d)", up), upOpt(up));
  if (down != 0) p.add(Sprintf("WithDownloadConcurrency(%d)", down), downOpt(down));
}

vfsz::PermissionCheckerPtr checkerFor(const cfg::VFSConfig& def) {
  return vfsz::NewPermissionChecker({{"/", vfsPermsToVfszPerms(def.Permissions)}});
}

Plan<s3fs::Option> planS3(const cfg::VFSConfig& def) {
  Plan<s3fs::Option> p;
  auto pl = s3fs::ValidS3PayloadFromString(def.TargetPayload);
  p.add("WithPermissionChecker", s3fs::WithPermissionChecker(checkerFor(def)));
  if (!pl.AccessKey.empty()) p.add("WithAccessKey(" + pl.AccessKey + ")", s3fs::WithAccessKey(pl.AccessKey));
  if (!pl.AccessSecret.empty()) p.add("WithAccessSecret(set)", s3fs::WithAccessSecret(pl.AccessSecret));
  if (!pl.Region.empty()) p.add("WithRegion(" + pl.Region + ")", s3fs::WithRegion(pl.Region));
  if (!pl.Endpoint.empty()) p.add("WithEndpoint(" + pl.Endpoint + ")", s3fs::WithEndpoint(pl.Endpoint));
  p.add("WithInsecureSkipVerify(" + flag(pl.Insecure) + ")", s3fs::WithInsecureSkipVerify(pl.Insecure));
  concurrency(p, pl.UploadConcurrency, pl.DownloadConcurrency, s3fs::WithUploadConcurrency,
              s3fs::WithDownloadConcurrency);
  if (!pl.EncryptionPass.empty()) p.add("WithEncryption(set)", s3fs::WithEncryption(pl.EncryptionPass));
  // The path-style flag of the payload reaches the back end too (the URL's query still wins).
  if (pl.LegacyPathStyle) p.add("WithLegacyPathStyle(true)", s3fs::WithLegacyPathStyle(true));
  p.add("WithURL(" + def.Target + ")", s3fs::WithURL(def.Target));
  return p;
}

Plan<gcsfs::Option> planGCS(const cfg::VFSConfig& def) {
  Plan<gcsfs::Option> p;
  auto pl = gcsfs::ValidGCSPayloadFromString(def.TargetPayload);
  p.add("WithPermissionChecker", gcsfs::WithPermissionChecker(checkerFor(def)));
  if (!pl.ProjectID.empty()) p.add("WithProjectID(" + pl.ProjectID + ")", gcsfs::WithProjectID(pl.ProjectID));
  if (!pl.BucketName.empty()) p.add("WithBucketName(" + pl.BucketName + ")", gcsfs::WithBucketName(pl.BucketName));
  if (!pl.BucketPath.empty()) p.add("WithBucketPath(" + pl.BucketPath + ")", gcsfs::WithBucketPath(pl.BucketPath));
  if (!pl.CredentialsJSON.empty()) p.add("WithCredentialsJSON(set)", gcsfs::WithCredentialsJSON(pl.CredentialsJSON));
  concurrency(p, pl.UploadConcurrency, pl.DownloadConcurrency, gcsfs::WithUploadConcurrency,
              gcsfs::WithDownloadConcurrency);
  // An encrypted GCS VFS stays encrypted for heads as it is for scripts.
  if (!pl.EncryptionPass.empty()) p.add("WithEncryption(set)", gcsfs::WithEncryption(pl.EncryptionPass));
  p.add("WithURL(" + def.Target + ")", gcsfs::WithURL(def.Target));
  return p;
}

Plan<azurefs::Option> planAzure(const cfg::VFSConfig& def) {
  Plan<azurefs::Option> p;
  auto pl = azurefs::ValidAzurePayloadFromString(def.TargetPayload);
  p.add("WithPermissionChecker", azurefs::WithPermissionChecker(checkerFor(def)));
  if (!pl.AccountName.empty())
    p.add("WithAccountName(" + pl.AccountName + ")", azurefs::WithAccountName(pl.AccountName));
  if (!pl.AccountKey.empty()) p.add("WithAccountKey(set)", azurefs::WithAccountKey(pl.AccountKey));
  if (!pl.SASToken.empty()) p.add("WithSASToken(set)", azurefs::WithSASToken(pl.SASToken));
  if (!pl.ContainerName.empty()) {
    p.add("WithContainerName(" + pl.ContainerName + ")", azurefs::WithContainerName(pl.ContainerName));
  }
  if (!pl.Endpoint.empty()) p.add("WithEndpoint(" + pl.Endpoint + ")", azurefs::WithEndpoint(pl.Endpoint));
  p.add("WithInsecureSkipVerify(" + flag(pl.Insecure) + ")", azurefs::WithInsecureSkipVerify(pl.Insecure));
  concurrency(p, pl.UploadConcurrency, pl.DownloadConcurrency, azurefs::WithUploadConcurrency,
              azurefs::WithDownloadConcurrency);
  if (!pl.EncryptionPass.empty()) p.add("WithEncryption(set)", azurefs::WithEncryption(pl.EncryptionPass));
  p.add("WithURL(" + def.Target + ")", azurefs::WithURL(def.Target));
  return p;
}

Plan<sftpfs::Option> planSFTP(const cfg::VFSConfig& def) {
  Plan<sftpfs::Option> p;
  auto pl = sftpfs::ValidSftpPayloadFromString(def.TargetPayload);
  p.add("WithPermissionChecker", sftpfs::WithPermissionChecker(checkerFor(def)));
  if (!pl.Username.empty()) p.add("WithSftpUser(" + pl.Username + ")", sftpfs::WithSftpUser(pl.Username));
  if (!pl.Password.empty()) p.add("WithPassword(set)", sftpfs::WithPassword(pl.Password));
  if (!pl.PrivateKey.empty()) p.add("WithPrivateKey(set)", sftpfs::WithPrivateKey(pl.PrivateKey));
  if (!pl.PrivateKeyPass.empty())
    p.add("WithPrivateKeyPassphrase(set)", sftpfs::WithPrivateKeyPassphrase(pl.PrivateKeyPass));
  if (pl.MaxRetries != 0) p.add(Sprintf("WithMaxRetries(%d)", pl.MaxRetries), sftpfs::WithMaxRetries(pl.MaxRetries));
  const auto interval = pl.RetryIntervalDuration();
  p.add(Sprintf("WithRetryInterval(%dms)", std::chrono::duration_cast<std::chrono::milliseconds>(interval).count()),
        sftpfs::WithRetryInterval(interval));
  p.add("WithURL(" + def.Target + ")", sftpfs::WithURL(def.Target));
  p.add("WithAutoCreateRemotePath(true)", sftpfs::WithAutoCreateRemotePath(true));
  return p;
}

Plan<localfs::Option> planDisk(const vfsz::LogCB& logFn, const cfg::VFSConfig& def) {
  Plan<localfs::Option> p;
  p.add("WithPermissionChecker", localfs::WithPermissionChecker(checkerFor(def)));
  p.add("WithLogCallback", localfs::WithLogCallback(logFn));
  p.add("WithRoot(" + def.Target + ")", localfs::WithRoot(def.Target));
  p.add("WithRootAutoCreate(true)", localfs::WithRootAutoCreate(true));
  return p;
}

}  // namespace

Result<vfsz::VirtualFSPtr> vfsToVfsz(const vfsz::LogCB& logFn, const cfg::VFSConfig& def) {
  if (def.Type == "S3") return s3fs::New(planS3(def).opts);
  if (def.Type == "GCP") return gcsfs::New(planGCS(def).opts);
  if (def.Type == "Disk") {
    if (!def.Encrypt) return localfs::New(planDisk(logFn, def).opts);
    auto pass = def.PassPhrase.Get();
    if (!pass) return Unexpected(pass.error());
    return localfs::NewCryptFS(*pass, planDisk(logFn, def).opts);
  }
  if (def.Type == "SFTP") return sftpfs::New(planSFTP(def).opts);
  if (def.Type == "Azure") return azurefs::New(planAzure(def).opts);
  return vfsz::VirtualFSPtr{};
}

Result<vfsz::VirtualFSPtr> vfsBuilder::BuildVFS(const cfg::VFSConfig& def) { return vfsToVfsz(logFn, def); }

namespace detail {

Result<std::vector<std::string>> optionPlan(const cfg::VFSConfig& def) {
  if (def.Type == "S3") return planS3(def).labels;
  if (def.Type == "GCP") return planGCS(def).labels;
  if (def.Type == "Disk") {
    auto labels = planDisk({}, def).labels;
    if (def.Encrypt) {
      auto pass = def.PassPhrase.Get();
      if (!pass) return Unexpected(pass.error());
      labels.insert(labels.begin(), "NewCryptFS");
    }
    return labels;
  }
  if (def.Type == "SFTP") return planSFTP(def).labels;
  if (def.Type == "Azure") return planAzure(def).labels;
  return std::vector<std::string>{};
}

}  // namespace detail

}  // namespace vorn::node
