// Clang thread-safety annotations. Under clang with -Wthread-safety the compiler checks that
// guarded members are touched only with their lock held; other compilers ignore them.
#pragma once

#if defined(__clang__)
#define VL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VL_THREAD_ANNOTATION(x)
#endif

#define VL_GUARDED_BY(x) VL_THREAD_ANNOTATION(guarded_by(x))
#define VL_PT_GUARDED_BY(x) VL_THREAD_ANNOTATION(pt_guarded_by(x))
#define VL_REQUIRES(...) VL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VL_EXCLUDES(...) VL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VL_CAPABILITY(x) VL_THREAD_ANNOTATION(capability(x))
#define VL_SCOPED_CAPABILITY VL_THREAD_ANNOTATION(scoped_lockable)
#define VL_ACQUIRE(...) VL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VL_RELEASE(...) VL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VL_TRY_ACQUIRE(...) VL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
