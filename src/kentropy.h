// SPDX-License-Identifier: Apache-2.0
#ifndef KENTROPY_H
#define KENTROPY_H

#include <chrono>
#include <cstddef>

// Random bytes for TLS, from the kernel, never waiting past a deadline. getrandom() is used
// where the kernel has it (3.17 and later), asked not to block: early after boot, before the
// kernel's pool is ready, it would wait without bound. Until the pool is ready, and on older
// kernels, the wait is for /dev/random to become readable, within the deadline; then the bytes
// come from getrandom() or, without it, /dev/urandom. Bytes from a pool that is not ready are
// never handed out.
class KEntropy {
public:
    using Clock = std::chrono::steady_clock;
    enum class Source { None, GetRandom, DevUrandom };

    KEntropy() = delete;

    // Fills buffer with length random bytes; false when they cannot be had before deadline.
    static bool fill(unsigned char* buffer, size_t length, Clock::time_point deadline);
    // The deadline of the TLS library's own requests for random bytes, which carry none.
    static void setDeadline(Clock::time_point deadline);
    static Clock::time_point deadline();
    // Where the bytes of the last successful fill came from.
    static Source lastSource();
};

#endif
