// Defaults of the address sanitizer's runtime for the black-box tests (the environment's
// ASAN_OPTIONS still come first).
//
// The loaded library keeps a thread-local variable. Depending on how the program's thread-local
// storage is laid out, the runtime's tracking of __tls_get_addr records a bogus range for that
// block, and the leak check at the end of a forked child (the serial tests) then crashes reading
// it ("Tracer caught signal 11"). Without that tracking the leak check scans thread-local
// storage as part of the threads' static blocks, which is all the library needs.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
