// Marks a hand-off of an object from one thread to another through a library whose locks
// ThreadSanitizer cannot see (GLib's main loops): the sender calls handOver before queueing
// it, the receiver takeOver before using it. Nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
inline void handOver(void* object) { __tsan_release(object); }
inline void takeOver(void* object) { __tsan_acquire(object); }
#else
inline void handOver(void*) {}
inline void takeOver(void*) {}
#endif
