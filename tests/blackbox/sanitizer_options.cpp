// Options of the address sanitizer for the black-box test program.
//
// Its tracking of dynamic TLS (the interceptor of __tls_get_addr) records garbage in a process
// forked from this program that dlopens the library there (the tests with a private /dev), and
// LeakSanitizer then crashes at that child's exit ("Tracer caught signal 11"), depending only on
// the layout of this program. Without the interceptor leak checking stays on everywhere; blocks of
// dynamic TLS are not scanned for pointers (the library's one thread_local holds a pointer it does
// not own).
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
