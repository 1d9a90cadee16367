// Defaults of the AddressSanitizer runtime for every test program of a
// sanitized build (-DOSTREL_SANITIZE=ON); ASAN_OPTIONS still overrides them.
//
// Freed memory waits in a quarantine before it is reused, so that a use
// after free is caught; by default the quarantine holds 256 MB, which would
// hide what the tests that bound a process's memory measure. 16 MB still
// catches a use shortly after the free.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif
