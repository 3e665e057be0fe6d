/*
 * Builds a throwaway certificate set by running openssl commands in a temporary folder, then loads
 * the resulting PEM files into memory. Extension files are written first, the commands run in
 * signing order, and the pairs are assembled last from what is on disk. The first command that
 * fails ends the whole set with an error.
 */
#include "tests/fakehead/certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/file_io.h"

namespace vorn::fakehead {

namespace {
std::string readFile(const std::string& p) { return platform::ReadFile(p).value_or(std::string()); }

// The cd lets the commands use bare file names. Their output is discarded, so the error can name
// only the command that failed.
Error run(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) return Errorf("test certificates: %s failed", cmd);
  return {};
}

// The temporary stream closes at the end of the statement, so the text is on disk before openssl
// reads it.
void writeFile(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
}  // namespace

Result<TestCerts> MakeTestCerts() {
  TestCerts t;
  t.folder = std::make_shared<const testsupport::TempDir>("vorn-certs");
  t.dir = t.folder->path();
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  writeFile(t.Path("ca.ext"), "basicConstraints=critical,CA:true\nsubjectKeyIdentifier=hash\n");
  writeFile(t.Path("head.ext"), "basicConstraints=CA:false\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
  writeFile(t.Path("auto.ext"),
            "basicConstraints=CA:false\nsubjectAltName=DNS:autotls.vorn-head.invalid,IP:127.0.0.1\n");
  writeFile(t.Path("node.ext"), "basicConstraints=CA:false\n");
  // Each row holds the name, the extension file and the days of validity; -1 puts the end date in
  // the past, which makes that leaf expired.
  const std::string leafs[][3] = {{"head", "head.ext", "30"},
                                  {"auto", "auto.ext", "30"},
                                  {"expired", "head.ext", "-1"},
                                  {"node", "node.ext", "30"}};
  // The order matters: each signing command needs the certificate and key made by an earlier one,
  // and the leaves added below need the intermediate.
  std::vector<std::string> cmds = {
      "openssl req -x509 " + key +
          " -keyout ca.key -out ca.pem -subj /CN=test-ca -days 30 -addext "
          "basicConstraints=critical,CA:true",
      "openssl req " + key + " -keyout inter.key -out inter.csr -subj /CN=test-inter",
      "openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out inter.pem -days 30" +
          std::string(" -extfile ca.ext"),
      "openssl req -x509 " + key + " -keyout foreignca.key -out foreignca.pem -subj /CN=foreign-ca -days 30",
      "openssl req " + key + " -keyout foreign.key -out foreign.csr -subj /CN=foreign-head",
      "openssl x509 -req -in foreign.csr -CA foreignca.pem -CAkey foreignca.key -CAcreateserial -out foreign.pem" +
          std::string(" -days 30 -extfile head.ext"),
  };
  for (const auto& l : leafs) {
    cmds.push_back("openssl req " + key + " -keyout " + l[0] + ".key -out " + l[0] + ".csr -subj /CN=" + l[0]);
    cmds.push_back("openssl x509 -req -in " + l[0] + ".csr -CA inter.pem -CAkey inter.key -CAcreateserial -out " +
                   l[0] + ".pem -days " + l[2] + " -extfile " + l[1]);
  }
  for (const auto& c : cmds)
    if (Error err = run(t.dir, c)) return Unexpected(err);
  t.caPEM = readFile(t.Path("ca.pem"));
  t.interPEM = readFile(t.Path("inter.pem"));
  t.foreignCAPEM = readFile(t.Path("foreignca.pem"));
  // Needs interPEM to be loaded already, since a chain is the leaf's PEM followed by the
  // intermediate's.
  auto pair = [&](const std::string& name, bool chain) {
    CertPair p;
    p.leaf = readFile(t.Path(name + ".pem"));
    p.cert = chain ? p.leaf + t.interPEM : p.leaf;
    p.key = readFile(t.Path(name + ".key"));
    writeFile(t.Path(name + "-chain.pem"), p.cert);
    return p;
  };
  t.head = pair("head", true);
  t.autoHead = pair("auto", true);
  t.expiredHead = pair("expired", true);
  t.node = pair("node", true);
  // Signed directly by the unrelated CA, so there is no intermediate to add.
  t.foreign = pair("foreign", false);
  return t;
}

}  // namespace vorn::fakehead
