// Clang's thread-safety annotations, so the compiler checks what the
// "guarded by" comments claim: a lock class is a capability, a field names
// the lock that guards it, a routine names the lock it needs or takes.
// Checked in clang builds (-Wthread-safety); empty for other compilers.
#pragma once

#if defined(__clang__)
#define KOX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KOX_THREAD_ANNOTATION(x)
#endif

#define KOX_CAPABILITY(x) KOX_THREAD_ANNOTATION(capability(x))
#define KOX_SCOPED_CAPABILITY KOX_THREAD_ANNOTATION(scoped_lockable)
#define KOX_GUARDED_BY(x) KOX_THREAD_ANNOTATION(guarded_by(x))
#define KOX_PT_GUARDED_BY(x) KOX_THREAD_ANNOTATION(pt_guarded_by(x))
#define KOX_REQUIRES(...) KOX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KOX_ACQUIRE(...) KOX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KOX_RELEASE(...) KOX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KOX_TRY_ACQUIRE(...) KOX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KOX_EXCLUDES(...) KOX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KOX_NO_THREAD_SAFETY_ANALYSIS KOX_THREAD_ANNOTATION(no_thread_safety_analysis)
