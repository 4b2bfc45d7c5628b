// Allocations that Qt's font set-up leaves for the life of the process (fontconfig's parsed
// configuration), which LeakSanitizer reports at exit. Only those libraries are named: a leak
// with a frame of our own elsewhere still fails the run.

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n";
}
