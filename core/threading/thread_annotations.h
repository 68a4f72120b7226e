/* SPDX-License-Identifier: MIT */
// Clang thread-safety attributes. Under GCC they expand to nothing; the clang
// build with -Wthread-safety checks that every guarded member is touched only
// with its mutex held and that no function that takes a core lock is entered
// with one already held.
#pragma once

#if defined(__clang__)
#define VRV_TSA(x) __attribute__((x))
#else
#define VRV_TSA(x)
#endif

#define CAPABILITY(x) VRV_TSA(capability(x))
#define SCOPED_CAPABILITY VRV_TSA(scoped_lockable)
#define GUARDED_BY(x) VRV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VRV_TSA(pt_guarded_by(x))
#define REQUIRES(...) VRV_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VRV_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VRV_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VRV_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VRV_TSA(no_thread_safety_analysis)
