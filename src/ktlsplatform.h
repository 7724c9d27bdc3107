// SPDX-License-Identifier: Apache-2.0
#ifndef KTLSPLATFORM_H
#define KTLSPLATFORM_H

#include <cstddef>

// What the TLS library takes from the agent instead of the platform: its random bytes (from
// KEntropy, within the attempt's deadline) and the wiping of secrets. Left to the library, the
// wiping would call explicit_bzero() wherever the build's C library has it, which ties the
// shipped executable to glibc 2.25 and later.
class KTLSPlatform {
public:
    KTLSPlatform() = delete;

    // Sets length bytes at buffer to zero in a way the compiler cannot leave out.
    static void zeroize(void* buffer, size_t length);
};

#endif
