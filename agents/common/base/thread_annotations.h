// Clang's thread-safety annotations. Under clang with -Wthread-safety the
// compiler checks that every member marked GUARDED_BY(mu) is touched only with
// mu held, and that functions marked REQUIRES(mu) are called so; under other
// compilers the macros are empty.
#pragma once

#if defined(__clang__)
#define AGENT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AGENT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) AGENT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY AGENT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) AGENT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) AGENT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) AGENT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) AGENT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) AGENT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) AGENT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) AGENT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) AGENT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) AGENT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) AGENT_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) AGENT_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS AGENT_THREAD_ANNOTATION(no_thread_safety_analysis)
