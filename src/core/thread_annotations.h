// Which lock guards which field, written where the field is declared.
// Under Clang (-Wthread-safety) the annotations are checked; under GCC they
// compile away and only document. std::mutex carries no capability
// attribute in libstdc++, so even Clang checks little today: the marks are
// first of all for the reader.
#pragma once

#if defined(__clang__)
#define BRASK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRASK_THREAD_ANNOTATION(x)
#endif

// The field may be read or written only with `lock` held.
#define GUARDED_BY(lock) BRASK_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer points to may be used only with `lock` held.
#define PT_GUARDED_BY(lock) BRASK_THREAD_ANNOTATION(pt_guarded_by(lock))
// The function must be called with `...` held.
#define REQUIRES(...) BRASK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function must be called without `...` held (it takes it).
#define EXCLUDES(...) BRASK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// `a` is always taken before `...` when both are held.
#define ACQUIRED_BEFORE(...) BRASK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
