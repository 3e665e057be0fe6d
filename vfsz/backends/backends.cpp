// backends.cpp — the one list of built-in storage back ends.
#include "vfsz/backends/backends.h"

#include <cstdlib>

#include "vfsz/azurefs/azure_fs.h"
#include "vfsz/gcsfs/gcs_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/sftpfs/sftp_fs.h"

namespace vorn::backends {

namespace {

vfsz::BackendRegistry* builtIn() {
  auto* r = new vfsz::BackendRegistry();  // lives as long as the process: back ends are built until exit
  for (auto* descriptor :
       {&localfs::Descriptor, &sftpfs::Descriptor, &s3fs::Descriptor, &azurefs::Descriptor, &gcsfs::Descriptor}) {
    // Two built-in back ends of one type are a programming error, found by the first test run.
    if (r->Add(descriptor())) std::abort();
  }
  return r;
}

}  // namespace

vfsz::BackendRegistry& Registry() {
  static vfsz::BackendRegistry* r = builtIn();
  return *r;
}

}  // namespace vorn::backends
