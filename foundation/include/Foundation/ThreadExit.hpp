#pragma once
// Per-thread clean-up for the threads Foundation starts (worker pools, network loops), and the
// order of the process's exit.
//
// A library that keeps state per thread (OpenSSL's error queue and random generator, say)
// registers a hook here; every pool and loop thread runs the hooks as it ends, so that state
// is released by its own thread instead of being left to the process's exit.
//
// Such a library must not tear itself down at exit while one of these threads may still be
// ending: its clean-up would free what the thread's hooks (or its own per-thread destructors)
// are still using. So it hands that clean-up over here and turns off its own exit handler. At
// exit Foundation stops the process-wide pools and loops, waits (bounded) for their threads and
// for those of pools and loops released on one of their own threads, and then runs the
// clean-ups, in the reverse order of registration, only if none of its threads is left
// running; otherwise they are left undone and the process's end reclaims what they would have
// freed. The exit handler is registered by the first hook, process-wide pool or loop, or thread
// left to end on its own; exit handlers and static destructors registered before it run after
// it. quick_exit and _exit run neither it nor the libraries' clean-ups, so nothing overlaps.
//
// So a registered clean-up may be skipped: it is left undone whenever one of Foundation's
// threads is still running at exit (and, like every exit handler, it is not run at all by
// quick_exit, _exit or a crash). None may flush data, write a file or do anything else that the
// program's outcome depends on: a clean-up only gives back what the process's end reclaims
// anyway (memory, per-thread state). Data is flushed where it is written.
//
// Foundation itself links no such library: the library's own module registers its hook.

namespace Foundation {

using ThreadExitHook = void (*)();

// Adds `hook` once (a second registration of the same hook is ignored) and, when given, the
// library's process-wide `cleanup`, run at exit as described above; thread-safe. At most a few
// of each: registration fails (false) when a table is full.
bool addThreadExitHook(ThreadExitHook hook, ThreadExitHook cleanup = nullptr);

} // namespace Foundation
