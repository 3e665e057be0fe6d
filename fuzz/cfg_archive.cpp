// cfg_archive.cpp — feeds the sealed archive reader (preamble, clear header, key derivation,
// XChaCha20-Poly1305, gzip with its 64 MiB limit) and the payload decoder with mutated archives.
// The seeds are snapshots sealed under the entropy text below. Pass-phrase archives are only
// split: their derivation may ask for up to 1 GiB, which is the reader's bound, not a finding.
// Every input either fails with one of the reader's errors or opens to at most 64 MiB of payload
// that the decoder reads or refuses; nothing else.
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/state.h"

using namespace vorn;
using namespace vorn::cfg;
using vorn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    cfg::detail::state().entropy.store(std::make_shared<const std::string>("fuzz entropy"));
    return true;
  }();
  (void)ready;
  const std::string archive(reinterpret_cast<const char*>(data), size);
  auto split = cfg::detail::splitArchive(archive);
  if (!split) {
    const Error& e = split.error();
    Check(e == ErrNotAnArchive || e == ErrArchiveTooNew || e == ErrArchiveTooLarge, "split error", e.Message());
    return 0;
  }
  Check(split->headerBytes.size() + split->body.size() + ArchivePreambleSize == size, "split sizes");
  if (split->header.kdf != ArchiveKDFEntropy) return 0;
  auto opened = OpenArchive(archive, "");
  if (!opened) {
    const Error& e = opened.error();
    Check(e == ErrNotAnArchive || e == ErrArchiveWrongKey || e == ErrArchiveTooLarge ||
              e.Message().rfind("could not decompress the archive payload: ", 0) == 0,
          "open error", e.Message());
    return 0;
  }
  Check(opened->payload.size() <= MaxArchiveSize, "payload within the limit");
  ArchivePayload p;
  IgnoreError(utilz::DecodeJSON(opened->payload, p),
              "the fuzzer looks for crashes; a refused input is a valid outcome");
  return 0;
}
