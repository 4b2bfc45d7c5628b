#pragma once

// Declares a thread_local whose destructor runs when its own thread ends (for the main thread,
// at exit). Only its thread reads it, so unlike a static it is never destroyed under a reader;
// clang's -Wexit-time-destructors, which guards the statics, cannot tell the two apart:
//   SONAVEL_THREAD_OWNED(thread_local std::vector<std::uint8_t> buffer);
#if defined(__clang__)
#define SONAVEL_THREAD_OWNED(...)                                                                                      \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wexit-time-destructors\"")                   \
        __VA_ARGS__ _Pragma("clang diagnostic pop")
#else
#define SONAVEL_THREAD_OWNED(...) __VA_ARGS__
#endif
