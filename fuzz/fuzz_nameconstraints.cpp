// SPDX-License-Identifier: Apache-2.0
// Any bytes as a certificate whose name constraints bind itself: the extension walker, the
// constraint and name readers and the matching never crash or leak, and a certificate that
// parses always gets a verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "knameconstraints.h"
#include "mbedtls/x509_crt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mbedtls_x509_crt certificate;
    mbedtls_x509_crt_init(&certificate);
    if (mbedtls_x509_crt_parse_der(&certificate, data, size) == 0) {
        KNameConstraints constraints;
        const bool readable = constraints.addAuthority(certificate);
        const KNameConstraints::Verdict byName = constraints.check(certificate, "localhost", "");
        const KNameConstraints::Verdict byAddress =
            constraints.check(certificate, "", std::string("\x7f\x00\x00\x01", 4));
        if (!readable && (byName != KNameConstraints::Verdict::Malformed ||
                          byAddress != KNameConstraints::Verdict::Malformed)) {
            std::abort();
        }
    }
    // The extension's value alone, as the reader takes it.
    KNameConstraints constraints;
    constraints.addExtension(data, size);
    mbedtls_x509_crt_free(&certificate);
    return 0;
}
