// Clang's thread-safety attributes, so a field says which lock guards it
// and clang's -Wthread-safety can check the rule. They expand to nothing for
// compilers that do not know them (g++ builds the product).
//
//   std::mutex mu;
//   int offline KV_GUARDED_BY(mu) = 0;
//
// std::mutex and std::lock_guard carry no capability attributes in
// libstdc++, so the analysis itself stays off; the attribute still keeps the
// lock rule next to the field, where a reader looks for it.
#pragma once

#if defined(__clang__)
#define KV_THREAD_ATTR(x) __attribute__((x))
#else
#define KV_THREAD_ATTR(x)
#endif

// The field is read and written only with the named lock held.
#define KV_GUARDED_BY(m) KV_THREAD_ATTR(guarded_by(m))
// The data the pointer points to is guarded by the named lock.
#define KV_PT_GUARDED_BY(m) KV_THREAD_ATTR(pt_guarded_by(m))
// The function must be called with the named lock held.
#define KV_REQUIRES(...) KV_THREAD_ATTR(requires_capability(__VA_ARGS__))
// The function takes the named lock itself: callers must not hold it.
#define KV_EXCLUDES(...) KV_THREAD_ATTR(locks_excluded(__VA_ARGS__))
// Locks must be taken in this order.
#define KV_ACQUIRED_BEFORE(...) KV_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define KV_ACQUIRED_AFTER(...) KV_THREAD_ATTR(acquired_after(__VA_ARGS__))
// Opts one function out of the analysis (a documented exception to the rule).
#define KV_NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ATTR(no_thread_safety_analysis)
