// thread_annotations.h — which lock guards which data, in a form clang checks (-Wthread-safety).
//
// A member that a mutex guards says so with GUARDED_BY(mu_) (PT_GUARDED_BY for what a pointer
// points to); a function that must be called with a lock held says REQUIRES(mu_), one that takes the
// lock itself EXCLUDES(mu_). The lock types that carry these checks are in base/mutex.h: the
// standard library's std::mutex has no capability attribute under libstdc++, so the analysis cannot
// see it. Under g++ every macro expands to nothing. Abseil's headers (through gRPC's) define some of
// the same names with the same meaning; where they came first, theirs stand.
#pragma once

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (CAPABILITY) or an object that holds one for its lifetime (SCOPED_CAPABILITY).
#define CAPABILITY(x) VORN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)

// Data read or written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) VORN_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) VORN_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// Locks taken in this order only.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) VORN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) VORN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

// What a function needs held on entry (REQUIRES), must not hold (EXCLUDES), takes or lets go.
#define REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VORN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VORN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VORN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VORN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VORN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VORN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VORN_THREAD_ANNOTATION(lock_returned(x))

// A function the analysis cannot follow (a lock handed between threads); say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS VORN_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
