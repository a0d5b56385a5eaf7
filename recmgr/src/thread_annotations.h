// thread_annotations.h - which lock guards what, written so that Clang's
// thread-safety analysis (-Wthread-safety) checks it at every access:
// GUARDED_BY on a field, REQUIRES on a function that expects its caller to
// hold a lock, ACQUIRE and RELEASE on what takes and lets go of one.
// Other compilers see nothing.
#ifndef RECMGR_THREAD_ANNOTATIONS_H
#define RECMGR_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define RECMGR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RECMGR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) RECMGR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY RECMGR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) RECMGR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) RECMGR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) RECMGR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) RECMGR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) RECMGR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RECMGR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS RECMGR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // RECMGR_THREAD_ANNOTATIONS_H
