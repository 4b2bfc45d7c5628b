#pragma once
// Per-thread clean-up for the threads Foundation starts (worker pools, network loops).
//
// A library that keeps state per thread (OpenSSL's error queue and random generator, say)
// registers a hook here; every pool and loop thread runs the hooks as it ends, so that state
// is released by its own thread instead of being left to the process's exit. The process-wide
// pools and loops are stopped and joined at exit (one exit handler, registered by the first of
// a hook or a process-wide pool), before the exit-time clean-up of a library that registered
// its hook first thing (after its own initialisation, before main: exit handlers run in the
// reverse order of registration); a thread still busy after a short bound is left running.
//
// Foundation itself links no such library: the library's own module registers its hook.

namespace Foundation {

using ThreadExitHook = void (*)();

// Adds `hook` once (a second registration of the same hook is ignored); thread-safe. At most
// a few hooks: registration fails (false) when the table is full.
bool addThreadExitHook(ThreadExitHook hook);

} // namespace Foundation
