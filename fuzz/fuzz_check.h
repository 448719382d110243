// CHECK(cond): a fuzz target's invariant; when it does not hold, names it and aborts, which
// libFuzzer reports as a finding with the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                                     \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)
