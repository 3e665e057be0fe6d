// records.h — a configuration of n records in each of the five record collections (remote
// endpoints, certificates, VFS definitions, scripts, administrators), stored through the model
// into the configuration that is open, for the benchmarks of the archives and of what carries them.
#pragma once

#include <string>

#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::benchcfg {

inline std::string num(int i) { return std::to_string(10000 + i); }

// fillRecords stores n records in each collection. With linked, every VFS definition names its
// endpoint (a running node would then dial them all); without, the definitions stand alone.
inline void fillRecords(int n, bool linked = true) {
  auto made = [] {
    cfg::CertificateRequest r;
    r.CommonName = "node.example";
    r.Algo = "P256";
    r.Hosts = {"node.example"};
    r.Sanitize();
    return *r.NewSelfSignedCert();
  }();
  cfg::PasswordType hashed;
  IgnoreError(hashed.Set("an administrator's password", "strong"),
              "benchmark set-up: the tests check this call; a failure shows in the figures");
  for (int i = 0; i < n; ++i) {
    IgnoreError(
        cfg::RemoteEndpoint{"ep-" + num(i), "head-" + num(i) + ".example:7000", std::nullopt, "notes"}.Save(false),
        "benchmark set-up: the tests check this call; a failure shows in the figures");
    cfg::Certificate c = made;
    c.ID = "cert-" + num(i);
    IgnoreError(c.Save(false), "benchmark set-up: the tests check this call; a failure shows in the figures");
    cfg::VFSConfig v;
    v.ID = "vfs-" + num(i);
    v.Name = "bucket " + num(i);
    v.Type = "S3";
    v.Target = "s3://bucket-" + num(i) + "/data";
    v.TargetPayload = R"({"accessKeyId":"AKIAEXAMPLE)" + num(i) + R"(","secretAccessKey":"wJalrXUtnFEMI/K7MDENG)" +
                      num(i) + R"(","region":"eu-central-1"})";
    v.Encrypt = true;
    v.PassPhrase = cfg::Secret{"Plain", "a pass phrase of some length " + num(i)};
    v.Permissions = {"DirList", "FileGet", "FilePut"};
    if (linked) v.RemoteEndpointIDs = {"ep-" + num(i)};
    IgnoreError(v.Save(false), "benchmark set-up: the tests check this call; a failure shows in the figures");
    IgnoreError(cfg::Script{"script-" + num(i), "script " + num(i), "",
                            std::string(400, 'x') + "function run() { return " + num(i) + "; }"}
                    .Save(),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
    cfg::Admin a;
    a.ID = "admin-" + num(i);
    a.Password = hashed;
    a.Status = "Enabled";
    a.AuthenticatorType = "GoogleAuthenticator";
    a.AuthenticatorSecret = cfg::Secret{"Plain", "JBSWY3DPEHPK3PXP"};
    IgnoreError(a.Save(false), "benchmark set-up: the tests check this call; a failure shows in the figures");
  }
}

}  // namespace vorn::benchcfg
