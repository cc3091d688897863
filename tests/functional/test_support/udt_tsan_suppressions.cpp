// libudt is a prebuilt library without ThreadSanitizer instrumentation: its own threads share
// buffers under synchronisation that TSan cannot see (reports show only libudt frames and the
// libc calls it makes). Reports inside it are suppressed; our code around it stays checked.

// The run-time library looks the hook up in the executable's dynamic symbols: it stays visible
// although the project builds with hidden symbols.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libudt.so\n"
        "race:libudt.so\n"
        "mutex:libudt.so\n"
        "deadlock:libudt.so\n";
}
