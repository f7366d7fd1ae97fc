// Lock annotations for clang's -Wthread-safety: they say which lock guards a field
// (GUARDED_BY) and which lock a function needs or takes (REQUIRES, ACQUIRE, RELEASE), and clang
// checks every access at compile time. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define LANVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LANVEX_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(x) LANVEX_THREAD_ANNOTATION(capability(x))
// On a class: an RAII guard that holds the lock from construction to destruction.
#define SCOPED_CAPABILITY LANVEX_THREAD_ANNOTATION(scoped_lockable)

// On a field: read or written only while holding the lock (PT_: the data it points to).
#define GUARDED_BY(x) LANVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LANVEX_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: the caller holds the lock (exclusively / at least for reading) / must not.
#define REQUIRES(...) LANVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LANVEX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) LANVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes / gives back the lock and returns with it held / free.
#define ACQUIRE(...) LANVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LANVEX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LANVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LANVEX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The first argument is the return value that means "taken".
#define TRY_ACQUIRE(...) LANVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function returning a lock: which lock it is (so callers' guards name it).
#define RETURN_CAPABILITY(x) LANVEX_THREAD_ANNOTATION(lock_returned(x))

// On a function whose locking the analysis cannot follow (a lock handed between functions, as in
// LockList / UnlockList); say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS LANVEX_THREAD_ANNOTATION(no_thread_safety_analysis)
