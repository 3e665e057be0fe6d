// pgp_funcs.cpp — the OpenPGP family (step 9 of the install order): five logged wrappers over the
// shared OpenPGP file routines. Each writes one trace start line, one result line (error on
// failure, debug on success) and one trace exit line, and answers a boolean; nothing throws.
#include "base/format.h"
#include "utilz/opgp/opgp.h"
#include "zeltan/internal/run_config.h"

namespace vorn::zeltan::internal {
namespace {

struct PGPLines {
  const char* fn;
  const char* start;
  const char* failed;
  const char* succeeded;
  const char* exit;
};

bool logged(const jsEngine& e, const PGPLines& l, const std::string& first, const std::function<Error()>& call) {
  e.logTrace(l.fn, Sprintf(l.start, first));
  Error err = call();
  bool ok = !err;
  if (err)
    e.logError(l.fn, Sprintf(l.failed, first, ErrorText(err)));
  else
    e.logDebug(l.fn, Sprintf(l.succeeded, first));
  e.logTrace(l.fn, l.exit);
  return ok;
}

}  // namespace

void initOpenPGPFuncs(jsEngine& e, Runtime& rt) {
  namespace pgp = utilz::opgp;
  rt.SetFunction("GeneratePGPKeys", [&e](Args& a) -> Value {
    std::string name = a.Text(0), folder = a.Text(1);
    int64_t bits = a.Int(2);
    static const PGPLines l{"GeneratePGPKeys", "generating PGP key-pair: %s",
                            "failed to generate PGP key-pair: %s [%s]", "PGP key-pair successfully generated: %s",
                            "PGP key generation function exit [done]"};
    // The script names the key first and the folder second; the routine takes them the other way.
    return logged(e, l, name, [&] {
      // Sizes beyond an int are refused by the routine's own range check.
      int b = bits < 0 || bits > (1 << 20) ? -1 : static_cast<int>(bits);
      return pgp::GenerateKeyFiles(folder, name, b);
    });
  });
  rt.SetFunction("PGPEncryptFile", [&e](Args& a) -> Value {
    std::string in = a.Text(0), out = a.Text(1), pub = a.Text(2);
    static const PGPLines l{"PGPEncryptFile", "encrypting file: %s", "failed to encrypt file: %s [%s]",
                            "file successfully encrypted: %s", "PGP encryption function exit [done]"};
    return logged(e, l, in, [&] { return pgp::EncryptFile(in, out, pub); });
  });
  rt.SetFunction("PGPDecryptFile", [&e](Args& a) -> Value {
    std::string in = a.Text(0), out = a.Text(1), priv = a.Text(2);
    static const PGPLines l{"PGPDecryptFile", "decrypting file: %s", "failed to decrypt file: %s [%s]",
                            "file successfully decrypted: %s", "PGP decryption function exit [done]"};
    return logged(e, l, in, [&] { return pgp::DecryptFile(in, out, priv); });
  });
  rt.SetFunction("PGPSignFile", [&e](Args& a) -> Value {
    std::string in = a.Text(0), sig = a.Text(1), pub = a.Text(2), priv = a.Text(3);
    static const PGPLines l{"PGPSignFile", "signing file: %s", "failed to sign file: %s [%s]",
                            "file successfully signed: %s", "PGP sign function exit [done]"};
    return logged(e, l, in, [&] { return pgp::SignFile(in, sig, pub, priv); });
  });
  rt.SetFunction("PGPVerifyFile", [&e](Args& a) -> Value {
    std::string in = a.Text(0), sig = a.Text(1), pub = a.Text(2);
    static const PGPLines l{"PGPVerifyFile", "verifying signature for: %s",
                            "signature verification failed for: %s [%s]", "signature verified successfully for: %s",
                            "PGP verify function exit [done]"};
    return logged(e, l, in, [&] { return pgp::VerifyFileFrom(in, sig, pub); });
  });
}

}  // namespace vorn::zeltan::internal
