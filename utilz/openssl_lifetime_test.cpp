// A thread that outlives main and uses OpenSSL while the exit handlers run finds a working library,
// and what it held is freed when it ends.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<bool> armed{false};     // the exit check runs only in the death test's own process
std::atomic<bool> started{false};   // the late thread holds OpenSSL state of its own
std::atomic<bool> released{false};  // the exit handlers have reached the last one
std::atomic<bool> ended{false};     // the late thread is done with OpenSSL
std::atomic<bool> digestFailed{false};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Registered from the program's pre-initialisation array, before any library's initialiser can
// touch OpenSSL, so this handler runs after every exit handler OpenSSL could have registered: it
// lets the late thread go, waits for it to end, and then asks the library whether it was torn down
// meanwhile (a library cleaned up refuses to start again).
void registerLastExitHandler(int, char**, char**) {
  std::atexit([] {
    if (!armed) return;
    released = true;
    while (!ended) sleepMs(1);
    sleepMs(50);  // the thread's own end (its thread-local destructors) follows its last store
    if (digestFailed) _exit(4);
    if (OPENSSL_init_crypto(0, nullptr) != 1) _exit(3);
    // Returning lets the leak checker of a sanitizer build look for a lost per-thread error queue.
  });
}
using preinitFn = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] const preinitFn registerLastExitHandlerEntry = registerLastExitHandler;

TEST(OpenSSLLifetime, AThreadThatOutlivesMainFindsTheLibraryWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with this file's exit handler
  EXPECT_EXIT(
      {
        armed = true;
        std::thread([] {
          ERR_clear_error();  // this thread now holds an error queue of its own
          started = true;
          while (!released) sleepMs(1);
          unsigned char md[EVP_MAX_MD_SIZE];
          unsigned int n = 0;
          digestFailed = EVP_Digest("late", 4, md, &n, EVP_sha256(), nullptr) != 1 || n != 32;
          ended = true;
        }).detach();  // detach: the subject of the test, a thread that outlives main
        while (!started) sleepMs(1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
