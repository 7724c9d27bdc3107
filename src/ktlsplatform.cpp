// SPDX-License-Identifier: Apache-2.0
#include "ktlsplatform.h"

#include <cstring>

#include "kentropy.h"
#include "psa/crypto.h"

namespace {

// Called through a volatile pointer, memset cannot be proven dead and dropped.
void* (*const volatile clear)(void*, int, size_t) = std::memset;

}  // namespace

void KTLSPlatform::zeroize(void* buffer, size_t length) {
    if (length > 0) clear(buffer, 0, length);
}

extern "C" {

// The TLS library wipes keys and secrets with this once it is done with them.
void mbedtls_platform_zeroize(void* buf, size_t len) { KTLSPlatform::zeroize(buf, len); }

// The crypto core's random generator: every random byte of a handshake comes from here.
psa_status_t mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t* context,
                                             uint8_t* output, size_t output_size,
                                             size_t* output_length) {
    (void)context;
    *output_length = 0;
    if (!KEntropy::fill(output, output_size, KEntropy::deadline())) {
        return PSA_ERROR_INSUFFICIENT_ENTROPY;
    }
    *output_length = output_size;
    return PSA_SUCCESS;
}

}  // extern "C"
