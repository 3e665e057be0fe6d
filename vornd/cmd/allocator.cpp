// allocator.cpp — the settings of jemalloc, the node's allocator, read by jemalloc before the
// first allocation. Linked into vornd only when jemalloc is (not in the sanitizer and fuzz
// builds, whose sanitizers bring an allocator of their own).
//
// The node is a long-running server with 100 to 200 threads, most of them short bursts of work
// on gRPC, HTTP, script and storage pools. glibc's allocator gives such a process up to eight
// arenas per core and returns freed pages only from the top of each heap, so freed memory stays
// resident and the footprint climbs for hours. jemalloc's arenas return unused pages to the
// system after a decay time; the settings:
// - background_thread: the decay is run by jemalloc's own thread, also while the node is idle,
//   not only when a thread happens to allocate or free;
// - dirty_decay_ms:5000, muzzy_decay_ms:0: freed pages go back within about 5 s, in one step;
// - narenas:8: at most 8 arenas whatever the core count (4 per core by default), so that free
//   memory is not spread over many arenas; the thread caches keep the common paths off their locks.
// MALLOC_CONF in the environment still changes any of these (read after this string).
extern "C" {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,readability-identifier-naming)
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,narenas:8";
}
