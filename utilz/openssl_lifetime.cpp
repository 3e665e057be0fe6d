// openssl_lifetime.cpp — OpenSSL's process-wide state lives as long as the process.
//
// Left to itself, OpenSSL frees its global state (providers, algorithm tables, the thread-local
// keys) from an exit handler it registers on first use. Threads that outlive main — idle pool
// workers waiting out their linger, a link's closing frames, a stop still in flight — keep running
// while exit handlers run: one that uses OpenSSL after that handler reaches freed state, and one
// that merely ends after it loses its error queue for good, because the key that would have freed
// it is gone. Every program of the tree links this object, so the first OpenSSL call of the
// process, made here, turns that handler off; the operating system reclaims the memory when the
// process ends.
//
// The call sits in the program's pre-initialisation array, which the dynamic loader runs before the
// initialisers of any shared library: some of those (the HTTP server library's) initialise OpenSSL
// from their own static constructors, and whoever calls first decides whether the handler exists.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace {

void keepOpenSSLUntilExit(int, char**, char**) {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
    std::fputs("vorn: OpenSSL could not be initialised\n", stderr);
    std::abort();
  }
}

// The loader calls each entry of the array with the program's argc, argv and environment.
using preinitFn = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] const preinitFn keepOpenSSLUntilExitEntry = keepOpenSSLUntilExit;

}  // namespace
