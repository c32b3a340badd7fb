// A small library that the unload child loads after the library under test: the C library
// finalizes it after that one, so its destructor runs once the library's unloading has ended,
// whereas the program's own destructors and exit handlers all run before the unloading. It calls
// the one function the child handed it, so that the child can look at what the unloading left
// behind.
#include <atomic>

namespace {
std::atomic<void (*)()> g_after{nullptr};

__attribute__((destructor)) void AfterLaterLibraries() {
    if (void (*after)() = g_after.load()) after();
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void RunAfterLaterLibraries(void (*after)()) { g_after = after; }
