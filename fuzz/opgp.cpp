// opgp.cpp — feeds the OpenPGP readers: the armor, the key packets, the signature packet and the
// encrypted message (session key, integrity-protected data, compression, literal data). The first
// byte chooses which file the rest of the input stands for: 0 an encrypted message, 1 a detached
// signature of a fixed document, 2 the private key, 3 the public key; the other files are the
// real ones of the fixed key pair in fuzz/corpus/opgp_keys/. Every read ends with a result or an
// error, never a fault.
//
// VORN_FUZZ_MAKE_SEEDS=1 makes a new key pair and the seeds (run once when the file forms change).
#include "utilz/opgp/opgp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_util.h"

namespace {

using namespace vorn::utilz::opgp;
using vorn::fuzz::Check;
namespace fs = std::filesystem;

std::string work;  // a private temporary folder of this run
std::string keys;  // the fixed key pair

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeAll(const std::string& p, std::string_view d) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(d.data(), static_cast<std::streamsize>(d.size()));
}

const char kDocument[] = "the fixed document that the seed signature signs\n";

void makeSeeds() {
  const std::string corpus = std::string(VORN_FUZZ_DATA) + "/opgp";
  fs::create_directories(keys);
  fs::create_directories(corpus);
  Check(!GenerateKeyFiles(keys, "fuzz", 2048), "cannot make the key pair");
  writeAll(work + "/doc", kDocument);
  Check(!EncryptFile(work + "/doc", work + "/msg", keys + "/fuzz.pubkey"), "cannot encrypt");
  Check(!SignFile(work + "/doc", work + "/sig", keys + "/fuzz.pubkey", keys + "/fuzz.privkey"), "cannot sign");
  const std::pair<char, std::string> seeds[] = {
      {0, work + "/msg"}, {1, work + "/sig"}, {2, keys + "/fuzz.privkey"}, {3, keys + "/fuzz.pubkey"}};
  for (const auto& [mode, file] : seeds)
    writeAll(corpus + "/seed" + std::to_string(int(mode)), std::string(1, mode) + readAll(file));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/vorn-fuzz-opgp-XXXXXX";
  Check(mkdtemp(tmpl) != nullptr, "cannot make a temporary folder");
  work = tmpl;
  keys = std::string(VORN_FUZZ_DATA) + "/opgp_keys";
  if (std::getenv("VORN_FUZZ_MAKE_SEEDS")) makeSeeds();
  writeAll(work + "/doc", kDocument);
  fs::copy_file(keys + "/fuzz.privkey", work + "/priv", fs::copy_options::overwrite_existing);
  fs::copy_file(keys + "/fuzz.pubkey", work + "/pub", fs::copy_options::overwrite_existing);
  Check(!SignFile(work + "/doc", work + "/sig", work + "/pub", work + "/priv"), "cannot sign with the fixed key");
  Check(!EncryptFile(work + "/doc", work + "/msg", work + "/pub"), "cannot encrypt to the fixed key");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string in = work + "/in", out = work + "/out";
  writeAll(in, rest);
  switch (data[0] % 4) {
    case 0:
      IgnoreError(DecryptFile(in, out, work + "/priv"),
                  "the fuzzer looks for crashes; a refused input is a valid outcome");
      break;
    case 1:
      IgnoreError(VerifyFileFrom(work + "/doc", in, work + "/pub"),
                  "the fuzzer looks for crashes; a refused input is a valid outcome");
      break;
    case 2:
      IgnoreError(DecryptFile(work + "/msg", out, in),
                  "the fuzzer looks for crashes; a refused input is a valid outcome");
      IgnoreError(SignFile(work + "/doc", work + "/sig2", work + "/pub", in),
                  "the fuzzer looks for crashes; a refused input is a valid outcome");
      break;
    default: {
      vorn::Error err = VerifyFileFrom(work + "/doc", work + "/sig", in);
      IgnoreError(EncryptFile(work + "/doc", work + "/msg2", in),
                  "the fuzzer looks for crashes; a refused input is a valid outcome");
      IgnoreError(err, "the fuzzer looks for crashes; a refused input is a valid outcome");
      break;
    }
  }
  ::unlink(out.c_str());
  return 0;
}
