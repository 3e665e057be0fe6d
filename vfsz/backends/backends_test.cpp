// backends_test.cpp — the built-in list as every layer finds it, the registry's refusals, and each
// descriptor's own reading of its storage's errors.
#include "vfsz/backends/backends.h"

#include <gtest/gtest.h>

#include "cloud/http.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/sftpfs/sftp_fs.h"

namespace vorn::backends {
namespace {

TEST(Backends, BuiltInTypesAreFoundByTheirExactWord) {
  const vfsz::BackendRegistry& r = Registry();
  EXPECT_EQ(r.Types(), (std::vector<std::string>{"Disk", "SFTP", "S3", "Azure", "GCP"}));
  struct Row {
    const char* type;
    bool known;
    bool payloadRequired;
    bool hostFolder;
  };
  // The last six rows are near misses: wrong case, another name, an empty word, a leading space.
  // Their two trailing flags are not compared, since the loop leaves an unknown type early.
  const Row rows[] = {
      {"Disk", true, false, true},  {"SFTP", true, false, false},   {"S3", true, true, false},
      {"Azure", true, true, false}, {"GCP", true, true, false},     {"disk", false, false, false},
      {"s3", false, false, false},  {"GCS", false, false, false},   {"VORN", false, false, false},
      {"", false, false, false},    {" Disk", false, false, false},
  };
  for (const Row& row : rows) {
    const vfsz::BackendDescriptor* d = r.Find(row.type);
    // Stops the test when a known type is missing, so the checks further down never use a null
    // descriptor.
    ASSERT_EQ(d != nullptr, row.known) << row.type;
    if (!d) {
      // Find reports an unknown type as null, Lookup as an error that must match the sentinel and
      // also carry the code Invalid.
      auto err = r.Lookup(row.type);
      ASSERT_FALSE(err.has_value()) << row.type;
      EXPECT_TRUE(Is(err.error(), vfsz::ErrUnknownVFSType)) << row.type;
      EXPECT_EQ(Code(err.error()), ErrorCode::Invalid) << row.type;
      continue;
    }
    EXPECT_EQ(d->type, row.type);
    EXPECT_EQ(d->payloadRequired, row.payloadRequired) << row.type;
    EXPECT_EQ(d->hostFolder, row.hostFolder) << row.type;
    EXPECT_TRUE(d->buildNode && d->buildScript && d->explain) << row.type;
  }
  EXPECT_EQ(r.UnknownVFSType("disk").Message(),
            "vfsz: unknown VFS type \"disk\" (known types: Disk, SFTP, S3, Azure, GCP)");
}

TEST(Backends, AddRefusesEmptyAndTakenTypesAndRemoveForgets) {
  // A registry of its own keeps "Tape" out of the shared list that the other tests compare.
  vfsz::BackendRegistry r;
  vfsz::BackendDescriptor d;
  // Add returns an Error, which is true when set: EXPECT_TRUE here means the type was refused.
  EXPECT_TRUE(r.Add(d));  // no type
  d.type = "Tape";
  EXPECT_FALSE(r.Add(d));
  Error again = r.Add(d);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "vfsz: the VFS type \"Tape\" is registered already");
  // The refused second Add must not leave a second entry.
  EXPECT_EQ(r.Types(), std::vector<std::string>{"Tape"});
  r.Remove("Tape");
  EXPECT_EQ(r.Find("Tape"), nullptr);
  EXPECT_TRUE(Registry().Add(localfs::Descriptor()));  // a built-in type cannot be registered twice
}

// Each store explains only its own errors: the rows' error reaches exactly the named store.
TEST(Backends, EachStoreExplainsOnlyItsOwnErrors) {
  auto http = [](std::string service, int status, std::string code) {
    return cloud::MakeHTTPError(std::move(service), cloud::HTTPError{status, std::move(code), "m", "GET", "http://x"});
  };
  struct Row {
    const char* name;
    Error err;
    const char* store;  // "" when no store claims it
    vfsz::ProbePhase phase;
  };
  // Rows with an empty code can be settled by the status alone. The Azure row has a listed code,
  // so it is settled before the 403 is looked at.
  const Row rows[] = {
      {"S3 code", http("s3", 403, "AccessDenied"), "S3", vfsz::ProbePhase::OpenRoot},
      {"S3 status", http("s3", 401, ""), "S3", vfsz::ProbePhase::Authenticate},
      {"Azure code", http("azure", 403, "AuthenticationFailed"), "Azure", vfsz::ProbePhase::Authenticate},
      {"GCS status", http("googleapi:", 404, ""), "GCP", vfsz::ProbePhase::OpenRoot},
      {"SFTP host key", sftpfs::ErrHostKeyMismatch, "SFTP", vfsz::ProbePhase::Connect},
      {"share breaker", vfsz::ErrStorageEndpointUnavailable, "Disk", vfsz::ProbePhase::Connect},
      {"plain error", Error::New("odd"), "", vfsz::ProbePhase::None},
  };
  for (const Row& row : rows) {
    // Seven errors go through five descriptors, 35 calls in all, and each of the first six errors
    // may be claimed once.
    for (const vfsz::BackendDescriptor* d : Registry().All()) {
      // No row expects Build, so a store that merely hands back the caller's phase fails the phase
      // check.
      auto e = d->explain(row.err, vfsz::ProbePhase::Build);
      // No type equals "", so the plain error must be declined by every store and its phase None
      // is never compared.
      EXPECT_EQ(e.has_value(), d->type == row.store) << row.name << " by " << d->type;
      if (e) {
        EXPECT_EQ(e->phase, row.phase) << row.name;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::backends
