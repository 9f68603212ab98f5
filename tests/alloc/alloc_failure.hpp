// Allocation failure injection for a test binary: count allocations, fail a chosen one.
#pragma once

#include <cstddef>

// AddressSanitizer owns malloc in its builds: there only operator new can be failed.
#if defined(__SANITIZE_ADDRESS__)
#define VOICEQA_ALLOC_MALLOC_OWNED_BY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOICEQA_ALLOC_MALLOC_OWNED_BY_SANITIZER 1
#endif
#endif

// What happened between arming and disarming.
struct alloc_failure_report {
    long allocations = 0;  // attempted, the failed one included
    bool failed = false;   // the chosen allocation was reached and failed
    long live = 0;         // made while armed and still not freed
    bool overflow = false; // too many live allocations to track: `live` is unknown
};

// True when malloc, calloc and realloc fail on demand too, not only operator new.
bool alloc_failure_covers_malloc();

// Starts counting; the `fail_at`-th allocation from now fails (none when 0).
void alloc_failure_arm(long fail_at);

// Starts counting; from now every allocation of at least `size` bytes fails.
void alloc_failure_arm_from_size(std::size_t size);

// Stops counting and says what happened since alloc_failure_arm.
alloc_failure_report alloc_failure_disarm();
