// Locking annotations that clang's -Wthread-safety checks at compile time; other
// compilers see nothing.
//
//   Mutex mutex_;
//   std::deque<T> values_ GUARDED_BY(mutex_);
//   void drain() REQUIRES(mutex_);
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (a mutex); `name` appears in the diagnostics.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (RAII).
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)

// A member read or written only while the given lock is held.
#define GUARDED_BY(lock) THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target is reached only while the given lock is held.
#define PT_GUARDED_BY(lock) THREAD_ANNOTATION(pt_guarded_by(lock))

// A function that the caller must call with the lock held (REQUIRES) or not held (EXCLUDES).
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes the lock and returns holding it, or releases a held lock.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
