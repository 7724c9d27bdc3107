// SPDX-License-Identifier: Apache-2.0
#ifndef KTRUSTSTORE_H
#define KTRUSTSTORE_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kfiledescriptor.h"

struct mbedtls_x509_crt;

// The certificate authorities a TLS client trusts, from a PEM bundle. Loading keeps only each
// authority's subject name and where its encoding lies in the file; a handshake then decodes
// and parses just the authorities that can have issued the certificate in question, so that
// a bundle of every public authority costs neither the time to parse it nor the memory to
// hold it. Whatever the bundle holds, loading takes time linear in its size and a handshake
// parses a bounded number of authorities per name, both within the attempt's deadline.
class KTrustStore {
public:
    using Clock = std::chrono::steady_clock;
    // Environment variable naming a CA bundle that replaces the system's trust store.
    static constexpr char CERT_FILE_VARIABLE[] = "SSL_CERT_FILE";
    // How many authorities of one name are offered to the verifier, in the bundle's order.
    static constexpr size_t MAX_CANDIDATES_PER_NAME = 16;

    KTrustStore() = default;
    KTrustStore(const KTrustStore&) = delete;
    KTrustStore& operator=(const KTrustStore&) = delete;

    // The CA bundle to trust: SSL_CERT_FILE when set and not empty, else the first bundle of
    // the known system locations that exists; empty when there is none.
    static std::string path();
    // Reads the bundle at path, a regular file (anything else is refused without waiting on
    // it); false when it holds no certificate block that decodes, or when the deadline passes.
    // The deadline also bounds every later candidatesFor.
    bool load(const std::string& path,
              Clock::time_point deadline = Clock::time_point::max());
    size_t size() const { return m_authorities.size(); }
    // Sets candidates to a newly allocated list (to be freed with mbedtls_x509_crt_free and
    // free), null when nothing parses, of the authorities whose subject is encoded exactly as
    // child's issuer (at most MAX_CANDIDATES_PER_NAME); when there is none, of every authority,
    // as the verifier also accepts names that differ in their encoding only. False, with no
    // list, once the deadline has passed.
    bool candidatesFor(const mbedtls_x509_crt& child, mbedtls_x509_crt** candidates) const;
    // True when the bundle holds this very certificate, byte for byte.
    bool holds(const mbedtls_x509_crt& certificate) const;
    // True when a load or a search stopped at the deadline.
    bool timedOut() const { return m_timedOut; }
    // Why the last load failed, in words for the trace ("missing", "not a regular file", ...).
    const char* problem() const { return m_problem; }

private:
    struct Authority {
        std::string subject;  // the DER encoding of the subject name
        uint64_t digest;      // of the DER encoding, to drop repeated authorities
        off_t offset;         // where the Base64 text of the certificate starts in the file
        size_t length;        // and how long it is
    };

    void addAuthority(const std::string& text, size_t bodyStart, size_t bodyEnd,
                      off_t textOffset);
    bool readCertificate(const Authority& authority, std::string& der) const;
    void dropRepeatedAuthorities();
    bool deadlinePassed() const;

    KFileDescriptor m_file;
    std::vector<Authority> m_authorities;
    Clock::time_point m_deadline = Clock::time_point::max();
    mutable bool m_timedOut = false;
    const char* m_problem = "";
};

#endif
