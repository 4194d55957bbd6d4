#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run with a message when an invariant of a fuzz target fails; both
// libFuzzer and the replay driver then report the input.
#define TAMSOR_FUZZ_CHECK(condition)                                                           \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
