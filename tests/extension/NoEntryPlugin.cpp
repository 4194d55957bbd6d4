// A shared library that is not a plug-in: it lacks the provider entry point.
extern "C" __attribute__((visibility("default"))) int NotAPluginEntry(void) {
    return 0;
}
