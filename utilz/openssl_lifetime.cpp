// openssl_lifetime.cpp — OpenSSL's process-wide state lives as long as the process.
//
// Left to itself, OpenSSL frees its global state (providers, algorithm tables, the thread-local
// keys) from an exit handler it registers on first use. Threads that outlive main — idle pool
// workers waiting out their linger, a link's closing frames, a stop still in flight — keep running
// while exit handlers run: one that uses OpenSSL after that handler reaches freed state, and one
// that merely ends after it loses its error queue for good, because the key that would have freed
// it is gone. Every program of the tree links this object, so the first OpenSSL call of the
// process, made here before any other static initialiser, turns that handler off; the operating
// system reclaims the memory when the process ends.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Priority 110: after the few hooks a test program places at the front, before every ordinary
// static initialiser (gRPC's, the libraries', the tree's own), none of which may touch OpenSSL
// first.
__attribute__((constructor(110))) void keepOpenSSLUntilExit() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    std::fputs("vorn: OpenSSL could not be initialised\n", stderr);
    std::abort();
  }
}

}  // namespace
