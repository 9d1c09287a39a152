// Clang's thread-safety attributes, so the compiler checks which lock guards which field and
// which helpers run with it held (clang -Wthread-safety; scripts/clang_check). Empty for other
// compilers. Use them with the lock types of base/mutex.h.
#pragma once

#if defined(__clang__)
#define ZUVO_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define ZUVO_THREAD_ANNOTATION_(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) ZUVO_THREAD_ANNOTATION_(capability(x))
// A type whose objects hold a lock for their lifetime (MutexLock and the like).
#define SCOPED_CAPABILITY ZUVO_THREAD_ANNOTATION_(scoped_lockable)

// A field read and written only with the lock held (shared for reads, exclusive for writes).
#define GUARDED_BY(x) ZUVO_THREAD_ANNOTATION_(guarded_by(x))
// A pointer whose pointee is guarded so.
#define PT_GUARDED_BY(x) ZUVO_THREAD_ANNOTATION_(pt_guarded_by(x))

// Lock order: this lock is taken before (after) the listed ones.
#define ACQUIRED_BEFORE(...) ZUVO_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZUVO_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// A function called with the locks held (exclusively, or at least shared).
#define REQUIRES(...) ZUVO_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZUVO_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// A function that takes or releases the locks and returns in that state.
#define ACQUIRE(...) ZUVO_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZUVO_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZUVO_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZUVO_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZUVO_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZUVO_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
// A function that must be called without the locks (it takes them itself).
#define EXCLUDES(...) ZUVO_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
// A function that checks at run time that the lock is held and tells the analysis so.
#define ASSERT_CAPABILITY(x) ZUVO_THREAD_ANNOTATION_(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ZUVO_THREAD_ANNOTATION_(assert_shared_capability(x))
// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(x) ZUVO_THREAD_ANNOTATION_(lock_returned(x))

// Turns the analysis off for one function; say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS ZUVO_THREAD_ANNOTATION_(no_thread_safety_analysis)
